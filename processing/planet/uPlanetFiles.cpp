// Planetary stacking of image and video files: measuring, selection, per-point thresholds and
// stacking, all on the caller's thread.
#include "planet/uPlanetFiles.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <set>

#include "files/uCaptureSidecar.h"
#include "planet/uPlanetQuality.h"
#include "uFitsReader.h"
#include "uMediaReader.h"
#include "uParallel.h"
#include "uTranslate.h"

namespace {

// Stacks planetary frames from a list of files in two or three passes. The first pass scores the
// frames in parallel batches; odd discs are dropped, the rest are ranked, and the best share is
// kept with the sharpest frame as reference. With per-point selection, another pass measures the
// alignment points of the kept frames and turns the values into thresholds, which must reach the
// stacker before the last pass adds the frames. One loader object serves the passes and holds the
// open reader, the work frame and the failed files. Small helpers describe a file for the list.
double ParseExposure(std::string Text) {
    Text = AsciiUpperCase(TrimText(Text));
    // Exponents may be written with D, which from_chars does not accept: "1.5d-2" becomes "1.5E-2"
    // and gives 0.015.
    const size_t d = Text.find('D');
    if (d != std::string::npos) Text[d] = 'E';
    double v = 0;
    const char* end = Text.data() + Text.size();
    const auto [ptr, ec] = std::from_chars(Text.data(), end, v);
    // The whole text has to be one finite number. An empty text, trailing characters such as a
    // unit, an overflow or "inf" give 0, the value that stands for no exposure.
    if (ec != std::errc() || ptr != end || !std::isfinite(v)) return 0;
    return v;
}

std::string FormatDateObs(TDateTime T) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(T, y, mo, d, h, mi, s, ms);
    return fmt::sprintf("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", y, mo, d, h, mi, s);
}

// The state of one run.
class TPlanetRun {
public:
    // Files and Log are held by reference and Calibration as a plain pointer, so the caller keeps
    // them alive for as long as the run exists.
    TPlanetRun(const TColorFileInfos& Files, std::vector<std::string>& Log, TCalibration* Calibration)
        : FFiles(Files), FLog(Log), FCalibration(Calibration) {}

    std::string PlanetFileName(int32_t FileIndex) const {
        return std::filesystem::path(FFiles[size_t(FileIndex)].FileName).filename().string();
    }

    // Reads a frame into the work frame. A failure logs once per file and pass and makes the
    // file's remaining frames leave the pass; the answer is false then.
    bool LoadPlanetFrame(int32_t FileIndex, int32_t FrameIndex) {
        // Callers may go on asking for frames of a failed file; this answers at once, without
        // opening it again or logging a second line.
        if (FFailed.count(FileIndex)) return false;
        try {
            // The reader stays open while consecutive requests name the same file, which is why
            // the passes visit frames grouped by file.
            if (FileIndex != FReaderFile) {
                FReader.reset();
                // Cleared before the new reader is made: if its constructor throws, no index is
                // left that claims an open reader.
                FReaderFile = -1;
                FReader = std::make_unique<TMediaReader>(FFiles[size_t(FileIndex)].FileName);
                FReaderFile = FileIndex;
                FHasSidecar = FReader->Kind() == mkSer &&
                              ReadCaptureSidecar(FFiles[size_t(FileIndex)].FileName, FSidecar);
            }
            // The frame lands in Work and replaces what was there. The capture settings are
            // applied after the read, since the read would overwrite them.
            FReader->ReadFrame(FrameIndex, Work);
            if (FHasSidecar) ApplyCaptureSidecar(FSidecar, Work);
        } catch (const std::exception& e) {
            FFailed.insert(FileIndex);
            FReader.reset();
            FReaderFile = -1;
            FLog.push_back(PlanetFileName(FileIndex) + ": " + e.what() + Translate(", skipped"));
            return false;
        }
        // The common maximum is still 0 during the measuring pass, so frames are measured in their
        // own range; scaling starts with the passes after it.
        if (FCommonMax > 0) ScaleToCommonRange();
        if (FCalibration && !FCalibration->Apply(Work)) {
            // A size mismatch does not fail the frame. The counter lives as long as the run, so
            // the line is logged for the first mismatch only, not once per file.
            if (FMismatches++ == 0)
                FLog.push_back(PlanetFileName(FileIndex) +
                               Translate(": calibration size does not match, frames used uncalibrated"));
        }
        return true;
    }

