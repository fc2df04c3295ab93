// The planetary stacker's thread, frame intake, per-frame pipeline, rendering and saving.
#include "planet/uPlanetStack.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "enhance/uEnhance.h"
#include "planet/uPlanetAccum.h"
#include "planet/uPlanetQuality.h"
#include "uDebayer.h"
#include "uTranslate.h"

namespace {
// Marks a width that has no value yet. NaN compares unequal even to itself, so a reader of the
// status has to test for it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kRenderIntervalMs = 250;
} // namespace

// The thread object has no loop of its own. It runs on the stacker's members, so the stacker must
// outlive it, which the destructor ensures by waiting.
void TPlanetThread::Execute() {
    FOwner.ThreadLoop();
}

TPlanetStacker::TPlanetStacker(const TPlanetStackSettings& Settings) : FSettings(Settings) {
    // ClearState takes no lock. That is fine here because the thread does not exist yet, and the
    // loop then starts on fully set members.
    ClearState();
    FThread = std::make_unique<TPlanetThread>(*this);
    FThread->Start();
}

TPlanetStacker::~TPlanetStacker() {
    FStop.store(true);
    FThread->Terminate();
    // Wakes a loop that sleeps in WaitFor, which would otherwise notice the stop only after up to
    // 100 ms. The wait that follows must end before any member is destroyed, since the loop uses
    // them all along.
    FEvent.Set();
    FThread->WaitFor();
    FThread.reset();
}

// Locks nothing itself: once the thread runs, the caller must hold both the work and the state
// lock, as Reset does. The settings and FCandidatesWanted stay, so a cleared stack starts again
// with the same choices.
void TPlanetStacker::ClearState() {
    FRefSet = false;
    FCandidatesSeen = 0;
    // Below zero, so that even a first candidate of quality 0 is taken.
    FCandQuality = -1;
    FCandDisc = TDisc{};
    FCandShape = TPlanetDiscShape{};
    FShapes.clear();
    FShapeNext = 0;
    FRW = FRH = 0;
    ClearApGrid();
    FApRings.clear();
    FApRingPoints = FApFramesStored = 0;
    FFixedThresholds.clear();
    FFixedSet = false;
    FUseSum = 0;
    FUseFrames = 0;
    FLocalShifts = FUsePointWeights = false;
    ClearApStats();
    FQualityCount = 0;
    std::fill(std::begin(FQualityRing), std::end(FQualityRing), 0.0f);
    FBestQuality = 0;
    FNoiseVar = 0;
    FSums.clear();
    FWeights.clear();
    FAccumCount = 0;
    FStatus = TStackStatus{};
    FStatus.Fwhm = kNaN;
    FStatus.RefFwhm = kNaN;
    FPubApEnabled = 0;
    FPubShiftSum = 0;
    FPubShiftCount = 0;
    FPubUseSum = 0;
    FPubUseFrames = 0;
}

bool TPlanetStacker::Consume(TQXFrame& Frame) {
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        // The intake has a single slot, and the newest frame replaces the one waiting. If B, C and
        // D arrive while A is being processed, D is kept and Skipped grows by 2. Only the state
        // lock is taken, so the source never waits for a whole frame to be stacked.
        if (FPending) ++FStatus.Skipped;
        if (Frame.Width > 0 && Frame.Height > 0)
            FIntake.Assign(Frame);
        else {
            FIntake.SetSize(0, 0, 1);
            FIntake.CopyMeta(Frame);
        }
        FPending = true;
    }
    FEvent.Set();
    return true;
}

// Waits for the frame in work to finish. Wherever both locks are held, the work lock is taken
// first and the state lock second; the opposite order in one place could deadlock.
void TPlanetStacker::Reset() {
    std::lock_guard<std::mutex> work(FWorkLock);
    std::lock_guard<std::mutex> state(FStateLock);
    ClearState();
    FPending = FResultReady = FRenderWanted = false;
    FResult.SetSize(0, 0, 1);
}

