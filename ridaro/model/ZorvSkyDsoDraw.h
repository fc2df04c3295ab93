// The light of deep-sky objects in simulated frames: each object of a TZorvDsos list becomes an
// extended brightness distribution of its kind, scaled so that its total flux lands in the frame
// through the camera's projection. The profile integrals are cached for the whole run under one
// lock, so DrawDsos may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZorvRidAro.h"
#include "ZorvSkyDso.h"
#include "ZorvSkyPhot.h"

double DsoTotalMagnitude(const TZorvDso& Dso);
// Relative surface brightness at X along the major and Y along the minor axis (arcseconds).
double DsoProfile(const TZorvDso& Dso, double X, double Y);
double NebulaTexture(const TZorvDso& Dso, double U, double V);
// "%s|%d|%d|%g|%g|%g" of name, kind, smooth, axes and position angle.
std::string DsoNormKey(const TZorvDso& Dso);
bool DsoNormLookup(const std::string& Key, double& Value);
// Empties the cache first when it holds 20000 keys.
void DsoNormStore(const std::string& Key, double Value);
size_t DsoNormCount();
// Adds every drawable object to Image (the view's Width x Height); the number drawn.
int32_t DrawDsos(const TZorvSkyView& View, const TZorvSkyRender& Render, const TZorvDsos& Dsos,
                 std::vector<float>& Image);
