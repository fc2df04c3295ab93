/*
 * Shared helpers for the device drivers: display names, coordinate conversion between program and
 * mount, filter lookups and focuser moves. Drivers fill in the capability fields, and the helpers
 * branch on them. MoveTo limits the target through ClampPosition before handing it to the driver's
 * Move.
 */
#include "uDeviceIntf.h"

#include <algorithm>

#include "uAstroMath.h"
#include "uTranslate.h"

std::string DeviceKindName(TDeviceKind Kind) {
    switch (Kind) {
    case dkCamera:
        return Translate("Camera");
    case dkMount:
        return Translate("Mount");
    case dkFilterWheel:
        return Translate("Filter wheel");
    case dkFocuser:
        return Translate("Focuser");
    }
    return std::string();
}

std::string SideOfPierName(int32_t SideOfPier) {
    switch (SideOfPier) {
    case spEast:
        return Translate("east");
    case spWest:
        return Translate("west");
    default:
        return "–";
    }
}

// Zero, negative and infinite values all become NaN, so callers need only one test for "unknown".
double TAstroMount::PositiveOrNaN(double Value) {
    return (std::isfinite(Value) && Value > 0) ? Value : std::numeric_limits<double>::quiet_NaN();
}

// Converts in place; a NaN in either coordinate leaves both untouched.
void TAstroMount::FromMountCoords(double& RA, double& Dec) const {
    if (!Caps.UsesJ2000 || std::isnan(RA) || std::isnan(Dec)) return;
    PrecessJ2000ToNow(RA, Dec);
}

void TAstroMount::ToMountCoords(double& RA, double& Dec) const {
    if (!Caps.UsesJ2000 || std::isnan(RA) || std::isnan(Dec)) return;
    PrecessNowToJ2000(RA, Dec);
}

std::string TAstroFilterWheel::FilterName(int32_t Index) const {
    if (Index < 0 || Index >= int32_t(Names.size())) return std::string();
    return Names[size_t(Index)];
}

// Checked against its own list, not Names, so a filter without an offset entry gets 0.
int32_t TAstroFilterWheel::FocusOffset(int32_t Index) const {
    if (Index < 0 || Index >= int32_t(FocusOffsets.size())) return 0;
    return FocusOffsets[size_t(Index)];
}

void TAstroFocuser::ResetCaps() {
    Absolute = false;
    MaxStep = 0;
    MaxIncrement = 0;
    StepSize = std::numeric_limits<double>::quiet_NaN();
    HasTemperature = false;
    CanTempComp = false;
    CanHalt = false;
    Position = 0;
}

// With MaxStep 0 or a relative focuser, even negative targets pass unchanged.
int32_t TAstroFocuser::ClampPosition(int32_t Target) const {
    if (Absolute && MaxStep > 0) return std::clamp(Target, 0, MaxStep);
    return Target;
}

void TAstroFocuser::MoveTo(int32_t Target) {
    Target = ClampPosition(Target);
    if (Absolute) {
        Move(Target);
        return;
    }
    if (Target == Position) return;
    // Relative focusers take a signed step count; 64 bits keep the subtraction from overflowing.
    int64_t steps = int64_t(Target) - Position;
    // From 100 to 1000 with MaxIncrement 300, one call moves 300 and Position becomes 400.
    if (MaxIncrement > 0) steps = std::clamp<int64_t>(steps, -int64_t(MaxIncrement), MaxIncrement);
    Move(int32_t(steps));
    Position = int32_t(Position + steps);
}
