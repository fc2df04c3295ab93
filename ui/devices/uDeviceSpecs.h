// Device specifications such as "sim", "alpaca:host:port:device", "ascom:ProgID",
// "qhycfw:L,R,G,B" and "indi:host:port:device" (command line and scripts) turned into drivers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "uDeviceIntf.h"

// A new mount (kind 1), filter wheel (2) or focuser (3), owned by the caller; null for a
// specification that names nothing, has too few parts or does not serve the kind.
std::unique_ptr<TAstroDevice> CreateDeviceFromSpec(int32_t Kind, const std::string& Spec);
