// The "Calibration (dark / flat)" section without widgets: building a master dark or flat from
// the running camera, saving it under "<capture folder>/Masters/", loading a master from a file,
// the dark and flat switches and clearing both masters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "uCalibration.h"
#include "capture/uCaptureControl.h"

struct TMastersFields {
    int32_t CalibCount = 20; // 1..500
    bool UseDark = false;
    bool UseFlat = false;
};

struct TMastersFaces {
    std::string Status;
    bool MakeEnabled = false;
    std::string DarkCaption, FlatCaption;
    // Off during a build, so that no calibration switches on under the builder.
    bool CalibControlsEnabled = true;
    bool UseDark = false, UseFlat = false;
    bool operator==(const TMastersFaces&) const = default;
};

class TMastersView {
public:
    virtual ~TMastersView() = default;
    virtual void ShowMasters(const TMastersFaces& Faces) = 0;
};

class TMastersControl {
public:
    TMastersControl(TCaptureHost& Host, TCaptureControl& Capture);
    ~TMastersControl();

    TMastersFields Fields;
    TMastersView* View = nullptr;

    // Flat: "Create flat", else "Create dark".
    void MakeMasterClick(bool Flat);
    void FinishMaster();
    void LoadMasterClick(bool Flat);
    // A load without the dialog (also the menu's commands after their dialog).
    void LoadMasterFile(bool Flat, const std::string& FileName);
    void UseCalibChange();
    void ClearMastersClick();
    void UpdateCalibrationStatus();

    bool Building() const { return FMasterBuilder != nullptr; }
    bool Complete() { return FMasterBuilder && FMasterBuilder->Done(); }
    bool MasterIsFlat() const { return FMasterIsFlat; }
    TFrameAverager* Builder() { return FMasterBuilder.get(); }
    const TMastersFaces& Faces() const { return FFaces; }

    // "master_dark_120s_g100_bin1_4144x2822_20250314_221530_-10C.fits" for a master taken at Local.
    static std::string MasterFileName(bool Flat, const TQXFrame& Master, TDateTime Local);
    // "<folder>/Masters/"; raises "Enter a folder for captures." for a blank folder.
    static std::string MastersFolder(const std::string& CaptureFolder);

private:
    void TakeIn(bool Flat, const TQXFrame& Master, const std::string& FileName);
    void ApplySwitches();
    void Show();

    TCaptureHost& FHost;
    TCaptureControl& FCapture;
    std::unique_ptr<TFrameAverager> FMasterBuilder;
    bool FMasterIsFlat = false;
    bool FMasterSavedDark = false, FMasterSavedFlat = false;
    bool FFilling = false;
    TMastersFaces FFaces;
};