void TPlanetStacker::SetPlanetSettings(const TPlanetStackSettings& Settings) {
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        // The grid belongs to the work lock, so only a flag is left here and ProcessFrame rebuilds
        // later. The flag is not taken back: going from 32 to 48 and back to 32 before the next
        // frame still causes a rebuild.
        if (Settings.APSize != FSettings.APSize) FApSizeChanged = true;
        FSettings = Settings;
        // Lets new sharpening or colour settings show on the existing sums without waiting for
        // another frame.
        FRenderWanted = true;
    }
    FEvent.Set();
}

bool TPlanetStacker::TakeResult(TQXFrame& Dest) {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (!FResultReady || FResult.Width <= 0) return false;
    Dest.Assign(FResult);
    // Each result is handed out once, but FResult keeps its pixels because SaveFits writes the
    // sharpened copy from it.
    FResultReady = false;
    return true;
}

void TPlanetStacker::GetStatus(TStackStatus& Status) {
    std::lock_guard<std::mutex> lock(FStateLock);
    Status = FStatus;
}

bool TPlanetStacker::LoadState(const std::string&, std::string& ErrorText) {
    ErrorText = Translate("Planetary stack state is not saved.");
    return false;
}

void TPlanetStacker::SetRefCandidates(int32_t Count) {
    std::lock_guard<std::mutex> lock(FWorkLock);
    // ProcessFrame reads the count under the same lock and treats anything below 1 as 1.
    FCandidatesWanted = Count;
}

// Called under the work lock; the figures the GUI reads are copied under the state lock, so that
// a sum and its count always belong together.
void TPlanetStacker::PublishApStats() {
    std::lock_guard<std::mutex> lock(FStateLock);
    FPubApEnabled = FNX * FNY > 0 ? FEnabledCount : 0;
    FPubShiftSum = FShiftSum;
    FPubShiftCount = FShiftCount;
    FPubUseSum = FUseSum;
    FPubUseFrames = FUseFrames;
}

bool TPlanetStacker::GetApStats(int32_t& Count, double& MeanShift) {
    std::lock_guard<std::mutex> lock(FStateLock);
    Count = FPubApEnabled;
    // The mean is filled in even when the method returns false, which only says that no point is
    // enabled.
    MeanShift = FPubShiftCount > 0 ? FPubShiftSum / double(FPubShiftCount) : 0;
    return Count > 0;
}

bool TPlanetStacker::GetApUse(double& Pct) {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FPubUseFrames <= 0) return false;
    // The sum holds one fraction per frame: 1.5 over 2 frames gives 75. With no frames counted,
    // Pct is left untouched.
    Pct = 100.0 * FPubUseSum / FPubUseFrames;
    return true;
}

void TPlanetStacker::GetApField(TPlanetApField& Field) {
    // The grid vectors change during processing, so this takes the work lock and can wait as long
    // as a frame takes.
    std::lock_guard<std::mutex> lock(FWorkLock);
    Field.NX = FNX;
    Field.NY = FNY;
    Field.S = FS;
    // Same formula as the origin in Accumulate, with the reference centre in place of the frame's
    // own.
    Field.RegionX = FCX - FRW / 2;
    Field.RegionY = FCY - FRH / 2;
    Field.Dx = FApDx;
    Field.Dy = FApDy;
    Field.Enabled.assign(FApEnabled.begin(), FApEnabled.end());
    Field.Matched.assign(FApMatched.begin(), FApMatched.end());
}

bool TPlanetStacker::IsIdle() {
    std::lock_guard<std::mutex> lock(FStateLock);
    // ThreadLoop lowers FPending and raises FBusy under one lock, so a frame passing from intake
    // to work is never missed here. A rendering still wanted does not count as work.
    return !FPending && !FBusy;
}

