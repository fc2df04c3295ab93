/*
 * Takes a numbered series of frames on several cameras together and writes one FITS file per
 * camera and frame. RunMultiCamSequence checks the options, picks a prefix that overwrites
 * nothing, and creates one worker thread per camera; once the workers have connected, RunFrames
 * releases them together, collects their ticks and saves their frames. Run thread and worker take
 * turns through three events: ReadyEvent ends connecting, StartEvent hands the worker a frame
 * number, DoneEvent hands back Frame, ticks and Error. Worker fields may therefore be touched by
 * the run only between DoneEvent and the next StartEvent. TMultiCamRun is shared by pointer, so a
 * worker parked in a blocked camera call still has valid options and clock.
 */
#include "uMultiCam.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <future>
#include <sstream>

#include "alpaca/uAlpacaCamera.h"
#include "uAppPaths.h"
#include "uCameraWorker.h"
#include "uFitsWriter.h"
#include "uTranslate.h"

namespace fs = std::filesystem;

namespace {

// An integer of the whole trimmed text; -1 when it is not one.
int32_t IntOrMinusOne(const std::string& Text) {
    const std::string t = TrimText(Text);
    int64_t v = 0;
    // Parsing in 64 bits lets the range test see values beyond int32. "12x" stops before the end
    // of the text and gives -1, while "-5" is returned as -5, so callers must test their own lower
    // limit.
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || v < INT32_MIN || v > INT32_MAX)
        return -1;
    return int32_t(v);
}

// The ID becomes part of a file name and of a header card, hence no separators, dots or blanks.
bool ValidID(const std::string& ID) {
    if (ID.empty() || ID.size() > 16) return false;
    // isalnum is undefined for negative char values, so the bytes are taken as unsigned.
    for (const unsigned char c : ID)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

// "yyyymmdd-hhnnss" of the local time.
std::string LocalStamp() {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(NowLocal(), y, mo, d, h, mi, s, ms);
    return fmt::sprintf("%.4d%.2d%.2d-%.2d%.2d%.2d", y, mo, d, h, mi, s);
}

// Tests the names the run would write, for each camera and each frame from 1 to Count. A query
// that fails counts as no file.
bool AnyFileExists(const TMultiCamRun& Run, const std::string& Prefix) {
    std::error_code ec;
    for (const auto& s : Run.Specs)
        for (int32_t k = 1; k <= Run.Options.Count; ++k)
            if (fs::exists(MultiCamFileName(Run.Options.Folder, Prefix, s.ID, k), ec)) return true;
    return false;
}

// Waits for an event, looking at Expired between waits; false when Expired said so first.
template <class F> bool WaitEventUntil(TEvent& Event, F Expired) {
    // The event is looked at before Expired in each round, so an answer that is already there wins
    // over a limit that has just passed.
    while (!Event.WaitFor(20))
        if (Expired()) return false;
    return true;
}

} // namespace

// Counter and CounterFrequency belong together: whoever replaces one must replace the other, or
// the spreads come out in the wrong unit.
TMultiCamRun::TMultiCamRun(const TMultiCamSpecs& ASpecs, const TMultiCamOptions& AOptions)
    : Specs(ASpecs), Options(AOptions), Counter(ReadPerfCounter), CounterFrequency(PerfCounterFrequency()),
      MakeCamera([](const TMultiCamSpec& S) -> std::unique_ptr<TAstroCamera> {
          return std::make_unique<TAlpacaCamera>(S.Host, S.Port, S.Number);
      }) {}

// The mutex is not recursive, so an OnLog handler must not call Log again.
void TMultiCamRun::Log(const std::string& Text) {
    std::lock_guard<std::mutex> lock(FLogLock);
    if (OnLog) OnLog(Text);
}

// The thread starts in the constructor body, when the events, Run and Spec that Execute uses are
// already built.
TMultiCamWorker::TMultiCamWorker(std::shared_ptr<TMultiCamRun> ARun, const TMultiCamSpec& ASpec)
    : TWorkerThread(kDefaultStackSize), Run(std::move(ARun)), Spec(ASpec) {
    Start();
}

// The wait has to happen here, while Camera, Frame and the events still exist; in the base class
// destructor they would be gone already.
TMultiCamWorker::~TMultiCamWorker() {
    Terminate();
    WaitFor();
}

