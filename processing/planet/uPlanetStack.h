// The lucky-imaging stacker for planets, the Sun and the Moon. Live, it is a frame sink of the
// camera worker: every frame is copied into a one-frame intake and all work happens on its own
// thread. In file mode the files job calls the measuring and stacking operations directly on its
// own thread. Each frame is reduced to grey, its disc found and its sharpness measured; poor
// frames are rejected, the rest aligned on the reference as a whole and, optionally, at a grid of
// alignment points, and the disc region is resampled into double-precision sums. The result is a
// 16-bit frame of the disc region.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stack/uStackerBase.h"
#include "uWorkerThread.h"

// Value record, copied whole.
struct TPlanetStackSettings {
    int32_t KeepPct = 100; // percentage of the best frames stacked (live: of the last 200)
    double Sharpen0 = 0, Sharpen1 = 0, Sharpen2 = 0; // wavelet detail weights when rendering, 0 off
    int32_t APSize = 0;        // alignment-point size in pixels; below 16 no multi-point alignment
    int32_t LocalPct = 0;      // each point uses its best LocalPct % of frames; active for 1..99
    bool AutoRgbAlign = false; // colour-channel alignment when rendering a colour result
    int32_t HaloPct = 0;       // colour-halo suppression in percent when rendering, 0 off
};

// What the alignment points did with the last frame, for diagnostics.
struct TPlanetApField {
    int32_t NX = 0, NY = 0, S = 0;
    int32_t RegionX = 0, RegionY = 0; // the region's top-left corner in the reference frame
    std::vector<float> Dx, Dy;        // local shifts after outlier replacement and filling
    std::vector<bool> Enabled, Matched;
};

// What measuring found of a frame's disc, to compare the frames of one run.
struct TPlanetDiscShape {
    int64_t Pixels = 0;   // at or above the disc threshold
    double Area = 0;      // product of the two half-extents
    double Contrast = 0;  // peak above the border's background, in parts of full scale
    int64_t Isolated = 0; // pixels at or above the threshold without such a 4-neighbour
};

class TPlanetStacker;

class TPlanetThread : public TWorkerThread {
public:
    explicit TPlanetThread(TPlanetStacker& Owner) : TWorkerThread(4194304), FOwner(Owner) {}
    ~TPlanetThread() override { WaitFor(); }

protected:
    void Execute() override;

private:
    TPlanetStacker& FOwner;
};

class TPlanetStacker : public TStackerBase {
public:
    explicit TPlanetStacker(const TPlanetStackSettings& Settings);
    // Joins the thread. The thread looks at the stop request between frames and between the
    // stages of a frame, so this waits for one stage at most.
    ~TPlanetStacker() override;

    bool Consume(TQXFrame& Frame) override;
    void Reset() override;
    // The planetary stacker has no use for the live-stack settings.
    void SetSettings(const TLiveStackSettings&) override {}
    bool TakeResult(TQXFrame& Dest) override;
    void GetStatus(TStackStatus& Status) override;
    bool SaveFits(const std::string& FileName, const TFitsMeta& Meta) override;
    bool SaveState(const std::string&) override { return false; }
    bool LoadState(const std::string& FileName, std::string& ErrorText) override;

    void SetPlanetSettings(const TPlanetStackSettings& Settings);
    // Enabled points and the mean local shift since the grid was built; false without points.
    bool GetApStats(int32_t& Count, double& MeanShift);
    // The mean share of points a frame fed under per-point selection; false before any frame.
    bool GetApUse(double& Pct);
    // How many frames with a disc are looked at before the best becomes the reference (10 live).
    void SetRefCandidates(int32_t Count);
    void GetApField(TPlanetApField& Field);
    // No frame waits in the intake and none is being processed.
    bool IsIdle();

    // File mode, all in the caller's thread.
    bool MeasureFrame(const TQXFrame& Frame, double& Quality, TPlanetDiscShape* Shape = nullptr);
    bool MeasureApFrame(const TQXFrame& Frame, std::vector<float>& Row);
    int32_t ApCount();
    void SetApThresholds(const std::vector<float>& Values);
    void AddFrame(const TQXFrame& Frame);
    void RenderNow();

private:
    friend class TPlanetThread;
    struct TDisc {
        double CX = 0, CY = 0, RX = 0, RY = 0, Threshold = 0;
        int64_t Pixels = 0;  // at or above the threshold
        double Contrast = 0; // peak above the background, in parts of full scale
        bool AtEdge = false; // pixels of the disc lie on the frame's border
    };