void TPlanetStacker::ThreadLoop() {
    while (!Stopping()) {
        // The timeout matters without new frames too: a rendering put off by the interval gets its
        // turn on a later round.
        FEvent.WaitFor(100);
        if (Stopping()) break;
        bool got = false;
        {
            std::lock_guard<std::mutex> lock(FStateLock);
            if (FPending) {
                // Exchanging the buffers keeps the lock short, where a copy would hold up Consume.
                FWorking.Swap(FIntake);
                FPending = false;
                FBusy = true;
                got = true;
            }
        }
        std::lock_guard<std::mutex> work(FWorkLock);
        if (got) {
            try {
                ProcessFrame(FWorking, true);
            } catch (...) {
                std::lock_guard<std::mutex> lock(FStateLock);
                // A frame that throws counts as rejected and the thread lives on. FBusy is lowered
                // after the handler, so IsIdle cannot stay false.
                ++FStatus.Rejected;
            }
            std::lock_guard<std::mutex> lock(FStateLock);
            FBusy = false;
        }
        if (Stopping()) break;
        bool wanted;
        {
            std::lock_guard<std::mutex> lock(FStateLock);
            wanted = FRenderWanted;
        }
        if (wanted && TickCount64() - FLastRender >= kRenderIntervalMs) {
            try {
                Render();
            } catch (...) {
                // A rendering that fails (out of memory) leaves the last result; the next frame asks again.
                std::lock_guard<std::mutex> lock(FStateLock);
                FRenderWanted = false;
            }
        }
    }
}

void TPlanetStacker::RejectFrame(bool SetWeight, double Quality) {
    std::lock_guard<std::mutex> lock(FStateLock);
    ++FStatus.Rejected;
    // For example, quality 0.6 against a best of 0.8 shows 0.75. The floor avoids a division by
    // zero while the best is still 0.
    if (SetWeight) FStatus.Weight = Quality / std::max(FBestQuality, 1e-12);
}