    // A new pass tries every file again.
    void NewPass() { FFailed.clear(); }

    // Brings the samples to the common maximum by one factor. From 4095 to 65535 the factor is
    // about 16.0037, so a sample of 1000 becomes 16004. The clamp catches samples above the
    // frame's stated maximum, which would otherwise wrap around in 16 bits.
    void ScaleToCommonRange() {
        if (Work.MaxADU == FCommonMax) return;
        const double f = double(FCommonMax) / double(std::max(Work.MaxADU, 1));
        uint16_t* p = Work.Data.data();
        const int64_t n = Work.SampleCount();
        for (int64_t i = 0; i < n; ++i)
            p[i] = uint16_t(std::min(65535.0, std::nearbyint(p[i] * f)));
        // The frame now states the range its samples are in; code that relates values to MaxADU
        // depends on the two agreeing.
        Work.MaxADU = FCommonMax;
        ++FRescaled;
    }

    // Holds a usable frame only between a successful load and the next load or swap. The measuring
    // pass swaps it away and leaves an older buffer here for reuse.
    TQXFrame Work;
    // 0 means no scaling. It is set after measuring, and only when the loaded frames differ in
    // their maximum.
    int32_t FCommonMax = 0;
    int32_t FRescaled = 0;

private:
    const TColorFileInfos& FFiles;
    std::vector<std::string>& FLog;
    TCalibration* FCalibration;
    std::unique_ptr<TMediaReader> FReader;
    // Index of the file FReader has open, -1 for none.
    int32_t FReaderFile = -1;
    // A video's exposure, gain and sub-frame come from its capture settings file.
    bool FHasSidecar = false;
    // Meaningful only while FHasSidecar is true; it belongs to the file that is open.
    TCaptureSidecar FSidecar;
    int32_t FMismatches = 0;
    // Files that threw in the current pass, so that a read error costs one attempt per pass.
    std::set<int32_t> FFailed;
};

} // namespace

// FITS keywords are read for still images other than XISF and raw files; a SER video gives its
// date through its first frame and its exposure through the capture settings. Info is reset before
// the file is opened, so after an exception it holds just the file name.
void ReadPlanetFileInfo(TColorFileInfo& Info, const std::string& FileName) {
    Info = TColorFileInfo{};
    Info.FileName = FileName;
    TMediaReader reader(FileName);
    Info.Width = reader.Width();
    Info.Height = reader.Height();
    Info.Frames = reader.FrameCount();
    Info.Format = reader.Description();
    if (reader.Kind() == mkAstroImage && !IsXisfOrRawFile(FileName)) {
        Info.Filter = ReadFitsKeyword(FileName, "FILTER");
        Info.DateObs = ReadFitsKeyword(FileName, "DATE-OBS");
        std::string exposure = ReadFitsKeyword(FileName, "EXPTIME");
        // EXPTIME takes precedence; EXPOSURE is looked up only when the first keyword gives no
        // text.
        if (exposure.empty()) exposure = ReadFitsKeyword(FileName, "EXPOSURE");
        Info.Exposure = ParseExposure(exposure);
        const std::string type = AsciiLowerCase(ReadFitsKeyword(FileName, "IMAGETYP"));
        // A substring match in lower case, so "Master Dark" and "dark frame" both count. The note
        // both tells the user the reason and keeps the file out of the stack.
        if (type.find("dark") != std::string::npos || type.find("flat") != std::string::npos ||
            type.find("bias") != std::string::npos)
            Info.Note = Translate("calibration frame (") + type + ")";
    } else if (reader.Kind() == mkSer && reader.FrameCount() > 0) {
        TQXFrame first;
        reader.ReadFrame(0, first);
        if (first.DateObs > 0) Info.DateObs = FormatDateObs(first.DateObs);
        TCaptureSidecar sidecar;
        if (ReadCaptureSidecar(FileName, sidecar)) Info.Exposure = sidecar.Exposure;
    }
    Info.Use = Info.Note.empty();
}

