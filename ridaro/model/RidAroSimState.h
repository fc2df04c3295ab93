// The sky simulator's simulation state: what the devices, the settings and the command line tell
// the simulated camera's render. The values both programs share (pointing, focus, filter) live in
// uSimDevices.h; this unit adds the site, the simulation parameters, the catalogue choice with the
// one lock of the state, and the hand-over of a real mount's pointing.
//
// Single values are written and read whole (relaxed atomics); no reader relies on two of them
// coming from one update. The texts and the hand-over of a real mount's pointing are guarded by
// SimLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/uSimDevices.h"

// Site of the simulated observatory, degrees (east longitude positive). The built-in mount's
// site; a real mount that reports its own site replaces them.
inline std::atomic<double> SimSiteLat{50.0};
inline std::atomic<double> SimSiteLon{15.0};

// System millisecond tick of the last SetSimPointing; 0 = not stamped (the built-in mount
// publishes continuously).
inline std::atomic<uint64_t> SimPointingTick{0};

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

// The one lock of the simulation state: it guards the texts below and the hand-over of a real
// mount's pointing. Nothing else is taken while it is held.
std::mutex& SimLock();

// The texts of the simulation state; each is written only when it differs and read whole.
void SetSimPtcFile(const std::string& Path);
std::string GetSimPtcFile();
void SetSimAstapPath(const std::string& Path);
std::string GetSimAstapPath();
void SetSimStarCatalog(int32_t Kind, const std::string& Path);
// The kind and the path, read in one hold of the lock.
int32_t GetSimStarCatalog(std::string& Path);

// The tick source of the hand-over; tests put a clock of their own here (nullptr = system).
using TSimTickSource = uint64_t (*)();
inline std::atomic<TSimTickSource> SimTickSource{nullptr};
uint64_t SimTickNow();

// Publishes a real mount's pointing (RA hours, Dec degrees of date); latitude and longitude
// replace the site when both are numbers. Nothing happens when RA or Dec is NaN. A sync on the
// real mount (a jump without a slew) is absorbed into an offset so that the simulated sky stays
// where it was; the poll that first reports the end of a slew passes through like the slew
// itself, as it still carries the slew's last stretch. Safe from any thread.
void SetSimPointing(double RA, double Dec, bool PierWest, bool Slewing, double Latitude, double Longitude);
// A mount publishes and, when stamped, its status was read less than 120 s ago.
bool SimPointingValid();
// The built-in mount's connection: the stamp 0, the offsets unset, the site 50 N, 15 E. A real
// mount that takes over later starts with zero offsets.
void ResetSimPointingHandOver();

// A finite number written with '.' as the decimal separator (a decimal comma does not read).
bool ParseDotNumber(const std::string& Text, double& Value);

// The number readers of the command line: trimmed, the first ',' read as '.'; Default when the
// text is no number.
double ParseSimNumber(const std::string& Text, double Default);
// "a:b" sets First and Second (each keeping its value when its part does not read); a text
// without ':' sets First only.
void ParseSimPair(const std::string& Text, double& First, double& Second);