// Needs the work lock. The sums change only in Accumulate, after the checks, so a rejected frame
// adds nothing to the picture. Its shape and quality may already be recorded, though, and then
// count in later comparisons.
void TPlanetStacker::ProcessFrame(const TQXFrame& Frame, bool CompareShapes) {
    // The measurements' current frame is this one only while it is processed.
    struct TRestore {
        TPlanetStacker& S;
        ~TRestore() { S.FCurrent = nullptr; }
    } restore{*this};
    const TQXFrame* f = &Frame;
    if (Frame.IsBayer()) {
        DebayerBilinear(Frame, FDebayer);
        f = &FDebayer;
    }
    if (Stopping() || !MakeGray(*f)) return;
    TDisc disc;
    if (!FindDisc(disc)) {
        RejectFrame(false, 0);
        return;
    }
    if (Stopping()) return;
    // A broken frame (half blank, hot pixels, garbage from a damaged video) often looks sharper
    // than any good one: a disc unlike that of the recent frames is dropped before it is ranked,
    // and can never become the reference.
    TPlanetDiscShape shape;
    bool unlike = false;
    if (CompareShapes) {
        shape = ShapeOf(disc);
        // The median is taken before this shape joins the list. An unlike shape is stored all the
        // same, so the median can follow a lasting change of the disc.
        unlike = FShapes.size() >= kPlanetShapesNeeded && ShapeUnlike(shape, MedianShape(FShapes));
        if (FShapes.size() < 200)
            FShapes.push_back(shape);
        else
            FShapes[FShapeNext] = shape;
        // Advances during the filling as well: after the 200th shape it is back at 0, so the 201st
        // replaces the oldest.
        FShapeNext = (FShapeNext + 1) % 200;
    }
    if (unlike) {
        RejectFrame(false, 0);
        return;
    }
    const double q = FrameQuality(disc);
    PushQuality(q);
    if (q > FBestQuality) FBestQuality = q;

    // Until there is a reference, frames only compete. With 10 candidates wanted, the best of ten
    // becomes the reference and the first frame of the sum; the other nine are not stacked.
    if (!FRefSet) {
        if (q > FCandQuality) {
            FCandidate.Assign(*f);
            FCandDisc = disc;
            FCandShape = shape;
            FCandQuality = q;
        }
        ++FCandidatesSeen;
        if (FCandidatesSeen < std::max(1, FCandidatesWanted)) return;
        // The first candidates were ranked before enough discs were seen to compare them.
        if (CompareShapes && FShapes.size() >= kPlanetShapesNeeded &&
            ShapeUnlike(FCandShape, MedianShape(FShapes))) {
            // Starts the search afresh, but the shapes seen so far stay, so new candidates are
            // compared from the start.
            FCandQuality = -1;
            FCandidatesSeen = 0;
            RejectFrame(false, 0);
            return;
        }
        // The gray image at this point is that of the latest frame, which need not be the chosen
        // candidate.
        MakeGray(FCandidate);
        InitReference(FCandidate, FCandDisc);
        FLocalShifts = FUsePointWeights = false;
        Accumulate(FCandidate, FCX, FCY);
        // Must come before the state lock below: it takes that lock itself, and a std::mutex
        // cannot be locked twice by one thread.
        PublishApStats();
        std::lock_guard<std::mutex> lock(FStateLock);
        FStatus.Frames = 1;
        FStatus.TotalExposure = FCandidate.Exposure;
        FStatus.Weight = 1.0;
        FRenderWanted = true;
        return;
    }
    // The sums hold FRefC interleaved values per pixel, so another channel count would not fit
    // them.
    if (f->Channels != FRefC) {
        RejectFrame(false, 0);
        return;
    }
    // Compared as float, the type of the ranked values. As a double, 0.1 is smaller than 0.1f, and
    // a frame exactly at the threshold would be dropped.
    if (float(q) < KeepThreshold()) {
        RejectFrame(true, q);
        return;
    }
    double x, y;
    if (!AlignGlobal(disc.CX, disc.CY, x, y, disc.AtEdge)) {
        RejectFrame(false, 0);
        return;
    }
    bool rebuild;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        // Read and cleared under one lock, so a change made during this frame is kept for the
        // next. A frame rejected earlier leaves the flag set.
        rebuild = FApSizeChanged;
        FApSizeChanged = false;
    }
    if (rebuild) {
        BuildApGrid();
        ClearApStats();
        // Thresholds fixed for the old grid cannot serve the new one.
        if (FFixedSet && FFixedThresholds.size() != size_t(FNX) * size_t(FNY)) {
            FFixedSet = false;
            FFixedThresholds.clear();
        }
    }
    if (Stopping()) return;
    AlignLocal(x, y);
    if (Stopping()) return;
    if (ApSelectionActive()) {
        const bool ok = SelectAps();
        PublishApStats();
        if (!ok) {
            FLocalShifts = false;
            RejectFrame(true, q);
            return;
        }
        FUsePointWeights = true;
    }
    if (Stopping()) return;
    Accumulate(*f, x, y);
    // Both flags describe one frame. A leftover FUsePointWeights would apply old weights to a
    // later frame stacked without point selection.
    FLocalShifts = FUsePointWeights = false;
    PublishApStats();
    std::lock_guard<std::mutex> lock(FStateLock);
    ++FStatus.Frames;
    FStatus.Matches = FMatchedThisFrame;
    FStatus.TotalExposure += f->Exposure;
    FStatus.Dx = x - FCX;
    FStatus.Dy = y - FCY;
    FStatus.Weight = q / std::max(FBestQuality, 1e-12);
    FRenderWanted = true;
}

void TPlanetStacker::Accumulate(const TQXFrame& Frame, double X, double Y) {
    // The fields point into the member vectors without copying, so the grid must not change during
    // the call. They join the job only when their flag is set.
    TPlanetField dx{FNX, FNY, FS, FApDx.data()}, dy{FNX, FNY, FS, FApDy.data()};
    TPlanetField weights{FNX, FNY, FS, FApWeight.data()};
    TPlanetAccumJob job;
    job.Source = &Frame;
    job.OX = X - FRW / 2;
    job.OY = Y - FRH / 2;
    job.RW = FRW;
    job.RH = FRH;
    job.Channels = FRefC;
    if (FLocalShifts) {
        job.Dx = &dx;
        job.Dy = &dy;
    }
    if (FUsePointWeights) job.Weights = &weights;
    AccumulateRegion(job, FSums, FWeights, FRowBuffer);
    ++FAccumCount;
}