    void ThreadLoop();
    void ClearState();
    bool Stopping() const { return FStop.load(std::memory_order_relaxed); }
    // CompareShapes: a disc unlike those of the recent frames is dropped (live; the files run
    // has compared its frames with all the others already).
    void ProcessFrame(const TQXFrame& Frame, bool CompareShapes);
    void RejectFrame(bool SetWeight, double Quality);
    void PublishApStats();

    // Measurements and alignment.
    bool MakeGray(const TQXFrame& Frame);
    bool FindDisc(TDisc& Disc);
    double FrameQuality(const TDisc& Disc);
    // Grey pixels at or above Threshold whose four neighbours all lie below it.
    int64_t CountIsolated(double Threshold) const;
    TPlanetDiscShape ShapeOf(const TDisc& Disc) const;
    void PushQuality(double Q);
    double KeepThreshold();
    void InitReference(const TQXFrame& Frame, const TDisc& Disc);
    void BuildApGrid();
    void ClearApGrid();
    bool AlignGlobal(double CX, double CY, double& X, double& Y, bool AtEdge = false);
    void AlignLocal(double X, double Y);
    void MeasureApQuality();
    bool ApSelectionActive();
    bool SelectAps();
    void ClearApStats();

    // Accumulation and rendering.
    void Accumulate(const TQXFrame& Frame, double X, double Y);
    void Render();

    // Lock order: FWorkLock before FStateLock, never the other way round. The thread holds the
    // work lock for a whole frame or rendering and takes the state lock only for short copies.
    std::mutex FWorkLock;  // every piece of stacking data
    std::mutex FStateLock; // settings copy, intake, flags, status, result, published AP figures
    TEvent FEvent{false, false};
    std::atomic<bool> FStop{false};

    // Under the state lock.
    TPlanetStackSettings FSettings;
    TQXFrame FIntake, FResult;
    bool FPending = false, FBusy = false, FResultReady = false, FRenderWanted = false, FApSizeChanged = false;
    TStackStatus FStatus;
    int32_t FPubApEnabled = 0;
    double FPubShiftSum = 0;
    int64_t FPubShiftCount = 0;
    double FPubUseSum = 0;
    int32_t FPubUseFrames = 0;

    // Under the work lock.
    TQXFrame FWorking, FDebayer, FMeta, FCandidate;
    int64_t FLastRender = 0;
    bool FRefSet = false;
    int32_t FCandidatesSeen = 0, FCandidatesWanted = 10;
    double FCandQuality = -1;
    TDisc FCandDisc;
    TPlanetDiscShape FCandShape;
    // The discs of the last 200 frames with one (a ring; FShapeNext is the next slot).
    std::vector<TPlanetDiscShape> FShapes;
    size_t FShapeNext = 0;

    std::vector<float> FGray;
    int32_t FW = 0, FH = 0, FCurMaxADU = 1;
    double FBlockPeak = 0; // of the grey image, found by MakeGray for FindDisc
    const TQXFrame* FCurrent = nullptr;
    float FQualityRing[200] = {};
    int32_t FQualityCount = 0;
    double FBestQuality = 0, FNoiseVar = 0;

    int32_t FRefW = 0, FRefH = 0, FRefC = 0, FRefMaxADU = 1;
    int32_t FRW = 0, FRH = 0, FCX = 0, FCY = 0, FOX = 0, FOY = 0;
    std::vector<float> FTemplate;
    double FRefThreshold = 0;

    int32_t FS = 0, FStep = 0, FNX = 0, FNY = 0, FR = 0, FEnabledCount = 0;
    std::vector<uint8_t> FApEnabled, FApMatched;
    std::vector<float> FApDx, FApDy, FApQuality, FApWeight;
    int32_t FOXf = 0, FOYf = 0;
    double FFX = 0, FFY = 0;
    bool FLocalShifts = false, FUsePointWeights = false;
    int32_t FMatchedThisFrame = 0;
    double FShiftSum = 0;
    int64_t FShiftCount = 0;
    std::vector<float> FApRings;
    int32_t FApRingPoints = 0, FApFramesStored = 0;
    std::vector<float> FFixedThresholds;
    bool FFixedSet = false;
    double FUseSum = 0;
    int32_t FUseFrames = 0;
    std::vector<float> FBlock;
    int32_t FBlockW = 0, FBlockH = 0;

    std::vector<double> FSums;
    std::vector<float> FWeights, FRowBuffer;
    int32_t FAccumCount = 0;

    std::unique_ptr<TPlanetThread> FThread;
};
