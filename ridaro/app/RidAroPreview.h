// The picture of the simulator's window: every frame a client downloads, and, while no client
// has taken one for 15 s, exposures of its own camera; each turned into an 8-bit RGB picture
// with a robust asinh stretch, at most 1200 px wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RidAroAlpaca.h"
#include "uFrame.h"
#include "uWorkerThread.h"

using TRidAroRgb = std::vector<uint8_t>; // R, G, B per pixel, row by row

// Black and white levels of n samples (every k-th, k = max(n / 20000, 1)): median - 1.5 sigma
// and median + 40 sigma, sigma from the median absolute deviation and at least 0.5.
void RobustLevels(const uint16_t* Samples, size_t Count, size_t Stride, double& Black, double& White);
// A Bayer frame gives a half-size colour picture, three channels their planes, else grey.
void BuildPreviewRgb(const TQXFrame& Frame, int32_t& Width, int32_t& Height, TRidAroRgb& Picture);
// Block means down to at most MaxWidth pixels wide.
void DownsampleRgb(int32_t& Width, int32_t& Height, TRidAroRgb& Picture, int32_t MaxWidth = 1200);
// BuildPreviewRgb and DownsampleRgb in one; a grey frame is shrunk straight from its samples.
void BuildPreviewPicture(const TQXFrame& Frame, int32_t MaxWidth, int32_t& Width, int32_t& Height,
                         TRidAroRgb& Picture);
// The binning of the preview's own exposures.
int32_t PreviewBinning(int32_t SensorWidth, int32_t MaxBin, bool Color);

class TRidAroPreview : public TWorkerThread {
public:
    static constexpr int64_t kClientHoldMs = 15000;
    static constexpr int32_t kMaxWidth = 1200;

    std::atomic<bool> Enabled{true};
    std::atomic<double> ExposureS{1.0};
    std::atomic<bool> Color{false};

    // StartEnabled false: no own exposure before the owner has decided (the thread runs at once).
    explicit TRidAroPreview(TRidAroServer& Server, bool StartEnabled = true);
    ~TRidAroPreview() override;

    bool TakePicture(int32_t& Serial, int32_t& Width, int32_t& Height, TRidAroRgb& Picture, bool& FromClient);
    std::string ErrorText();

protected:
    void Execute() override;

private:
    TRidAroServer& FServer;
    std::unique_ptr<TAstroCamera> FCamera; // used under the server's lock
    std::string FCameraKey;
    TQXFrame FFrame;
    int32_t FFrameSerial = 0;
    std::mutex FPictureLock; // guards the fields below
    TRidAroRgb FPicture;
    int32_t FPictureWidth = 0, FPictureHeight = 0, FPictureSerial = 0;
    bool FFromClient = false;
    std::string FErrorText;

    bool RenderOne();
    TRidAroRgb FWork; // the next picture, built here and then swapped with FPicture
    int32_t FWorkWidth = 0, FWorkHeight = 0;
    void Publish(bool FromClient);
    void Pause(int32_t Ms);
};