// Leaves nested code by an exception, whose text TakeFrame stores in Error.
void TMultiCamWorker::Fail(const std::string& Text) {
    throw Exception(Text);
}

// Camera calls of a worker, from connecting to disconnecting, stay on this one thread. A failed
// connection still sets ReadyEvent, so the run learns of it at once instead of waiting for its
// limit, and the thread then ends without serving frames.
void TMultiCamWorker::Execute() {
    try {
        Camera = Run->MakeCamera(Spec);
        Camera->Connect();
        CameraName = Camera->Info.Name;
        if (Run->Options.Bin > 1) Camera->SetBinning(Run->Options.Bin);
        if (Run->Options.Gain >= 0) Camera->SetGain(Run->Options.Gain);
    } catch (const std::exception& e) {
        Error = e.what();
    }
    const bool ok = Error.empty();
    ReadyEvent.Set();
    if (ok) {
        while (!Terminated()) {
            // The 200 ms limit lets an idle worker notice Terminate without a start event.
            // Terminated is tested again after waking, because EndWorkers uses the same event to
            // wake a worker that is to end.
            if (!StartEvent.WaitFor(200) || Terminated()) continue;
            TakeFrame();
            DoneEvent.Set();
        }
    }
    // Camera is null when MakeCamera threw. Errors of disconnecting are dropped: the results are
    // already handed over, and nothing may escape from the thread.
    if (Camera) try {
            Camera->Disconnect();
        } catch (...) {
        }
}

// Takes one frame and reports by HasFrame or Error, never by an exception derived from
// std::exception. The two ticks enclose the start request, so the true start of the exposure lies
// between them.
void TMultiCamWorker::TakeFrame() {
    Error.clear();
    HasFrame = false;
    TWorkerClock& clock = *Run->Clock;
    try {
        const TMultiCamOptions& o = Run->Options;
        StartTick = Run->Counter();
        Camera->StartExposure(o.ExposureS, o.Light);
        AckTick = Run->Counter();
        const int64_t t0 = clock.Tick();
        const int64_t e = std::max<int64_t>(0, std::llround(o.ExposureS * 1000.0));
        // An abort that fails is ignored so that the reported text stays "cancelled".
        auto cancelled = [&] {
            if (!Run->Cancel.load()) return;
            try {
                Camera->AbortExposure();
            } catch (...) {
            }
            Fail(Translate("cancelled"));
        };
        // Sleeps until 20 ms before the end of the exposure, in pieces of at most 100 ms so that a
        // cancel is seen soon. With 1 s, e is 1000: at 950 ms elapsed the last sleep is 30 ms, and
        // at 980 the loop ends. Exposures of up to 20 ms skip it.
        for (int64_t elapsed = clock.Tick() - t0; elapsed + 20 < e; elapsed = clock.Tick() - t0) {
            cancelled();
            clock.Sleep(int32_t(std::max<int64_t>(1, std::min<int64_t>(e - elapsed - 20, 100))));
        }
        // The image time-out counts from here, after the exposure, so a long exposure does not use
        // it up.
        const int64_t p0 = clock.Tick();
        while (!Camera->ImageReady()) {
            cancelled();
            if (double(clock.Tick() - p0) > o.TimeoutS * 1000.0) Fail(Translate("image not ready in time"));
            clock.Sleep(20);
        }
        Camera->DownloadFrame(Frame);
        Frame.FrameNo = FrameNo;
        HasFrame = true;
    } catch (const std::exception& e) {
        Error = e.what();
    }
}

TMultiCamOptions DefaultMultiCamOptions() {
    return TMultiCamOptions();
}