void TPlanetStacker::Render() {
    if (FAccumCount == 0 || FRW <= 0 || FRH <= 0) return;
    TPlanetStackSettings settings;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        settings = FSettings;
        // Cleared together with the copy of the settings, so a change arriving during the
        // rendering asks for another one.
        FRenderWanted = false;
    }
    const int32_t C = FRefC;
    const size_t n = size_t(FRW) * size_t(FRH);
    // Brings the mean to 16 bits: with a maximum of 4095, a sum of 5000 at weight 5 is a mean of
    // 1000 and becomes about 16003.7.
    const double scale = 65535.0 / std::max(FRefMaxADU, 1);
    // Enhancement works on these separate planes, never on the sums, so rendering can be repeated
    // with other settings.
    std::vector<std::vector<float>> planes(static_cast<size_t>(C), std::vector<float>(n));
    for (size_t p = 0; p < n; ++p) {
        const float w = FWeights[p];
        for (int32_t c = 0; c < C; ++c)
            planes[size_t(c)][p] = w > 0 ? float(FSums[p * C + c] * scale / w) : 0.0f;
    }
    if (C == 3) {
        if (settings.AutoRgbAlign) {
            TEnhanceInfo info;
            AutoAlignChannels(planes[0].data(), planes[1].data(), planes[2].data(), FRW, FRH, info);
        }
        if (settings.HaloPct > 0)
            SuppressHalo(planes[0].data(), planes[1].data(), planes[2].data(), FRW, FRH,
                         settings.HaloPct / 100.0);
    }
    if (settings.Sharpen0 != 0 || settings.Sharpen1 != 0 || settings.Sharpen2 != 0)
        for (auto& plane : planes)
            WaveletSharpen(plane.data(), FRW, FRH, settings.Sharpen0, settings.Sharpen1, settings.Sharpen2);
    TQXFrame frame;
    frame.SetSize(FRW, FRH, C);
    frame.CopyMeta(FMeta);
    frame.MaxADU = 65535;
    if (C == 3) frame.SensorType = 1;
    for (size_t p = 0; p < n; ++p)
        for (int32_t c = 0; c < C; ++c) {
            const double v = std::nearbyint(double(planes[size_t(c)][p]));
            // Sharpening can push values beyond the range, which a bare conversion to uint16_t
            // would not limit.
            frame.Data[p * C + c] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FResult.Assign(frame);
        FResultReady = true;
    }
    // Taken at the end, so even a slow rendering leaves the full interval for frames before the
    // thread starts the next.
    FLastRender = TickCount64();
}

// Writes the plain weighted mean, unscaled and unsharpened, and beside it the last rendered
// picture if an enhancement is on. Nothing is rendered here, so call RenderNow first if the
// settings have just changed.
bool TPlanetStacker::SaveFits(const std::string& FileName, const TFitsMeta& Meta) {
    TPlanetStackSettings settings;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        settings = FSettings;
    }
    {
        std::lock_guard<std::mutex> work(FWorkLock);
        if (FAccumCount == 0) return false;
        const int32_t C = FRefC;
        const size_t n = size_t(FRW) * size_t(FRH);
        std::vector<float> values(n * size_t(C));
        for (size_t p = 0; p < n; ++p)
            for (int32_t c = 0; c < C; ++c)
                values[p * C + c] = FWeights[p] > 0 ? float(FSums[p * C + c] / FWeights[p]) : 0.0f;
        double exposure;
        {
            std::lock_guard<std::mutex> lock(FStateLock);
            // Read while the work lock is still held, so the exposure belongs to the same frames
            // as the sums.
            exposure = FStatus.TotalExposure;
        }
        WriteFitsStack(FileName, FRW, FRH, C, values, FMeta, Meta, FAccumCount, exposure);
    }
    const bool enhance = settings.Sharpen0 != 0 || settings.Sharpen1 != 0 || settings.Sharpen2 != 0 ||
                         ((settings.AutoRgbAlign || settings.HaloPct > 0) && FRefC == 3);
    if (enhance) {
        TQXFrame copy;
        {
            std::lock_guard<std::mutex> lock(FStateLock);
            if (FResult.Width > 0) copy.Assign(FResult);
        }
        if (copy.Width > 0) {
            std::filesystem::path p(FileName);
            // Drops the last extension only: jup.1.fits gives jup.1_sharp.fits.
            p.replace_extension();
            WriteFitsFrame(p.string() + "_sharp.fits", copy, Meta);
        }
    }
    return true;
}

