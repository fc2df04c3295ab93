// Simulation state of the sky simulator beyond what the built-in devices share with the camera
// (uSimDevices.h): the observing site. Each value is written and read whole (relaxed atomics).
#pragma once

#include <atomic>

// Site of the simulated observatory, degrees (east longitude positive). The built-in mount's
// site; a real mount that reports its own site replaces them.
inline std::atomic<double> SimSiteLat{50.0};
inline std::atomic<double> SimSiteLon{15.0};

#include <cstdint>
#include <mutex>
#include <string>

// Simulation parameters: written only when the settings are applied, read by the camera, its
// render and the built-in mount.
inline std::atomic<double> SimFocalMm{0.0}; // 0 keeps the sky view's own
inline std::atomic<double> SimPADeg{0.0};
inline std::atomic<double> SimMagLimit{18.0};
inline std::atomic<double> SimApertureMm{0.0};
inline std::atomic<double> SimSqm{20.5};
inline std::atomic<double> SimExtinction{0.2};
inline std::atomic<bool> SimRealSunMoon{false};
inline std::atomic<double> SimVignette{0.12};
inline std::atomic<int32_t> SimDust{2};
inline std::atomic<double> SimSeeing{2.5};
inline std::atomic<double> SimPEArcsec{0.0};
inline std::atomic<double> SimPEPeriodS{480.0};
inline std::atomic<double> SimPolarAltArcmin{0.0};
inline std::atomic<double> SimPolarAzArcmin{0.0};
inline std::atomic<double> SimSatRate{0.5};
inline std::atomic<bool> SimShowDso{true};
inline std::atomic<bool> SimShowBodies{true};
inline std::atomic<double> SimHotFraction{0.0002};
inline std::atomic<double> SimCosmicRate{0.02};
inline std::atomic<int32_t> SimBits{16};
inline std::atomic<double> SimAmpGlow{0.0};
inline std::atomic<int32_t> SimWidth{1936};
inline std::atomic<int32_t> SimHeight{1096};
inline std::atomic<double> SimPixelUm{2.9};

// The texts of the simulation state; each is written only when it differs and read whole.
void SetSimPtcFile(const std::string& Path);
std::string GetSimPtcFile();
void SetSimAstapPath(const std::string& Path);
std::string GetSimAstapPath();
void SetSimStarCatalog(int32_t Kind, const std::string& Path);
int32_t GetSimStarCatalog(std::string& Path);

// A finite number written with '.' as the decimal separator (a decimal comma does not read).
bool ParseDotNumber(const std::string& Text, double& Value);

// The number readers of the command line: trimmed, the first ',' read as '.'; Default when the
// text is no number.
double ParseSimNumber(const std::string& Text, double Default);
// "a:b" sets First and Second (each keeping its value when its part does not read); a text
// without ':' sets First only.
void ParseSimPair(const std::string& Text, double& First, double& Second);