// Reads entries separated by line ends or semicolons, skipping blank ones and those starting with
// #. On failure Specs keeps the entries before the bad one, so callers must look at the result
// first.
bool ParseMultiCamSpecs(const std::string& Text, TMultiCamSpecs& Specs, std::string& Error) {
    Specs.clear();
    Error.clear();
    std::string t = Text;
    std::replace(t.begin(), t.end(), ';', '\n');
    std::istringstream in(t);
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = TrimText(raw);
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            Error = fmt::sprintf(Translate("\"%s\": expected ID=host:port/number"), line);
            return false;
        }
        TMultiCamSpec s;
        s.ID = TrimText(line.substr(0, eq));
        std::string addr = TrimText(line.substr(eq + 1));
        if (!ValidID(s.ID)) {
            Error = fmt::sprintf(
                Translate("\"%s\": the camera ID may contain only letters, digits, - and _ (at most 16)"),
                s.ID);
            return false;
        }
        // The number is cut off first, then the port, and the host is what remains:
        // "main=cam1:11112/2" gives number 2, port 11112, host cam1. A missing part keeps the
        // default of TMultiCamSpec, so "main=cam1" means port 11111 and number 0.
        if (const size_t sl = addr.find('/'); sl != std::string::npos) {
            s.Number = IntOrMinusOne(addr.substr(sl + 1));
            addr.resize(sl);
        }
        if (const size_t co = addr.rfind(':'); co != std::string::npos) {
            s.Port = IntOrMinusOne(addr.substr(co + 1));
            addr.resize(co);
        }
        s.Host = TrimText(addr);
        // Also catches the -1 that IntOrMinusOne returns for text that is no integer.
        if (s.Host.empty() || s.Port < 1 || s.Port > 65535 || s.Number < 0) {
            Error = fmt::sprintf(Translate("\"%s\": invalid address (host:port/number)"), line);
            return false;
        }
        // Within a frame the ID alone keeps the file names of the cameras apart, so a repeated ID
        // would make two cameras write the same file.
        for (const auto& other : Specs)
            if (AsciiSameText(other.ID, s.ID)) {
                Error = fmt::sprintf(Translate("camera ID \"%s\" used twice"), s.ID);
                return false;
            }
        Specs.push_back(s);
    }
    if (Specs.empty()) {
        Error = Translate("no camera given");
        return false;
    }
    return true;
}

// Frame 12 of camera main with prefix multi gives multi_main_0012.fits; numbers above 9999 simply
// get longer.
std::string MultiCamFileName(const std::string& Folder, const std::string& Prefix, const std::string& ID,
                             int32_t FrameNo) {
    std::string f = Folder;
    if (f.empty() || f.back() != '/') f += '/';
    return f + fmt::sprintf("%s_%s_%.4d.fits", Prefix, ID, FrameNo);
}

// FITS fixed format: the keyword fills 8 columns, the value is right-aligned to column 30. The
// resize pads a short card and cuts a long comment, so the length is 80 in either case.
std::string MultiCamPlainCard(const std::string& Keyword, const std::string& Value,
                              const std::string& Comment) {
    std::string c = fmt::sprintf("%-8s= %20s / %s", Keyword, Value, Comment);
    c.resize(80, ' ');
    return c;
}

// Bytes outside printable ASCII become underscores, one per byte, so a two-byte UTF-8 letter gives
// two.
std::string MultiCamStringCard(const std::string& Keyword, const std::string& Value,
                               const std::string& Comment) {
    std::string text;
    for (const unsigned char ch : Value) {
        std::string piece = ch < 32 || ch > 126 ? std::string("_")
                            : ch == '\''        ? std::string("''")
                                                : std::string(1, char(ch));
        // A card has 80 columns, less 10 for keyword and "= " and 2 for the quotes, which leaves
        // 68. A doubled quote is added as one piece, so the cut cannot split it.
        if (text.size() + piece.size() > 68) break;
        text += piece;
    }
    std::string value = "'" + text + "'";
    if (value.size() < 10) value.resize(10, ' ');
    std::string c = fmt::sprintf("%-8s= %-20s", Keyword, value);
    // A comment that does not fit is left out whole. After a short value, which ends at column 30,
    // up to 47 characters fit.
    if (c.size() + 3 + Comment.size() <= 80) c += " / " + Comment;
    c.resize(80, ' ');
    return c;
}

// Each helper returns exactly 80 characters, so the cards need no separators. Keywords must stay
// within 8 characters to keep the columns.
std::string MultiCamCards(const std::string& ID, const std::string& CameraName, int32_t FrameNo,
                          int32_t CameraCount, TDateTime StartUtc, double SpreadMs, double SpreadHiMs) {
    return MultiCamStringCard("CAMID", ID, "camera ID of the synchronized sequence") +
           MultiCamStringCard("CAMNAME", CameraName, "Alpaca camera") +
           MultiCamPlainCard("MCSEQ", std::to_string(FrameNo), "frame of the synchronized sequence") +
           MultiCamPlainCard("MCCOUNT", std::to_string(CameraCount), "cameras of the synchronized sequence") +
           MultiCamStringCard("MCSTART", FormatFitsDateTime(StartUtc), "common start (UTC)") +
           MultiCamPlainCard("MCSPREAD", fmt::sprintf("%.3f", SpreadMs),
                             "[ms] spread of the exposure starts") +
           MultiCamPlainCard("MCSPRDHI", fmt::sprintf("%.3f", SpreadHiMs),
                             "[ms] upper bound: first request .. last ack");
}

