// Named profiles of the settings file, without widgets: the "Settings profile" section's list,
// Save, Load and Delete, and applying a profile in two parts. The camera part (exposure, gain,
// offset, binning, readout, cooling) needs a connected camera and waits in the window's pending
// profile until one connects; the general part (capture, live stack, preview, reticle, optics,
// filter, mount and focuser keys) is applied at once by the parts the window registers.
#pragma once

#include <functional>
#include <string>
#include <vector>

class TQxCustomIniFile;
class TImagingModel;
struct TCaptureFields;
class TCaptureControl;

// One part of the window that keeps keys in a profile section; Load reads every key with the
// control's current value as its default, so a missing key changes nothing.
struct TProfilePart {
    std::function<void(TQxCustomIniFile& Ini, const std::string& Section)> Save;
    std::function<void(TQxCustomIniFile& Ini, const std::string& Section)> Load;
};

// What the section needs of the window.
class TProfileHost {
public:
    virtual ~TProfileHost() = default;
    virtual std::string SettingsFile() = 0;
    virtual void Log(const std::string& Text) = 0;
    // Message dialogs captioned "Profile": an information with OK, a question with Yes and No.
    virtual void Inform(const std::string& Text) = 0;
    virtual bool Confirm(const std::string& Text) = 0;
    // A camera worker exists and its camera reported the connection.
    virtual bool CameraReady() = 0;
    // After the list or its text changed.
    virtual void ProfilesChanged() {}
};

class TProfileControl {
public:
    // Pending: the window's FPendingProfile.
    TProfileControl(TProfileHost& Host, TImagingModel& Imaging, std::string& Pending);

    // The parts after the camera keys, in the order their keys are written.
    std::vector<TProfilePart> Parts;
    // The editable list: its text and the stored names in file order.
    std::string Text;
    std::vector<std::string> Items;

    void RefreshList();
    void SaveClick();
    void LoadClick();
    void DeleteClick();
    // Applies a stored profile; CameraConnected: the camera part too (and, when a profile was
    // pending, only that part).
    void ApplyProfile(const std::string& Name, bool CameraConnected);
    bool Exists(const std::string& Name) const;

private:
    TProfileHost& FHost;
    TImagingModel& FImaging;
    std::string& FPending;
};

// The camera keys of the connected camera's Imaging controls (none without them).
void SaveImagingProfile(const TImagingModel& Imaging, TQxCustomIniFile& Ini, const std::string& Section);
void ApplyImagingProfile(TImagingModel& Imaging, TQxCustomIniFile& Ini, const std::string& Section);
// The capture keys; Apply runs the limit's change handler and shows the fields.
void SaveCaptureProfile(const TCaptureFields& Fields, TQxCustomIniFile& Ini, const std::string& Section);
void ApplyCaptureProfile(TCaptureControl& Capture, TQxCustomIniFile& Ini, const std::string& Section);
