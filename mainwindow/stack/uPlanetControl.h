// The "Planets" section of the Capture page without widgets: its values, the planetary settings
// built from them, a running planetary stacker kept up to date with them, and the start of the
// planetary live stack through the Live stack section, whose StackClick creates the stacker here
// (TPlanetStackLink) and whose result view, saving and enhancement serve it like any stacker.
//
// The check "planet mode (no stars)" is the Live stack section's field PlanetMode (it chooses the
// stacker there); the other values of the section are TPlanetFields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "planet/uPlanetStack.h"
#include "stack/uStackLinks.h"

class TLiveStackControl;

// The values of the section's controls, kept here and set by the view as the user changes them.
struct TPlanetFields {
    int32_t KeepPct = 30;   // "Best [%]", 1..100
    bool APEnabled = false; // "AP points [px]"
    int32_t APSize = 32;    // 16..256, used only while APEnabled
    int32_t LocalPct = 100; // "Best per AP [%]", 1..100; 100 selects nothing per point
    bool operator==(const TPlanetFields&) const = default;
};

inline constexpr int32_t kPlanetKeepMin = 1, kPlanetKeepMax = 100;
inline constexpr int32_t kPlanetApMin = 16, kPlanetApMax = 256;
inline constexpr int32_t kPlanetLocalMin = 1, kPlanetLocalMax = 100;

// Puts every value into its control's range (for values read from a settings file).
void ClampPlanetFields(TPlanetFields& Fields);
// The planetary settings of the fields: the record cleared, then KeepPct, APSize (0 unless "AP
// points" is checked) and LocalPct.
void PlanetSettingsFromFields(const TPlanetFields& Fields, TPlanetStackSettings& Settings);
// "Planet stack started: best 30 % of frames, reference from the first ten." and its AP suffix.
std::string PlanetStartText(const TPlanetFields& Fields);
// The status lines of a running planetary stacker; HasAp with the point count and mean local shift
// of GetApStats.
std::string PlanetStatusText(const TStackStatus& Status, bool HasAp, int32_t ApCount, double ApShift,
                             const TStackColorShifts& Shifts);

// What the section shows besides the fields.
struct TPlanetFaces {
    bool APSizeEnabled = false;
    std::string StartCaption;
    bool StartEnabled = false;
    bool operator==(const TPlanetFaces&) const = default;
};

class TPlanetView {
public:
    virtual ~TPlanetView() = default;
    // The fields or the planet mode changed by the control.
    virtual void ShowPlanetFields() = 0;
    virtual void ShowPlanetFaces(const TPlanetFaces& Faces) = 0;
};

// The camera as the planetary start needs it.
class TPlanetHost {
public:
    virtual ~TPlanetHost() = default;
    // The connected camera can deliver a video stream.
    virtual bool CameraCanStream() = 0;
    // The Imaging controls' video-stream check.
    virtual bool VideoStreamChecked() = 0;
    // Checks it, which switches the camera to its stream.
    virtual void CheckVideoStream() = 0;
};

class TPlanetControl : public TPlanetStackLink {
public:
    // Binds itself as the Live stack section's planetary link; unbinds when freed.
    TPlanetControl(TLiveStackControl& Stack, TPlanetHost& Host);
    ~TPlanetControl() override;
    TPlanetControl(const TPlanetControl&) = delete;
    TPlanetControl& operator=(const TPlanetControl&) = delete;

    TPlanetFields Fields;
    TPlanetView* View = nullptr;

    // "planet mode (no stars)", kept in the Live stack section's fields.
    bool PlanetMode() const;
    void SetPlanetMode(bool On);

    void GetPlanetSettings(TPlanetStackSettings& Settings) const;
    // Change event of every control of the section.
    void PlanetOptionChange();
    // "▶ Start planet stack": with no stacker running, planet mode is checked first; then the
    // Live stack section's start or stop.
    void PlanetStartClick();
    // The running planetary stacker, or null.
    TPlanetStacker* RunningPlanetStacker();
    const TPlanetFaces& Faces() const { return FFaces; }

    // ---- TPlanetStackLink ----
    std::unique_ptr<TStackerBase> CreatePlanetStacker() override;
    void StackStarted() override;
    bool IsPlanetStacker(const TStackerBase* Stacker) override;
    std::string StatusText(TStackerBase& Stacker, const TStackStatus& Status,
                           const TStackColorShifts& Shifts) override;
    // The section's button and AP size spin follow the Live stack section's faces.
    void StackStatusChanged() override;

private:
    TLiveStackControl& FStack;
    TPlanetHost& FHost;
    TPlanetFaces FFaces;
    bool FFacesShown = false;
};