// Spread is last start minus first start; the upper bound runs from the first start to the last
// acknowledge. At 1,000,000 counts per second, starts 5000 and 7500 with acknowledges 9000 and
// 8200 give 2.5 ms and 4.0 ms. Without starts or a frequency both are 0.
void MultiCamSpread(const std::vector<int64_t>& StartTicks, const std::vector<int64_t>& AckTicks,
                    int64_t Frequency, double& SpreadMs, double& SpreadHiMs) {
    SpreadMs = SpreadHiMs = 0;
    if (StartTicks.empty() || Frequency <= 0) return;
    const int64_t lo = *std::min_element(StartTicks.begin(), StartTicks.end());
    const int64_t hi = *std::max_element(StartTicks.begin(), StartTicks.end());
    const int64_t ackHi = AckTicks.empty() ? hi : *std::max_element(AckTicks.begin(), AckTicks.end());
    const float spread = float(hi - lo) * 1000.0f / float(Frequency);
    float spreadHi = float(ackHi - lo) * 1000.0f / float(Frequency);
    // Keeps the upper bound from falling below the spread when the acknowledge ticks are older
    // than the last start.
    if (spreadHi < spread) spreadHi = spread;
    SpreadMs = spread;
    SpreadHiMs = spreadHi;
}

// Runs on a saving thread while the worker is idle, so it may use the worker's Frame and Error
// without a lock.
bool SaveMultiCamFrame(TMultiCamWorker& Worker, double SpreadMs, double SpreadHiMs, int32_t CameraCount) {
    if (!Worker.HasFrame) return false;
    const TMultiCamOptions& o = Worker.Run->Options;
    TFitsMeta meta;
    meta.Instrument = Worker.CameraName;
    meta.Object = o.Target;
    meta.ImageType = o.Light ? "Light Frame" : "Dark Frame";
    meta.FocuserTemp = std::numeric_limits<double>::quiet_NaN();
    Worker.Frame.ExtraCards = MultiCamCards(Worker.Spec.ID, Worker.CameraName, Worker.FrameNo, CameraCount,
                                            Worker.StartUtc, SpreadMs, SpreadHiMs);
    Worker.FileName = MultiCamFileName(o.Folder, o.Prefix, Worker.Spec.ID, Worker.FrameNo);
    // Cleared before writing, so a frame is offered to the writer once, even when the write fails.
    Worker.HasFrame = false;
    try {
        WriteFitsFrame(Worker.FileName, Worker.Frame, meta);
    } catch (const std::exception& e) {
        // A full disk or a read-only folder fails this camera's frame; the others are still written.
        Worker.Error = e.what();
        return false;
    }
    return true;
}

// The list is created on first use and never deleted, so program exit does not run destructors on
// workers whose threads may still be inside a camera call.
TParkedList<TMultiCamWorker>& ParkedMultiCamWorkers() {
    static auto* list = new TParkedList<TMultiCamWorker>();
    return *list;
}

