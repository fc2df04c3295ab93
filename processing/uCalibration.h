// Dark and flat calibration: one master dark and one master flat applied in place to raw
// frames, dark subtraction with a pedestal and a flat gain map. For a region of interest smaller
// than the dark, the matching part of the dark is found by its hot pixels (else by the frame's
// ROI position) and cached.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uCameraWorker.h"
#include "uFrame.h"
#include "uNoInitAllocator.h"

using TIntArr = std::vector<int32_t>;

class TCalibration : public TFrameCalibrator {
public:
    TCalibration() = default;

    // A copy of Frame becomes the dark (null clears it); its median becomes the pedestal.
    void SetDark(const TQXFrame* Frame, const std::string& FileName);
    // Builds the gain map from Frame (null clears it).
    void SetFlat(const TQXFrame* Frame, const std::string& FileName);
    void SetDarkEnabled(bool Value);
    void SetFlatEnabled(bool Value);
    bool HasDark();
    bool HasFlat();
    bool DarkEnabled();
    bool FlatEnabled();
    // The names the masters were loaded from or saved as.
    std::string DarkFile();
    std::string FlatFile();
    // Calibrates in place; false when an enabled master could not be used for this frame.
    bool Apply(TQXFrame& Frame) override;
    // Status text, lines joined by CR LF.
    std::string Describe();
    // An independent copy for a job thread (the gain map is shared, the crop cache empty).
    std::unique_ptr<TCalibration> Clone();

private:
    const TQXFrame* CroppedDark(const TQXFrame& Frame);

    std::mutex FLock; // guards everything; held for the whole of every operation
    std::unique_ptr<TQXFrame> FDark;
    int32_t FPedestal = 0;
    // Never changed in place once made, so clones share it.
    std::shared_ptr<const std::vector<float>> FFlatGain;
    int32_t FFlatWidth = 0, FFlatHeight = 0, FFlatChannels = 0;
    bool FDarkEnabled = false, FFlatEnabled = false;
    std::string FDarkFile, FFlatFile;
    bool FMismatch = false;
    std::unique_ptr<TQXFrame> FCropDark;
    bool FCropKeyValid = false, FCropValid = false;
    // Width, height, StartX, StartY, BinX, BinY of the frame the crop was made for.
    int32_t FCropKey[6] = {0, 0, 0, 0, 0, 0};
    int32_t FCropPedestal = 0;
    std::string FCropInfo;
};

// Median of all samples (all channels): the smallest value whose cumulative count exceeds half
// the sample count; 0 for an empty frame.
int32_t FrameMedian(const TQXFrame& Frame);
// Up to about MaxCount hot pixels (brighter than their same-colour neighbours), thinned evenly.
void FindHotPixels(const TQXFrame& Frame, int32_t MaxCount, TIntArr& Xs, TIntArr& Ys);
// Ascending sort of A[First..Last].
void SortInts(TIntArr& A, int32_t First, int32_t Last);
// The offset of Frame within the larger Dark by voting over hot-pixel pairs.
bool FindRoiOffset(const TQXFrame& Dark, const TQXFrame& Frame, int32_t& X, int32_t& Y, int32_t& Votes,
                   int32_t& Matched);
// Target becomes Source's rectangle (X, Y, Width, Height) with its metadata; false when it does
// not fit.
bool CropFrame(const TQXFrame& Source, int32_t X, int32_t Y, int32_t Width, int32_t Height, TQXFrame& Target);

// Averages a number of consecutive frames into a master dark or flat. A frame sink fed by the
// camera thread; the owner polls Done from the GUI thread and takes the result with GetMaster.
class TFrameAverager : public TFrameSink {
public:
    // N below 1 averages one frame.
    explicit TFrameAverager(int32_t N);

    bool Consume(TQXFrame& Frame) override;
    // The rounded mean (halves to even) with the first frame's size and metadata, FrameNo = the
    // number of frames averaged; null when nothing was summed or the series failed.
    std::unique_ptr<TQXFrame> GetMaster();
    int32_t Count();
    int32_t Target();
    bool Done();
    std::string Error();
    // Bytes held by the running sums.
    size_t SumBytes();

private:
    std::mutex FLock;
    // 32-bit sums are exact while Target x 65535 stays below 2^32 and take half the memory;
    // longer series sum in doubles.
    std::vector<uint32_t, TNoInitAllocator<uint32_t>> FSums32;
    std::vector<double, TNoInitAllocator<double>> FSumsD;
    bool FUse32 = true;
    int32_t FCount = 0;
    int32_t FTarget = 1;
    TQXFrame FFirst; // the first frame's metadata, without its samples
    int32_t FWidth = 0, FHeight = 0, FChannels = 1;
    bool FDone = false;
    std::string FError;
};
