// The mount panel without widgets: position and state texts, GoTo fields, manual motion, guide
// pulses, tracking and parking, its settings and profile keys. Both copies of the mirrored
// sections show the same fields, so they stay in step by construction.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uDevicePanelModel.h"
#include "uIniFiles.h"
#include "uObjectCatalog.h"

// The last site a connected mount reported (degrees, east positive); NaN before.
extern double LastSiteLatitude;
extern double LastSiteLongitude;

// 0 sidereal, 1 solar, 2 lunar, -1 for a name of no known kind.
int32_t TrackingRateKind(const std::string& RateName);

class TMountModel : public TDevicePanelModel {
public:
    static constexpr int64_t kParkPendingMs = 300000;

    TMountModel(TUserPrompts& APrompts, std::shared_ptr<TWorkerClock> AClock = TWorkerClock::Real());

    int32_t MountType = 0; // 0 automatic, 1 equatorial, 2 alt-az
    std::array<int32_t, 3> RateIndex{-1, -1, -1};
    bool ParkPending = false;
    int64_t ParkPendingSince = 0;
    int32_t MoveDir = -1, MoveAxisDir = -1;
    TMountStatus Snapshot;
    bool SnapshotValid = false;
    int32_t MoveRate = 3;

    // Shown values.
    std::string RAText = "–", DecText = "–", AltAzText = "–", LstText = "–", PierText = "–", StateText = "–";
    TColorRole StateColor = crNormal;
    std::string FieldRotationText = "–";
    std::string GotoRA, GotoDec;
    std::vector<std::string> ManualRateItems, TrackingRateItems;
    int32_t ManualRateIndex = -1, TrackingRateIndex = -1;
    bool ReverseNS = false, ReverseEW = false, ParkChecked = false, TrackChecked = false;
    std::string TrackingLabel, TrackingHint;
    std::array<bool, 4> TrackButtonDown{false, false, false, false};
    std::string GuideRateText = "–";
    int32_t PulseLength = 1000;

    // Enabled states (every copy alike).
    struct TEnabled {
        bool Current = false, Stop = false, GoTo = false, Sync = false, Move = false, ManualRate = false;
        bool Park = false, NoTracking = false, TrackCheck = false, TrackingRate = false;
        bool ParkButton = false, UnparkButton = false, HomeButton = false, Pulse = false, PulseLength = false;
        std::array<bool, 3> RateButtons{false, false, false};
    } Enabled;

    std::function<void(double RA, double Dec)> OnRefine;
    std::function<void(const TSkyObject& Object)> OnTargetChosen;
    // Whether the left mouse button is down now (the view asks the toolkit).
    std::function<bool()> LeftButtonDown;

    // Public operations of the panel.
    void StopMotion();
    bool GetSnapshot(TMountStatus& Status);
    TMountCaps GetCaps();
    bool IsAltAz();
    bool GetSite(double& Latitude, double& Longitude);
    void GotoCoords(double RA, double Dec);
    void RefineGoto();
    bool ParseTarget(double& RA, double& Dec);

    // Control actions.
    void MountTypeChange(int32_t Index);
    void SetGotoFields(const std::string& RA, const std::string& Dec);
    void CurrentClick();
    void ObjectPicked(const TSkyObject& Object);
    void GotoClick();
    void SyncClick();
    void DirectionDown(int32_t Direction);
    void DirectionUp();
    void StopManualMove();
    void PulseClick(int32_t Direction);
    void TrackCheckChange(bool On);
    void TrackingRateChange(int32_t Index);
    void TrackButtonClick(int32_t Button); // 0 sidereal, 1 solar, 2 lunar, 3 none
    void ManualRateChange(int32_t Index);
    void ReverseChange(bool NS, bool On);
    void ParkCheckChange(bool On);
    void ParkClick();
    void UnparkClick();
    void HomeClick();

    void LoadSettings(TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);
    void SaveToProfile(TQxCustomIniFile& Ini, const std::string& Section);
    void LoadFromProfile(TQxCustomIniFile& Ini, const std::string& Section);

protected:
    void DeviceConnected() override;
    void UpdateControls() override;
    void RefreshStatus() override;

private:
    TAstroMount* Mount();
    bool Parked();
    void LogMountTypeNote();
    void RefreshTracking(const TMountStatus& Status);
    // Position, state and tracking shown as unknown (no mount, or one that does not answer).
    void ClearStatusTexts();
    void QueueIfConnected(int32_t Command);
};