TPlanetDiscShape TPlanetStacker::ShapeOf(const TDisc& Disc) const {
    TPlanetDiscShape s;
    s.Pixels = Disc.Pixels;
    // The product of the half-extents leaves out pi, which cancels when shapes are compared by
    // ratio.
    s.Area = Disc.RX * Disc.RY;
    s.Contrast = Disc.Contrast;
    s.Isolated = CountIsolated(Disc.Threshold);
    return s;
}

// Measures as ProcessFrame does but leaves the ranking, the best quality and the list of shapes
// alone. Quality is 0 when no disc is found, and Shape may be null.
bool TPlanetStacker::MeasureFrame(const TQXFrame& Frame, double& Quality, TPlanetDiscShape* Shape) {
    std::lock_guard<std::mutex> work(FWorkLock);
    Quality = 0;
    const TQXFrame* f = &Frame;
    if (Frame.IsBayer()) {
        DebayerBilinear(Frame, FDebayer);
        f = &FDebayer;
    }
    const bool ok = [&] {
        TDisc disc;
        if (!MakeGray(*f) || !FindDisc(disc)) return false;
        Quality = FrameQuality(disc);
        if (Shape) *Shape = ShapeOf(disc);
        return true;
    }();
    FCurrent = nullptr;
    return ok;
}

bool TPlanetStacker::MeasureApFrame(const TQXFrame& Frame, std::vector<float>& Row) {
    std::lock_guard<std::mutex> work(FWorkLock);
    const int32_t count = FNX * FNY;
    // Row must be sized beforehand, at least to ApCount; entries beyond the grid are left as they
    // are.
    if (!FRefSet || count == 0 || int32_t(Row.size()) < count) return false;
    const TQXFrame* f = &Frame;
    if (Frame.IsBayer()) {
        DebayerBilinear(Frame, FDebayer);
        f = &FDebayer;
    }
    if (f->Channels != FRefC) return false;
    // Local alignment counts its shifts into these figures. They are put back afterwards, so that
    // measuring does not mix with the statistics of the stacked frames.
    const double shiftSum = FShiftSum;
    const int64_t shiftCount = FShiftCount;
    const int32_t matched = FMatchedThisFrame;
    const bool ok = [&] {
        TDisc disc;
        double x, y;
        if (!MakeGray(*f) || !FindDisc(disc)) return false;
        FrameQuality(disc);
        if (!AlignGlobal(disc.CX, disc.CY, x, y, disc.AtEdge)) return false;
        AlignLocal(x, y);
        MeasureApQuality();
        std::copy(FApQuality.begin(), FApQuality.end(), Row.begin());
        return true;
    }();
    FShiftSum = shiftSum;
    FShiftCount = shiftCount;
    FMatchedThisFrame = matched;
    FLocalShifts = false;
    FCurrent = nullptr;
    return ok;
}

int32_t TPlanetStacker::ApCount() {
    std::lock_guard<std::mutex> work(FWorkLock);
    return FRefSet ? FNX * FNY : 0;
}

void TPlanetStacker::SetApThresholds(const std::vector<float>& Values) {
    std::lock_guard<std::mutex> work(FWorkLock);
    // A list that does not fit the current grid is ignored silently, and the thresholds in force
    // stay.
    if (int64_t(Values.size()) != int64_t(FNX) * FNY) return;
    FFixedThresholds = Values;
    FFixedSet = true;
}

// Runs on the caller's thread and returns once the frame is stacked or rejected. An exception
// reaches the caller instead of being counted.
void TPlanetStacker::AddFrame(const TQXFrame& Frame) {
    std::lock_guard<std::mutex> work(FWorkLock);
    // The files run compared every frame's disc with all the others' before it chose them.
    ProcessFrame(Frame, false);
}

// Ignores the interval between renderings. With nothing stacked, the previous result stays.
void TPlanetStacker::RenderNow() {
    std::lock_guard<std::mutex> work(FWorkLock);
    Render();
}
