// Fakes of the Live stack section's window services, preview, widgets and stacker, shared by the
// control's tests and the section's offscreen test.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "CaptureHostFakes.h"
#include "stack/uLiveStackControl.h"

namespace stacktest {

// 21:05:09 local time on some day.
constexpr TDateTime kNow = 46000 + (21 * 3600 + 5 * 60 + 9.25) / 86400.0;

// Every answer comes from a public field, and what the code under test sends is recorded, so a
// test sets the fields before the call and reads the records after it.
class FakeHost : public TLiveStackHost {
public:
    // Borrowed: the fake hands this pointer out and never deletes it, so the test keeps the link
    // alive.
    TSinkLink* Link = nullptr;
    bool Connected = true, Color = false, AltAz = false;
    std::vector<std::string> Lines;
    TCaptureSettings Capture;
    std::string SaveAnswer, OpenAnswer;
    int32_t FilterAnswer = 1;
    std::vector<TStackFileDialog> Dialogs;
    // Hourglass is the nesting depth and is back at 0 once every On has had its Off. HourglassMax
    // keeps the peak, so a test can still tell afterwards that the hourglass was shown.
    int Hourglass = 0, HourglassMax = 0;

    TCameraLink* CameraLink() override { return Link; }
    bool CameraConnected() override { return Connected; }
    bool IsColorCamera() override { return Color; }
    bool AltAzMount() override { return AltAz; }
    void Log(const std::string& T) override { Lines.push_back(T); }
    void BuildCaptureSettings(TCaptureSettings& S) override { S = Capture; }
    void SetHourglass(bool On) override {
        Hourglass += On ? 1 : -1;
        HourglassMax = std::max(HourglassMax, Hourglass);
    }
    // Index is written even when SaveAnswer is empty, and the dialog is recorded before the answer
    // goes out. Both choosers append to the same Dialogs list, in call order.
    std::string ChooseSaveFile(const TStackFileDialog& D, int32_t& Index) override {
        Dialogs.push_back(D);
        Index = FilterAnswer;
        return SaveAnswer;
    }
    std::string ChooseOpenFile(const TStackFileDialog& D) override {
        Dialogs.push_back(D);
        return OpenAnswer;
    }
    TDateTime Now() override { return kNow; }
    // Compares whole lines, so a part of a logged text is not found.
    bool Logged(const std::string& T) const {
        return std::find(Lines.begin(), Lines.end(), T) != Lines.end();
    }
    // The empty check comes first because back() on an empty vector is undefined.
    std::string Last() const { return Lines.empty() ? "" : Lines.back(); }
};

class FakePreview : public TStackPreview {
public:
    TQXFrame Display;
    // Points at the caller's own frame rather than a copy, so that frame has to outlive every read
    // through DisplayedFrame().
    const TQXFrame* Shown = nullptr;
    int Shows = 0;
    bool HasLut = false;
    TRgbLUT Lut{};

    void ShowFrame(TQXFrame& F) override {
        Shown = &F;
        ++Shows;
    }
    const TQXFrame* DisplayedFrame() override { return Shown; }
    TQXFrame* DisplayFrame() override { return &Display; }
    // L is overwritten even when HasLut is false; only the return value says whether it counts.
    bool CurrentLut(TRgbLUT& L) override {
        L = Lut;
        return HasLut;
    }
};

class FakeView : public TLiveStackView {
public:
    // Holds the latest faces only; Shows tells how many times they were sent.
    TLiveStackFaces Faces;
    int Shows = 0, FieldShows = 0;
    void ShowStack(const TLiveStackFaces& F) override {
        Faces = F;
        ++Shows;
    }
    void ShowFields() override { ++FieldShows; }
};

// A stacker whose results and answers the test sets.
class ScriptStacker : public TStackerBase {
public:
    int32_t ResultW = 0, ResultH = 0; // a result of this size waits when W > 0
    TStackStatus Status;
    bool SaveAnswer = true;
    std::string Saved;
    int Resets = 0, Settings = 0;
    TLiveStackSettings Last;

    bool Consume(TQXFrame&) override { return true; }
    void Reset() override { ++Resets; }
    void SetSettings(const TLiveStackSettings& S) override {
        Last = S;
        ++Settings;
    }
    // Hands out one result per setting of ResultW: the width goes back to 0, so a second call
    // returns false. On false Dest is left as it was.
    bool TakeResult(TQXFrame& Dest) override {
        if (ResultW < 1) return false;
        Dest.SetSize(ResultW, ResultH, 1);
        std::fill(Dest.Data.begin(), Dest.Data.begin() + Dest.PixelCount(), uint16_t(1234));
        ResultW = 0;
        return true;
    }
    void GetStatus(TStackStatus& S) override { S = Status; }
    // The file name is kept even when SaveAnswer makes the save fail, so a test can check the path
    // of a failed save too.
    bool SaveFits(const std::string& F, const TFitsMeta&) override {
        Saved = F;
        return SaveAnswer;
    }
    // Shares SaveAnswer with SaveFits but leaves Saved alone.
    bool SaveState(const std::string&) override { return SaveAnswer; }
    // Always fails with the text "bad", so this fake serves only the failure path of loading.
    bool LoadState(const std::string&, std::string& E) override {
        E = "bad";
        return false;
    }
};

} // namespace stacktest
