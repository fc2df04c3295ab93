// Section Capture of the settings file: the capture section's fields with their defaults, and
// the camera's exposure, which the Imaging controls read back when a camera connects.
#pragma once

#include <string>

class TQxCustomIniFile;
struct TCaptureFields;
class TImagingModel;

// The folder a first start captures into: Pictures/ZorvCapture in the home folder.
std::string DefaultCaptureFolder();
void LoadCaptureKeys(const TQxCustomIniFile& Ini, TCaptureFields& Fields);
// Imaging: the exposure keys are written only while its controls exist (a camera is connected).
void SaveCaptureKeys(TQxCustomIniFile& Ini, const TCaptureFields& Fields, const TImagingModel& Imaging);
