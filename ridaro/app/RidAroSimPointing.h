// How a real mount's pointing reaches the simulated sky. A real mount's coordinates are taken
// over on every status poll; a sync on the real mount (a jump without a slew) is absorbed into
// an offset so that the simulated sky stays where it was. The poll that first reports the end of
// a slew passes through like the slew itself: it still carries the slew's last stretch. The hand-over is
// reset whenever the built-in mount connects, so a real mount that takes over after it starts with zero
// offsets.
#pragma once

#include <atomic>
#include <cstdint>

// System millisecond tick of the last SetSimPointing; 0 = not stamped (the built-in mount
// publishes continuously).
inline std::atomic<uint64_t> SimPointingTick{0};

// The tick source of the hand-over; tests put a clock of their own here (nullptr = system).
using TSimTickSource = uint64_t (*)();
inline std::atomic<TSimTickSource> SimTickSource{nullptr};
uint64_t SimTickNow();

// Publishes a real mount's pointing (RA hours, Dec degrees of date); latitude and longitude
// replace the site when both are numbers. Nothing happens when RA or Dec is NaN. Safe from any
// thread.
void SetSimPointing(double RA, double Dec, bool PierWest, bool Slewing, double Latitude, double Longitude);
// A mount publishes and, when stamped, its status was read less than 120 s ago.
bool SimPointingValid();
// The built-in mount's connection: the stamp 0, the offsets unset, the site 50 N, 15 E.
void ResetSimPointingHandOver();
