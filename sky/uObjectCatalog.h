// Finding sky objects by name: ASTAP's deep-sky name list deep_sky.csv in one shared instance,
// ranked name queries that begin with the planets and the Moon at their current positions, the
// small text routines the panels show objects with, and the cached deep-sky list for overlays.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZorvSkyDso.h"
#include "uCommon.h"

struct TSkyObject {
    std::string Name; // aliases joined by " / ", underscores shown as blanks
    double RA = 0;    // hours, J2000
    double Dec = 0;   // degrees
    double SizeA = 0; // arcmin, 0 when not given
    double SizeB = 0;
    double PA = 0; // degrees, north through east
};
using TSkyObjectArray = std::vector<TSkyObject>;

struct THit {
    int32_t Index = 0;
    int32_t Score = 0; // lower is better
};

class TObjectCatalog {
public:
    TSkyObjectArray Objects;
    std::vector<std::string> Keys; // "|M31|NGC224|" per object
    std::string FileName;

    // Replaces all contents; the number of objects. Raises Exception when the file cannot be read.
    int32_t Load(const std::string& AFileName);
    int32_t Count() const { return int32_t(Objects.size()); }
    TSkyObject GetObject(int32_t I) const { return Objects.at(size_t(I)); }
    TSkyObjectArray Search(const std::string& Query, int32_t MaxCount) const;
    bool FindBest(const std::string& Query, TSkyObject& Obj) const;
};

std::string NormalizeObjectName(const std::string& S);
void ParseObjectQuery(const std::string& Query, std::string& Text, std::string& Key);
std::string FirstAlias(const std::string& Name);
std::string ObjectLabel(const TSkyObject& Obj);
std::string ObjectDisplayText(const TSkyObject& Obj);
bool InCatalogFilter(const TSkyObject& Obj, int32_t Filter);
void ObjectOutline(const TSkyObject& Obj, int32_t N, std::vector<double>& RAs, std::vector<double>& Decs);
// The folder of the solver program followed by deep_sky.csv; empty when SolverFile is empty or
// that file is missing. When the solver's folder has none, Debian's astap data folder is tried.
std::string DeepSkyCsvPath(const std::string& SolverFile);
std::vector<std::string>& DeepSkyCsvFallbacks();

// The module state, one set per program.
// The camera program reads deep_sky.csv beside ASTAP; the sky simulator's CatalogPath is its
// deep-sky setting (a file or a folder), which changes how both loaders treat it.
enum TCatalogMode : int32_t { cmCapture = 0, cmSimulator = 1 };
void SetCatalogMode(TCatalogMode Mode);
TCatalogMode CatalogMode();

extern std::string CatalogPath;
extern std::string CatalogError;
extern double SearchLatitude;  // degrees, NaN until the mount reports a site
extern double SearchLongitude; // degrees east
// The moment FindSolarSystemBodies computes positions for; NowUTC unless replaced.
extern std::function<TDateTime()> CatalogClock;

// The shared catalogue for CatalogPath, nullptr when it cannot be loaded (CatalogError says why).
// GUI thread only.
TObjectCatalog* LoadSharedCatalog();
void FreeSharedCatalog();
TSkyObjectArray FindSolarSystemBodies(const std::string& Query);
// A copy of the cached deep-sky list; safe from several threads.
TZorvDsos GetDsoCatalogue();
// Sets CatalogPath under the deep-sky list's lock: the way to change it while other threads
// may be in GetDsoCatalogue (the simulator's renderers).
void SetCatalogPath(const std::string& Path);
// How often GetDsoCatalogue searched and loaded a list (tests check the once-per-path cache).
int32_t DsoCatalogueLoads();