namespace {

// Tells every worker to end and frees it; a worker still blocked in its camera after the stop
// wait is parked, so that the run ends within its promise.
void EndWorkers(TMultiCamRun& Run, std::vector<std::unique_ptr<TMultiCamWorker>>& Workers) {
    // The start event wakes an idle worker, which then sees that it is to end.
    for (auto& w : Workers) {
        // Terminate comes before the event: in the other order a woken worker could miss it and
        // begin another exposure.
        w->Terminate();
        w->StartEvent.Set();
    }
    // A second loop, so that all workers wind down at the same time while the first is waited for.
    for (auto& w : Workers) {
        if (w->WaitFinished(*Run.Clock, Run.StopWaitMs)) {
            w.reset();
            continue;
        }
        Run.Log(w->Spec.ID + ": " + DriverStopTimeoutText(Run.StopWaitMs / 1000));
        w->Detach();
        ParkedMultiCamWorkers().Add(std::move(w));
    }
    Workers.clear();
}

// Runs the frames one after another; a frame begins only after the files of the previous one are
// written. The first frame with an error is the last one taken, which also means that a worker
// that did not answer is never released again.
void RunFrames(TMultiCamRun& Run, std::vector<std::unique_ptr<TMultiCamWorker>>& Workers,
               TMultiCamResult& R) {
    const TMultiCamOptions& o = Run.Options;
    TWorkerClock& clock = *Run.Clock;
    const int32_t n = int32_t(Workers.size());
    // Each worker ends a frame within its exposure and image wait plus two request time-outs.
    const double doneLimitMs = (o.ExposureS + o.TimeoutS + 60.0) * 1000.0;
    double sum = 0;
    for (int32_t k = 1; k <= o.Count; ++k) {
        if (Run.Cancel.load()) {
            R.Error = Translate("cancelled");
            break;
        }
        // Taken once per frame, so that MCSTART is the same in the files of all cameras.
        const TDateTime t = NowUTC();
        for (auto& w : Workers) {
            w->FrameNo = k;
            w->StartUtc = t;
            // Clears an old signal that would end the wait below too early. Frame number and time
            // must be set before the release, since the worker reads its number without a lock.
            w->DoneEvent.Reset();
        }
        // Releasing in a loop of its own keeps the preparation of later workers out of the start
        // spread.
        for (auto& w : Workers)
            w->StartEvent.Set();
        bool failed = false;
        std::vector<bool> stuck(Workers.size(), false);
        // One start time for all workers, so several silent cameras cost the limit once, not once
        // each.
        const int64_t t0 = clock.Tick();
        for (size_t i = 0; i < Workers.size(); ++i) {
            TMultiCamWorker& w = *Workers[i];
            const bool done =
                WaitEventUntil(w.DoneEvent, [&] { return double(clock.Tick() - t0) > doneLimitMs; });
            // The Error of a worker that has not answered is not read, because its thread may
            // still write it. The loop goes on after an error so that the other cameras finish and
            // their frames are saved.
            const std::string err = done ? w.Error : Translate("no answer");
            stuck[i] = !done;
            if (err.empty()) continue;
            Run.Log(fmt::sprintf(Translate("%s: frame %d: %s"), w.Spec.ID, k, err));
            if (R.Error.empty()) R.Error = w.Spec.ID + ": " + err;
            failed = true;
        }
        std::vector<int64_t> starts, acks;
        for (size_t i = 0; i < Workers.size(); ++i)
            if (!stuck[i]) {
                starts.push_back(Workers[i]->StartTick);
                acks.push_back(Workers[i]->AckTick);
            }
        double spread = 0, spreadHi = 0;
        MultiCamSpread(starts, acks, Run.CounterFrequency, spread, spreadHi);
        // The files of one frame are written side by side and counted in list order.
        std::vector<std::future<bool>> saves(Workers.size());
        // Remembers errors already logged above; saving can write Error too, and only those new
        // ones are logged below.
        std::vector<bool> hadError(Workers.size());
        for (size_t i = 0; i < Workers.size(); ++i)
            hadError[i] = !stuck[i] && !Workers[i]->Error.empty();
        for (size_t i = 0; i < Workers.size(); ++i)
            if (!stuck[i]) {
                TMultiCamWorker* w = Workers[i].get();
                saves[i] = std::async(std::launch::async,
                                      [=] { return SaveMultiCamFrame(*w, spread, spreadHi, n); });
            }
        for (size_t i = 0; i < Workers.size(); ++i) {
            if (stuck[i]) continue;
            TMultiCamWorker& w = *Workers[i];
            // get waits for the write. Files counts single files, also those of a frame that
            // failed on another camera, while Frames counts complete frames only: with 3 cameras
            // and one failing in frame 4, up to 11 files but 3 frames.
            if (saves[i].get()) {
                ++R.Files;
                continue;
            }
            if (w.Error.empty()) continue;
            if (!hadError[i]) Run.Log(fmt::sprintf(Translate("%s: frame %d: %s"), w.Spec.ID, k, w.Error));
            failed = true;
            if (R.Error.empty()) R.Error = w.Spec.ID + ": " + w.Error;
        }
        if (failed) break;
        ++R.Frames;
        sum += spread;
        R.MaxSpreadMs = std::max(R.MaxSpreadMs, spread);
        R.MaxSpreadHiMs = std::max(R.MaxSpreadHiMs, spreadHi);
        Run.Log(fmt::sprintf(
            TranslatePlural("frame %d / %d: %d camera, start spread %.1f ms (at most %.1f ms)",
                            "frame %d / %d: %d cameras, start spread %.1f ms (at most %.1f ms)", n),
            k, o.Count, n, spread, spreadHi));
    }
    if (R.Frames >= 1) R.MeanSpreadMs = sum / R.Frames;
}

} // namespace