// The answer has one entry per shape in the same order, so the caller can use it to filter a list
// that runs parallel to Shapes.
std::vector<bool> PlanetShapeOutliers(const std::vector<TPlanetDiscShape>& Shapes) {
    std::vector<bool> odd(Shapes.size(), false);
    if (Shapes.size() < kPlanetShapesNeeded) return odd;
    const TPlanetDiscShape median = MedianShape(Shapes);
    for (size_t i = 0; i < Shapes.size(); ++i)
        odd[i] = ShapeUnlike(Shapes[i], median);
    return odd;
}

// Examples: 50 % of 5 is 2.5 and keeps 2, 50 % of 7 is 3.5 and keeps 4, 1 % of 20 is 0.2 and still
// keeps 1. With nothing measured the outer minimum gives 0.
int32_t PlanetKeepCount(int32_t KeepPct, int32_t Measured) {
    const int32_t p = std::clamp(KeepPct, 1, 100);
    return std::min(Measured, std::max(1, RoundHalfEven(double(p) * Measured / 100.0)));
}

// The early exits (no file, interrupted while measuring, no usable disc) leave ResultFrame and
// Totals untouched. An interruption after that still renders what the stacker has received, so a
// true answer does not mean that the run was complete.
bool PlanetStackFromFiles(const TColorFileInfos& Files, const TPlanetStackSettings& Settings,
                          TQXFrame& ResultFrame, std::vector<std::string>& Log,
                          const TPlanetProgress& Progress, TCalibration* Calibration,
                          TFileStackTotals* Totals) {
    // Summed in 64 bits because many long videos could exceed 32. A file that states no frame
    // count is tried as one frame.
    int64_t total = 0;
    for (size_t i = 0; i < Files.size(); ++i) {
        const TColorFileInfo& f = Files[i];
        if (!f.Note.empty())
            Log.push_back(std::filesystem::path(f.FileName).filename().string() + ": " + f.Note +
                          Translate(", skipped"));
        else if (f.Use)
            total += std::max(f.Frames, 1);
    }
    if (total == 0) {
        Log.push_back(Translate("Planetary stack: no file to stack."));
        return false;
    }
    // Progress counts to 2 * N, N for measuring and N for the later passes; the cap at half the
    // 32-bit range keeps that product from overflowing.
    const int32_t N = int32_t(std::min<int64_t>(total, std::numeric_limits<int32_t>::max() / 2));
    auto report = [&](int64_t Done, const std::string& Name) {
        return !Progress || Progress(int32_t(Done), 2 * N, Name);
    };

    TPlanetStackSettings stackSettings = Settings;
    stackSettings.KeepPct = 100; // the run selects the frames itself
    auto stacker = std::make_unique<TPlanetStacker>(stackSettings);
    stacker->SetRefCandidates(1);
    TPlanetRun run(Files, Log, Calibration);

    // Measuring.
    std::vector<TPlanetFrameRef> refs;
    std::vector<TPlanetDiscShape> shapes;
    // minMax and maxMax collect the range of MaxADU over the loaded frames, including those
    // without a disc; whether they differ decides later about a common range.
    int32_t counted = 0, noDisc = 0, minMax = std::numeric_limits<int32_t>::max(), maxMax = 0;
    double worstMeasured = std::numeric_limits<double>::max();
    bool interrupted = false;
    // The frames are read in order and measured in batches, one frame per task: a frame's own
    // loops are too short to share among all threads, several frames at once keep them busy.
    // Each task has a measuring stacker of its own; the results are taken in reading order.
    struct TMeasureSlot {
        int32_t File = 0, Frame = 0;
        bool Ok = false;
        double Quality = 0;
        TPlanetDiscShape Shape;
    };
    // The batch is bounded by memory as well: each task holds its frame and its stacker's planes
    // (about twice the frame again), at most 768 MiB for all of them.
    int32_t batch = std::max(1, ParallelWorkerCount());
    std::vector<std::unique_ptr<TPlanetStacker>> measurers(static_cast<size_t>(batch));
    std::vector<TQXFrame> batchFrames(static_cast<size_t>(batch));
    std::vector<TMeasureSlot> slots;
    // Entry i of slots, batchFrames and measurers belong together, so the tasks share no stacker
    // or frame and need no lock. Measurers are made on first need and kept for later batches.
    const auto measureBatch = [&] {
        const int32_t n = int32_t(slots.size());
        for (int32_t i = 0; i < n; ++i)
            if (!measurers[size_t(i)]) measurers[size_t(i)] = std::make_unique<TPlanetStacker>(stackSettings);
        ParallelFor(
            0, n - 1,
            [&](int32_t First, int32_t Last, int32_t) {
                for (int32_t i = First; i <= Last; ++i) {
                    TMeasureSlot& m = slots[size_t(i)];
                    m.Ok = measurers[size_t(i)]->MeasureFrame(batchFrames[size_t(i)], m.Quality, &m.Shape);
                }
            },
            1);
        // Taken in slot order on the calling thread: refs and shapes grow together, index for
        // index, and in reading order whichever task finished first.
        for (const TMeasureSlot& m : slots) {
            if (m.Ok) {
                refs.push_back({m.File, m.Frame, m.Quality});
                shapes.push_back(m.Shape);
                worstMeasured = std::min(worstMeasured, m.Quality);
            } else {
                ++noDisc;
            }
        }
        slots.clear();
    };
    for (size_t fi = 0; fi < Files.size() && !interrupted; ++fi) {
        const TColorFileInfo& f = Files[fi];
        if (!f.Use || !f.Note.empty()) continue;
        for (int32_t k = 0; k < std::max(f.Frames, 1); ++k) {
            if (!report(counted, f.FileName)) {
                interrupted = true;
                break;
            }
            // Counted before the load, so the progress also moves on for a frame that cannot be
            // read.
            ++counted;
            // The loader has marked the file as failed, and its remaining frames would be refused
            // too.
            if (!run.LoadPlanetFrame(int32_t(fi), k)) break;
            minMax = std::min(minMax, run.Work.MaxADU);
            maxMax = std::max(maxMax, run.Work.MaxADU);
            // True only until the first loaded frame joins a batch, so the size is fixed once. A
            // frame of 40,000,000 bytes allows 805,306,368 / 120,000,000 = 6 tasks at a time, or
            // fewer when there are fewer workers.
            if (slots.empty() && refs.empty() && noDisc == 0)
                batch = int32_t(std::clamp<int64_t>(
                    (int64_t(768) << 20) / std::max<int64_t>(1, 3 * run.Work.ByteSize()), 1, batch));
            // The read frame goes to the batch; the work frame takes over an old buffer.
            batchFrames[slots.size()].Swap(run.Work);
            TMeasureSlot m;
            m.File = int32_t(fi);
            m.Frame = k;
            slots.push_back(m);
            // Emptied as soon as it is full, which keeps slots.size() a valid index into
            // batchFrames at the swap above.
            if (int32_t(slots.size()) == batch) measureBatch();
        }
    }
    // The last batch is usually not full and has to be measured here. After an interruption the
    // waiting frames are dropped, as the run ends anyway.
    if (!interrupted) measureBatch();
    if (interrupted) {
        Log.push_back(fmt::sprintf(
            TranslatePlural("Interrupted while measuring quality (%d of %d frame) – nothing is stacked.",
                            "Interrupted while measuring quality (%d of %d frames) – nothing is stacked.", N),
            counted, N));
        return false;
    }
    // The sharpest frame becomes the reference, and a broken frame often looks sharpest of all
    // (the cut of a half-blank frame, hot pixels, the noise of a damaged video). A frame whose
    // disc is unlike that of the others is left out before the ranking.
    if (!refs.empty()) {
        // Must be worked out before refs is compacted: afterwards the indices of refs and shapes
        // no longer match.
        const std::vector<bool> odd = PlanetShapeOutliers(shapes);
        int32_t dropped = 0;
        size_t kept = 0;
        for (size_t i = 0; i < refs.size(); ++i) {
            if (odd[i]) {
                ++dropped;
                continue;
            }
            // kept never exceeds i, so moving entries forward in the same list overwrites only
            // entries already looked at.
            refs[kept++] = refs[i];
        }
        refs.resize(kept);
        if (dropped > 0)
            Log.push_back(
                fmt::sprintf(TranslatePlural("%d frame unlike the others (disc size, brightness or "
                                             "isolated bright pixels) was left out.",
                                             "%d frames unlike the others (disc size, brightness or "
                                             "isolated bright pixels) were left out.",
                                             dropped),
                             dropped));
    }
    if (refs.empty()) {
        Log.push_back(
            fmt::sprintf(TranslatePlural("Planetary stack: no disc was found in the %d frame.",
                                         "Planetary stack: no disc was found in any of the %d frames.", N),
                         N));
        return false;
    }

    const int32_t M = int32_t(refs.size());
    // Lies in 1..M because refs is not empty here, which makes refs[0] and refs[keep - 1] valid
    // below.
    const int32_t keep = PlanetKeepCount(Settings.KeepPct, M);
    // Stable, so that frames of equal quality stay in reading order and the same files give the
    // same reference.
    std::stable_sort(refs.begin(), refs.end(), [](const TPlanetFrameRef& a, const TPlanetFrameRef& b) {
        return a.Quality > b.Quality;
    });
    // Read before the list is cut and put into file order; after that the position no longer tells
    // the rank.
    const double best = refs[0].Quality, worstAccepted = refs[size_t(keep - 1)].Quality;
    refs.resize(size_t(keep));
    const std::string noDiscText =
        noDisc > 0 ? fmt::sprintf(Translate(" (no disc %d)"), noDisc) : std::string();
    // Three counts, each with its own noun: one counted part per count.
    const int32_t fileCount = int32_t(Files.size());
    Log.push_back(fmt::sprintf(TranslatePlural("Measured %d frame", "Measured %d frames", M), M) +
                  fmt::sprintf(TranslatePlural(" from %d file%s", " from %d files%s", fileCount), fileCount,
                               noDiscText) +
                  fmt::sprintf(TranslatePlural("; into the stack the best %d %% = %d frame.",
                                               "; into the stack the best %d %% = %d frames.", keep),
                               Settings.KeepPct, keep));
    Log.push_back(fmt::sprintf(
        Translate("Quality: best %.4g, worst accepted %.4g (%.0f %% of the best), worst measured %.4g."),
        best, worstAccepted, worstAccepted * 100 / std::max(best, 1e-12), worstMeasured));
    const TPlanetFrameRef& ref = refs[0];
    if (Files[size_t(ref.FileIndex)].Frames < 2)
        Log.push_back(Translate("Reference: ") + run.PlanetFileName(ref.FileIndex));
    else
        Log.push_back(fmt::sprintf(Translate("Reference: %s, frame %d"), run.PlanetFileName(ref.FileIndex),
                                   ref.FrameIndex + 1));
    // The reference stays in front and the others go into file order, so that a reader is not
    // reopened for each frame. Kept as file/frame 2/7, 0/5, 2/1, 0/9, the order becomes 2/7, 0/5,
    // 0/9, 2/1.
    std::stable_sort(refs.begin() + 1, refs.end(), [](const TPlanetFrameRef& a, const TPlanetFrameRef& b) {
        return a.FileIndex != b.FileIndex ? a.FileIndex < b.FileIndex : a.FrameIndex < b.FrameIndex;
    });
    if (minMax != maxMax) run.FCommonMax = maxMax;

    // At 100 % every point would use every frame and a threshold would decide nothing; with fewer
    // than three kept frames a ranking per point has too little to choose from.
    const bool perPoint =
        Settings.APSize >= 1 && Settings.LocalPct >= 1 && Settings.LocalPct <= 99 && keep >= 3;
    // Number of passes that share the second half of the progress range.
    const int32_t P = perPoint ? 2 : 1;
    int32_t handed = 0, start = 0;
    auto nameOf = [&](const TPlanetFrameRef& r) { return Files[size_t(r.FileIndex)].FileName; };
    if (perPoint) {
        run.NewPass();
        // The alignment points are laid out on the reference, so it has to be stacked before their
        // number is asked for.
        if (run.LoadPlanetFrame(ref.FileIndex, ref.FrameIndex)) {
            stacker->AddFrame(run.Work);
            ++handed;
        }
        // The reference has been handed over or could not be read; in both cases the stacking loop
        // starts behind it.
        start = 1;
        const int32_t A = stacker->ApCount();
        if (A >= 1) {
            // One row per kept frame and one column per point. -1 marks a value that was not
            // measured, and real sharpness is never negative, so the sign tells them apart.
            std::vector<std::vector<float>> matrix(size_t(keep), std::vector<float>(size_t(A), -1.0f));
            int32_t measured = 0;
            for (int32_t i = 1; i < keep; ++i) {
                const TPlanetFrameRef& r = refs[size_t(i)];
                if (!report(N + int64_t(i) * N / (2 * keep), nameOf(r))) {
                    interrupted = true;
                    break;
                }
                if (!run.LoadPlanetFrame(r.FileIndex, r.FrameIndex)) continue;
                if (stacker->MeasureApFrame(run.Work, matrix[size_t(i)])) ++measured;
            }
            // A point without values keeps the threshold -1, which no sharpness falls below, so it
            // takes part with every frame.
            std::vector<float> thresholds(size_t(A), -1.0f);
            for (int32_t a = 0; a < A; ++a) {
                std::vector<float> values;
                for (const auto& row : matrix)
                    if (row[size_t(a)] >= 0) values.push_back(row[size_t(a)]);
                if (!values.empty())
                    thresholds[size_t(a)] = RankThreshold(std::move(values), Settings.LocalPct);
            }
            // Has to come before the stacking loop, as the weights of a frame's points are decided
            // when the frame is added. After an interruption the thresholds rest on the frames
            // measured so far.
            stacker->SetApThresholds(thresholds);
            Log.push_back(fmt::sprintf(
                TranslatePlural("Selection per AP: each point uses its best %d %% of the selected "
                                "frames (local sharpness of %d frame).",
                                "Selection per AP: each point uses its best %d %% of the selected "
                                "frames (local sharpness of %d frames).",
                                measured + 1),
                Settings.LocalPct, measured + 1));
        }
    }

    // A file that failed while the points were measured gets a new chance for the stacking itself.
    run.NewPass();
    for (int32_t i = start; i < keep && !interrupted; ++i) {
        const TPlanetFrameRef& r = refs[size_t(i)];
        // With N = 100, 50 kept frames and two passes, frame 25 reports 100 + 25 + 50 = 175 of
        // 200; the point pass reported 125 for the same frame. With one pass the last term is 0.
        if (!report(N + int64_t(i) * N / (int64_t(keep) * P) + int64_t(N) * (P - 1) / 2, nameOf(r))) {
            interrupted = true;
            break;
        }
        if (!run.LoadPlanetFrame(r.FileIndex, r.FrameIndex)) continue;
        stacker->AddFrame(run.Work);
        ++handed;
    }
    stacker->RenderNow();

    double use;
    if (perPoint && stacker->GetApUse(use))
        Log.push_back(fmt::sprintf(
            Translate("Selection per AP: a frame contributes on average to %.0f %% of the points."), use));
    if (Settings.APSize >= 1) {
        int32_t points;
        double shift;
        if (stacker->GetApStats(points, shift))
            Log.push_back(fmt::sprintf(
                TranslatePlural("Multi-point alignment: %d point of %d px, mean local shift %.2f px.",
                                "Multi-point alignment: %d points of %d px, mean local shift %.2f px.",
                                points),
                points, Settings.APSize, shift));
        else
            Log.push_back(fmt::sprintf(Translate("Multi-point alignment: the reference has no %d px points "
                                                 "with structure entirely on the disc – ") +
                                           Translate("only the whole disc aligned."),
                                       Settings.APSize));
    }
    if (run.FRescaled > 0)
        Log.push_back(fmt::sprintf(
            TranslatePlural("%d frame with a lower bit depth converted to a common range (max. %d).",
                            "%d frames with a lower bit depth converted to a common range (max. %d).",
                            run.FRescaled),
            run.FRescaled, run.FCommonMax));
    TStackStatus status;
    stacker->GetStatus(status);
    Log.push_back(fmt::sprintf(
        TranslatePlural(
            "In stack: %d frame, rejected %d (no disc, different number of channels, not aligned)",
            "In stack: %d frames, rejected %d (no disc, different number of channels, not aligned)",
            status.Frames),
        status.Frames, status.Rejected));
    if (interrupted)
        Log.push_back(fmt::sprintf(
            TranslatePlural("Interrupted after %d of %d frame – stacked only from those accepted so far.",
                            "Interrupted after %d of %d frames – stacked only from those accepted so far.",
                            keep),
            handed, keep));
    else if (Progress)
        Progress(2 * N, 2 * N, std::string());
    const bool ok = stacker->TakeResult(ResultFrame) && ResultFrame.Width >= 1;
    // Filled whether or not a result could be taken, so the caller has to look at the return value
    // first.
    if (Totals) *Totals = {status.Frames, status.TotalExposure};
    return ok;
}