TMultiCamResult RunMultiCamSequence(const std::shared_ptr<TMultiCamRun>& RunPtr) {
    TMultiCamResult R;
    TMultiCamRun& Run = *RunPtr;
    // A reference, because a changed prefix must reach Run.Options, from which the file names are
    // built.
    TMultiCamOptions& o = Run.Options;
    if (Run.Specs.empty()) {
        R.Error = Translate("no camera");
        return R;
    }
    // The negated comparison also refuses an exposure that is not a number.
    if (o.Count < 1 || !(o.ExposureS >= 0)) {
        R.Error = Translate("invalid exposure or count");
        return R;
    }
    {
        std::error_code ec;
        // Its result is not used, as it is false for a folder that already exists; is_directory
        // decides.
        fs::create_directories(o.Folder, ec);
        if (o.Folder.empty() || !fs::is_directory(o.Folder, ec)) {
            R.Error = Translate("cannot create the folder ") + o.Folder;
            return R;
        }
    }
    // One existing file of one camera moves the whole run to a new prefix, so the set stays
    // together. This happens before the workers start and read the options.
    if (AnyFileExists(Run, o.Prefix)) {
        const std::string base = o.Prefix + "_" + LocalStamp();
        std::string p = base;
        // Two runs within one second get "-2", "-3", ... so that neither replaces the other's files.
        for (int i = 2; AnyFileExists(Run, p); ++i)
            p = base + "-" + std::to_string(i);
        o.Prefix = p;
        Run.Log(Translate("files of the prefix exist in the folder - new prefix ") + p);
    }

    std::vector<std::unique_ptr<TMultiCamWorker>> workers;
    TWorkerClock& clock = *Run.Clock;
    // The workers connect side by side, and ConnectWaitMs counts from here for all of them
    // together.
    const int64_t t0 = clock.Tick();
    for (const auto& s : Run.Specs) {
        workers.push_back(std::make_unique<TMultiCamWorker>(RunPtr, s));
        Run.Log(fmt::sprintf(Translate("%s: connecting %s:%d/%d"), s.ID, s.Host, s.Port, s.Number));
    }
    bool ready = true;
    for (auto& w : workers) {
        bool stopped = false;
        const bool got = WaitEventUntil(w->ReadyEvent, [&] {
            stopped = Run.Cancel.load();
            return stopped || clock.Tick() - t0 > Run.ConnectWaitMs;
        });
        if (!got) {
            // A stop by the user is not the camera's fault.
            R.Error = stopped ? Translate("cancelled") : w->Spec.ID + ": " + Translate("no answer");
            ready = false;
            break;
        }
        if (!w->Error.empty()) {
            R.Error = w->Spec.ID + ": " + w->Error;
            ready = false;
            break;
        }
        Run.Log(fmt::sprintf(Translate("%s: %s connected"), w->Spec.ID, w->CameraName));
    }
    if (ready) RunFrames(Run, workers, R);
    // Reached after a failed connection too, so the cameras that did connect are released.
    EndWorkers(Run, workers);
    // A stop requested after the last frame is complete leaves the run Ok.
    R.Ok = R.Error.empty() && R.Frames == o.Count;
    Run.Log(fmt::sprintf(Translate("synchronized sequence: %s, %s, start spread max %.1f ms"),
                         fmt::sprintf(TranslatePlural("%d frame", "%d frames", R.Frames), R.Frames),
                         fmt::sprintf(TranslatePlural("%d file", "%d files", R.Files), R.Files),
                         R.MaxSpreadMs));
    return R;
}
