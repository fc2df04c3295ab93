/*
 * Saves camera frames to disk without holding up the thread that delivers them, and makes the
 * names and texts this needs. Consume copies a frame into a queue bounded by memory, and
 * WriterLoop takes the frames in order and writes them as FITS or SER. A FITS file is written
 * under a temporary name and goes with its frame to FinisherLoop, on a second thread, which names
 * it, counts it and raises the event. Used frame buffers go to a pool for Consume to take again.
 * FLock guards the shared state but is not held while a frame is copied or written. The end
 * follows the same path: queue emptied, writer done, finisher done.
 */
#include "uCaptureSession.h"

#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "uAstroMath.h"
#include "uTranslate.h"

namespace {

// A capture's name reaches other programs (the plate solver, scripts the user runs over the
// folder) and other file systems (a FAT card): only letters, digits, bytes of UTF-8 text, blanks
// and . _ - + , @ are kept, which no shell expands and every file system takes. Quotes, $, `,
// braces, ; & | < > ( ) [ ] * ? ! # ~ % ' and the path delimiters become "_".
bool IsPlain(unsigned char c) {
    if (c >= 128) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c == ' ' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '@';
}

// Trims every byte of code 32 and below at both ends.
std::string TrimBytes(const std::string& S) {
    size_t a = 0, b = S.size();
    // The cast matters: where char is signed, the bytes of UTF-8 text are negative and would be
    // trimmed as if they were blanks.
    while (a < b && static_cast<unsigned char>(S[a]) <= 32)
        ++a;
    while (b > a && static_cast<unsigned char>(S[b - 1]) <= 32)
        --b;
    return S.substr(a, b - a);
}

// Unlike std::tolower this does not depend on the locale and leaves the bytes of UTF-8 text as
// they are.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Replaces every occurrence of Token (ASCII letter case ignored); inserted text is not scanned
// again by this token.
void ReplaceNoCase(std::string& S, const std::string& Token, const std::string& Value) {
    // Token must be in lower case and not empty: S alone is folded for the comparison, and i
    // advances by the token's length. Nothing is copied before the first match, when out takes
    // over the part already passed.
    std::string out;
    size_t i = 0;
    bool any = false;
    while (i < S.size()) {
        bool match = i + Token.size() <= S.size();
        for (size_t k = 0; match && k < Token.size(); ++k)
            match = LowerAscii(S[i + k]) == Token[k];
        if (match) {
            if (!any) out.assign(S, 0, i);
            any = true;
            out += Value;
            i += Token.size();
        } else {
            if (any) out += S[i];
            ++i;
        }
    }
    if (any) S.swap(out);
}

// "0.###": at most three decimals, no trailing zeros, '.' as separator.
std::string FormatUpTo3(double V) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, V, std::chars_format::fixed, 3);
    std::string s(buf, r.ptr);
    // Trims 2.500 to 2.5 and 30.000 to 30. Infinity and NaN are written without a point and pass
    // unchanged.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0')
            s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    // -0.0001 rounds to -0.000, which the trimming leaves as -0.
    if (s == "-0") s = "0";
    return s;
}

std::string FormatFixed1(double V) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, V, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

std::string Two(int v) {
    return fmt::sprintf("%.2d", v);
}

// Writes Text to Name through Name + ".tmp", so a failure leaves no partial file under Name.
void WriteTextFileSafely(const std::string& Name, const std::string& Text) {
    const std::filesystem::path parent = std::filesystem::path(Name).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) throw Exception(fmt::sprintf(Translate("Cannot create file \"%s\". %s"), Name, ec.message()));
    const std::string tmp = Name + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw Exception(
                fmt::sprintf(Translate("Cannot create file \"%s\". %s"), tmp, std::strerror(errno)));
        out.write(Text.data(), std::streamsize(Text.size()));
        out.close();
        // Closing flushes the buffer, so a full disk may show up only here; the one test covers
        // both write and close. errno is saved first because unlink may change it.
        if (!out) {
            const int err = errno;
            ::unlink(tmp.c_str());
            throw Exception(
                fmt::sprintf(Translate("Error writing file \"%s\". %s"), tmp, std::strerror(err)));
        }
    }
    try {
        ReplaceTmpFile(tmp, Name);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

} // namespace

// Works byte by byte, so "M 31/a" becomes "M 31_a". The result is not empty, not "." or ".." and
// holds no path delimiter, so it can be joined to a folder as exactly one level.
std::string SanitizeFileName(const std::string& Text) {
    std::string s = TrimBytes(Text);
    for (char& c : s)
        if (!IsPlain(static_cast<unsigned char>(c))) c = '_';
    if (s.empty() || s == "." || s == "..") return "_";
    return s;
}

// Keeps the first word: "Dark Frame" gives "Dark". An empty type counts as "Light".
std::string FrameTypeWord(const std::string& ImageType) {
    std::string s = TrimText(ImageType);
    const size_t sp = s.find(' ');
    if (sp != std::string::npos) s.resize(sp);
    if (s.empty()) s = "Light";
    return SanitizeFileName(s);
}

// Tokens are replaced one after another, so text put in for one is searched for the later ones.
// Values from the metadata are sanitised first and so carry no braces: a target called "{gain}"
// ends up as "_gain_". Without a Frame the tokens from {exp} to {temp} stay in the text.
std::string ExpandFileTemplate(const std::string& Template, const TCaptureSettings& Settings, TDateTime Time,
                               const TQXFrame* Frame) {
    int y, mo, d, h, mi, se, ms;
    DecodeDateTime(Time, y, mo, d, h, mi, se, ms);
    std::string s = Template;
    ReplaceNoCase(s, "{date}", fmt::sprintf("%.4d-%.2d-%.2d", y, mo, d));
    ReplaceNoCase(s, "{time}", Two(h) + "_" + Two(mi) + "_" + Two(se));
    ReplaceNoCase(s, "{yymmdd}", Two(y % 100) + Two(mo) + Two(d));
    ReplaceNoCase(s, "{hhmm}", Two(h) + Two(mi));
    const TFitsMeta& m = Settings.Meta;
    ReplaceNoCase(s, "{target}", m.Object.empty() ? std::string("Capture") : SanitizeFileName(m.Object));
    ReplaceNoCase(s, "{camera}", SanitizeFileName(m.Instrument));
    ReplaceNoCase(s, "{filter}", m.Filter.empty() ? std::string("NoFilter") : SanitizeFileName(m.Filter));
    ReplaceNoCase(s, "{type}", FrameTypeWord(m.ImageType));
    if (Frame) {
        // From one second up the exposure is given in seconds, below that in milliseconds: 2.5
        // gives "2.5s" and 0.02 gives "20ms".
        const double e = Frame->Exposure;
        ReplaceNoCase(s, "{exp}",
                      e >= 1 ? FormatUpTo3(e) + "s" : FormatUpTo3(std::isnan(e) ? e : e * 1000) + "ms");
        ReplaceNoCase(s, "{gain}", std::to_string(Frame->Gain));
        ReplaceNoCase(s, "{offset}", std::to_string(Frame->Offset));
        ReplaceNoCase(s, "{bin}", std::to_string(Frame->BinX));
        ReplaceNoCase(s, "{temp}",
                      std::isnan(Frame->Temperature) ? std::string("NA")
                                                     : FormatFixed1(Frame->Temperature) + "C");
    }
    return s;
}

// Gives a full path without extension and creates nothing on disk. Delimiters in the subfolder
// template make levels, while those in the file template become "_", so the file name cannot add a
// level.
std::string BuildCaptureBaseName(const TCaptureSettings& Settings, TDateTime Time, const TQXFrame* Frame) {
    // A blank folder would put captures at the root of the file system.
    if (TrimBytes(Settings.Folder).empty()) throw Exception(Translate("Enter a folder for captures."));
    std::string base = Settings.Folder;
    if (base.back() != '/' && base.back() != '\\') base += '/';
    // Stored templates use '\', typed ones may use '/'; both separate levels. A level that is
    // "." or ".." after expansion (a camera or target named so) must not leave the folder.
    const std::string sub = TrimBytes(ExpandFileTemplate(Settings.SubfolderTemplate, Settings, Time, Frame));
    size_t i = 0;
    // Empty parts, from doubled or trailing delimiters, are dropped: "M31\L//" adds "M31/L/".
    // After the last part i lies beyond the end, which stops the loop.
    while (i <= sub.size()) {
        size_t j = sub.find_first_of("/\\", i);
        if (j == std::string::npos) j = sub.size();
        std::string part = sub.substr(i, j - i);
        if (!part.empty()) {
            if (part == "." || part == "..") part = "_";
            base += part;
            base += '/';
        }
        i = j + 1;
    }
    base += SanitizeFileName(ExpandFileTemplate(Settings.FileTemplate, Settings, Time, Frame));
    return base;
}

// lstat does not follow links, so a link whose target is gone counts as taken too. If the lookup
// fails, for instance because the folder does not exist yet, the name counts as free.
bool CaptureNameTaken(const std::string& Name) {
    struct stat st;
    return ::lstat(Name.c_str(), &st) == 0;
}

// Tries "x.fits", then "x_2.fits", "x_3.fits" and so on. The name is not reserved, as no file is
// created here.
std::string UniqueFileName(const std::string& Base, const std::string& Extension) {
    std::string candidate = Base + Extension;
    for (int32_t n = 2; CaptureNameTaken(candidate); ++n)
        candidate = fmt::sprintf("%s_%d%s", Base, n, Extension);
    return candidate;
}

// Needs no session: the file is written on the calling thread, and a failure reaches the caller as
// an exception.
std::string SaveSnapshot(const TQXFrame& Frame, const TCaptureSettings& Settings) {
    const std::string name =
        UniqueFileName(BuildCaptureBaseName(Settings, NowLocal(), &Frame) + "_snapshot", ".fits");
    WriteFitsFrame(name, Frame, Settings.Meta);
    return name;
}

std::string BuildCameraSettingsText(const TCaptureSettings& Settings, TDateTime StartLocal,
                                    const TQXFrame& First) {
    // People read this file: its numbers follow the process's locale, as printf does.
    auto local = [](const char* f, double v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, f, v);
        return std::string(buf);
    };
    int y, mo, d, h, mi, se, ms;
    DecodeDateTime(StartLocal, y, mo, d, h, mi, se, ms);
    const TFitsMeta& m = Settings.Meta;
    std::string t;
    auto line = [&t](const std::string& s) { t += s + "\r\n"; };
    line("[ZorvCapture]");
    line(fmt::sprintf("Start=%.4d-%.2d-%.2d %.2d:%.2d:%.2d (local)", y, mo, d, h, mi, se));
    // Taken from the first frame's own time, whereas Start is the session's start, so the two can
    // differ by more than the time zone.
    line("StartUTC=" + FormatFitsDateTime(First.DateObs));
    line(std::string("Format=") + (Settings.Format == 1 ? "SER" : "FITS"));
    if (Settings.LimitKind == 1 || Settings.LimitKind == 2)
        line("Limit=" + local("%.15g", Settings.LimitValue) + " " +
             (Settings.LimitKind == 1 ? "frames" : "s"));
    else
        line("Limit=no limit");
    line("Target=" + m.Object);
    if (!m.Filter.empty()) line("Filter=" + m.Filter);
    if (m.HasCoords) line("RA=" + FormatFitsRA(m.RA) + "  Dec=" + FormatFitsDec(m.Dec));
    line("");
    line("[Camera]");
    if (!Settings.CameraText.empty()) line(Settings.CameraText);
    line("");
    line("[Settings]");
    line("Exposure=" + local("%.15g", First.Exposure) + " s");
    line("Gain=" + std::to_string(First.Gain));
    line("Offset=" + std::to_string(First.Offset));
    line(fmt::sprintf("Binning=%dx%d", First.BinX, First.BinY));
    line(fmt::sprintf("ROI=%d,%d %dx%d", First.StartX, First.StartY, First.Width, First.Height));
    line("Channels=" + std::to_string(First.Channels));
    line("MaxADU=" + std::to_string(First.MaxADU));
    line("SensorType=" + TQXFrame::SensorTypeName(First.SensorType));
    // NaN stands for a temperature that is not known; the line is then left out.
    if (!std::isnan(First.Temperature)) line(local("Temperature=%.1f C", First.Temperature));
    return t;
}

void TCaptureThread::Execute() {
    Session.WriterLoop();
}

void TCaptureFinishThread::Execute() {
    Session.FinisherLoop();
}

TCaptureSession::TCaptureSession(const TCaptureSettings& Settings, std::shared_ptr<TWorkerClock> Clock,
                                 TDateTime StartLocal)
    : FClock(Clock ? std::move(Clock) : TWorkerClock::Real()), FSettings(Settings) {
    // FCap bounds the bytes in the queue and, separately, those in the pool, so both together may
    // reach twice this size.
    if (FSettings.MemoryMB < 1) FSettings.MemoryMB = 1024;
    FCap = int64_t(FSettings.MemoryMB) * 1048576;
    FStartTime = std::isnan(StartLocal) ? NowLocal() : StartLocal;
    // A frame limit that rounds below one frame (also NaN) asks for nothing at all.
    if (FSettings.LimitKind == 1 && !(FSettings.LimitValue >= 0.5)) FLimitReached = true;
    // The finisher starts first, because the writer waits for it at its end.
    FFinisher = std::make_unique<TCaptureFinishThread>(*this);
    FFinisher->Start();
    FThread = std::make_unique<TCaptureThread>(*this);
    try {
        FThread->Start();
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            // The destructor does not run for an object whose constructor throws, so the finisher
            // already running has to be told to end and waited for here, before the members it
            // uses are destroyed.
            FUnnamedEnd = true;
        }
        FUnnamedWake.Set();
        FFinisher->WaitFor();
        throw;
    }
}

TCaptureSession::~TCaptureSession() {
    // Stop returns when the writer has ended, and the writer has then waited for the finisher, so
    // neither thread still runs when the thread objects go. Accepted frames are written before
    // that unless an error has occurred, so this can take a while.
    Stop();
    FThread.reset();
    FFinisher.reset();
}

// Admits the frame under the lock, copies it without, then queues it under the lock again. False
// means that no further frame is wanted; the frame that fulfils a count limit is kept and still
// returns false. A dropped frame returns true, since there may be room for the next one.
bool TCaptureSession::Consume(TQXFrame& Frame) {
    const int64_t bytes = Frame.ByteSize();
    std::unique_ptr<TQXFrame> f;
    TFitsMeta meta;
    bool keep, limitByThis = false;
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FLimitReached || FStopRequested || !FError.empty()) return false;
        const int64_t now = FClock->Tick();
        // The clock of a time limit starts with the first accepted frame. If that one is dropped
        // for lack of memory, FReceived stays 0 and the next frame sets the start anew.
        if (FReceived == 0) {
            FFirstTick = now;
        } else if (FSettings.LimitKind == 2 && double(now - FFirstTick) / 1000.0 >= FSettings.LimitValue) {
            FLimitReached = true;
            FWake.Set();
            return false;
        }
        if (FQueuedBytes + bytes > FCap && !MemoryFreeFor(bytes)) {
            ++FDropped;
            return true;
        }
        // A buffer from the pool saves an allocation. The pool is reduced by the size the buffer
        // has now, before Assign may change it.
        if (!FPool.empty()) {
            f = std::move(FPool.back());
            FPool.pop_back();
            FPoolBytes -= f->ByteSize();
        }
        // Copied at admission, so a later SetMeta does not touch frames already accepted.
        meta = FSettings.Meta;
        // Booked before the copy is made, so GetStats and the memory checks count the frame
        // already. FInCopy marks the gap in which it is accepted but not yet in the queue.
        FQueuedBytes += bytes;
        ++FReceived;
        ++FInCopy;
        if (FSettings.LimitKind == 1) {
            const double v = FSettings.LimitValue;
            // A double beyond the range of int64_t must not be converted, so such limits become
            // the largest value. Halves go to even: 2.5 means 2 frames. 0.5 rounds to 0 and still
            // lets one frame through, because the count is compared after it was raised.
            const int64_t limit = v >= 9.0e18 ? INT64_MAX : int64_t(std::nearbyint(v));
            if (FReceived >= limit) FLimitReached = limitByThis = true;
        }
        keep = !FLimitReached;
    }
    // The copy runs outside the lock, so that the writer takes its next frame meanwhile; the
    // frame counts as received already, and the writer does not end before it is queued.
    try {
        if (!f) f = std::make_unique<TQXFrame>();
        f->Assign(Frame);
    } catch (...) {
        std::lock_guard<std::mutex> lock(FLock);
        // Takes back the whole admission, as if the frame had not come. The limit is opened again
        // just if this very frame had closed it, and a buffer obtained so far goes to the pool.
        FQueuedBytes -= bytes;
        --FReceived;
        --FInCopy;
        if (limitByThis) FLimitReached = false;
        if (f) {
            FPoolBytes += f->ByteSize();
            FPool.push_back(std::move(f));
        }
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(FLock);
        FQueue.push_back(std::move(f));
        FQueueMeta.push_back(std::move(meta));
        --FInCopy;
    }
    // Set after the lock is released, so the woken writer does not at once have to wait for it.
    FWake.Set();
    return keep;
}

void TCaptureSession::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopRequested = true;
    }
    FWake.Set();
}

// Must not be called from the file event: that runs on the finisher thread, the writer waits for
// the finisher and this waits for the writer, so none of them would go on.
void TCaptureSession::Stop() {
    RequestStop();
    if (FThread) FThread->WaitFor();
}

void TCaptureSession::SetMeta(const TFitsMeta& Meta) {
    std::lock_guard<std::mutex> lock(FLock);
    FSettings.Meta = Meta;
}

// Holds for the files the writer begins after this call, and for FITS alone. The event is raised
// on the finisher thread.
void TCaptureSession::SetOnFileWritten(TCaptureFileEvent Event) {
    std::lock_guard<std::mutex> lock(FLock);
    FOnFileWritten = std::move(Event);
}

void TCaptureSession::GetStats(TCaptureStats& Stats) {
    std::lock_guard<std::mutex> lock(FLock);
    Stats.Received = FReceived;
    Stats.Written = FWritten;
    Stats.Dropped = FDropped;
    // Entries before FQueueHead are already taken and do not count. Files waiting for their name,
    // and the one being named, do.
    Stats.Queued = int64_t(FQueue.size() - FQueueHead + FUnnamed.size()) + (FCompleting ? 1 : 0);
    Stats.BytesWritten = FBytesWritten;
    // Counted from the first frame. Once the writer has finished, FEndTick takes the place of the
    // clock, so the time stands still.
    if (FReceived == 0)
        Stats.ElapsedSec = 0;
    else if (FWriterFinished)
        Stats.ElapsedSec = double(FEndTick - FFirstTick) / 1000.0;
    else
        Stats.ElapsedSec = double(FClock->Tick() - FFirstTick) / 1000.0;
    auto clamp01 = [](double v) { return v < 0 ? 0.0 : (v > 1 ? 1.0 : v); };
    // A count limit is measured by the frames written, so progress lags behind reception while the
    // queue empties. The lower bounds keep the divisor above 0; -1 means there is no limit to
    // measure by.
    if (FSettings.LimitKind == 1)
        Stats.Progress = clamp01(double(FWritten) / std::max(FSettings.LimitValue, 1.0));
    else if (FSettings.LimitKind == 2)
        Stats.Progress = clamp01(Stats.ElapsedSec / std::max(FSettings.LimitValue, 0.001));
    else
        Stats.Progress = -1;
    Stats.LastFile = FLastFile;
    Stats.Error = FError;
    Stats.Finished = FWriterFinished;
}

void TCaptureSession::CloseSer() {
    if (!FSer) return;
    // FSer is emptied before Finish runs, so if Finish throws, the same file is not finished a
    // second time.
    std::unique_ptr<TSerWriter> w = std::move(FSer);
    w->Finish();
}

// Looks for the end only when the queue is empty, so a stop or a limit loses no accepted frame.
// After an error the rest of the queue is still taken, but released unwritten, which gives its
// memory back.
void TCaptureSession::WriterLoop() {
    for (;;) {
        std::unique_ptr<TQXFrame> frame;
        TFitsMeta meta;
        bool end = false;
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FQueueHead < FQueue.size()) {
                frame = std::move(FQueue[FQueueHead]);
                meta = std::move(FQueueMeta[FQueueHead]);
                // Taken entries stay as empty slots in front of FQueueHead and are cut off in
                // bulk, which spares moving the rest for each frame. 64 taken out of 128 start the
                // cut, 64 out of 200 do not.
                ++FQueueHead;
                if (FQueueHead == FQueue.size()) {
                    FQueue.clear();
                    FQueueMeta.clear();
                    FQueueHead = 0;
                } else if (FQueueHead >= 64 && FQueueHead * 2 >= FQueue.size()) {
                    FQueue.erase(FQueue.begin(), FQueue.begin() + std::ptrdiff_t(FQueueHead));
                    FQueueMeta.erase(FQueueMeta.begin(), FQueueMeta.begin() + std::ptrdiff_t(FQueueHead));
                    FQueueHead = 0;
                }
            } else {
                // Without the test of FInCopy the writer could end while Consume is still copying
                // an accepted frame, which would then stay unwritten.
                end = (FStopRequested || FLimitReached || !FError.empty()) && FInCopy == 0;
            }
        }
        if (!frame) {
            if (end) break;
            FClock->WaitEvent(FWake, 100, false);
            continue;
        }
        bool failed;
        {
            std::lock_guard<std::mutex> lock(FLock);
            // Asked again for each frame, because the finisher can report an error too.
            failed = !FError.empty();
        }
        if (!failed) {
            try {
                WriteOne(frame, meta);
            } catch (const std::exception& e) {
                SetError(e.what());
            } catch (...) {
                SetError(Translate("unknown failure"));
            }
        }
        if (frame) Release(std::move(frame)); // a FITS frame went on with its file
    }
    try {
        CloseSer();
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(FLock);
        if (FError.empty()) FError = Translate("Closing SER: ") + e.what();
    }
    // The session has finished once every file handed on has its name.
    {
        std::lock_guard<std::mutex> lock(FLock);
        // No WriteOne can follow any more, so the list of unnamed files will not grow, and
        // FinisherLoop empties it before it heeds this flag.
        FUnnamedEnd = true;
    }
    FUnnamedWake.Set();
    FFinisher->WaitFor();
    // Taken only after the wait, because the finisher needs this lock to complete its files.
    std::lock_guard<std::mutex> lock(FLock);
    FWriterFinished = true;
    FEndTick = FClock->Tick();
}

void TCaptureSession::SetError(const std::string& Text) {
    std::lock_guard<std::mutex> lock(FLock);
    // The first text stays; later failures do not replace it. FLimitReached makes Consume refuse
    // further frames.
    if (FError.empty()) FError = Text;
    FLimitReached = true;
}

// Takes the frame out of the queue's account and keeps its buffer in the pool if there is room
// under FCap. The frame must still have the size it was queued with, as that is what Consume
// booked.
void TCaptureSession::Release(std::unique_ptr<TQXFrame> Frame) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FQueuedBytes -= Frame->ByteSize();
        if (FPoolBytes + Frame->ByteSize() <= FCap) {
            FPoolBytes += Frame->ByteSize();
            FPool.push_back(std::move(Frame));
        }
    }
    Frame.reset(); // outside the lock: the camera's Consume does not wait for the free
}

// The caller holds FLock. It is asked when the queue would pass FCap and allows growth as long as
// kMemoryReserve would remain available.
bool TCaptureSession::MemoryFreeFor(int64_t Bytes) {
    // MemAvailable is read again whenever the queue has changed by 64 MiB since the last time
    // and estimated in between, so a queue beyond its fixed share costs no file read per frame.
    constexpr int64_t kReadEvery = int64_t(64) << 20;
    if (!FMemoryRead || std::llabs(FQueuedBytes - FQueuedAtRead) >= kReadEvery) {
        FAvailAtRead = FAvailable ? FAvailable() : -1;
        FQueuedAtRead = FQueuedBytes;
        FMemoryRead = true;
    }
    // No probe, or one that failed: FCap alone then decides.
    if (FAvailAtRead < 0) return false;
    // What the queue has gained since the reading is taken off. 4 GiB read at a queue of 1 GiB
    // count as 4 GiB less 40 MiB once the queue has grown by 40 MiB; a shrinking queue raises the
    // estimate.
    return FAvailAtRead - (FQueuedBytes - FQueuedAtRead) - Bytes >= kMemoryReserve;
}

// The probe is called with FLock held, so it must not call back into the session. Clearing
// FMemoryRead makes the next check ask the new probe.
void TCaptureSession::SetMemoryProbe(std::function<int64_t()> Available) {
    std::lock_guard<std::mutex> lock(FLock);
    FAvailable = std::move(Available);
    FMemoryRead = false;
}

// Each line holds a name, a number and mostly a unit; getline takes what follows the number. The
// value is in KiB: 2048 gives 2097152 bytes. -1 means that the file could not be read or lacks the
// entry.
int64_t AvailableMemoryBytes() {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    int64_t kib = 0;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kib * 1024;
    }
    return -1;
}

void TCaptureSession::FinisherLoop() {
    for (;;) {
        TUnnamedFits item;
        bool have = false, end = false;
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (!FUnnamed.empty()) {
                item = std::move(FUnnamed.front());
                FUnnamed.erase(FUnnamed.begin());
                // Set in the same locked step that takes the file off the list, so GetStats and
                // WriteOne do not miss it in between.
                FCompleting = have = true;
            } else {
                end = FUnnamedEnd;
            }
        }
        if (!have) {
            if (end) return;
            FUnnamedWake.WaitFor(100);
            continue;
        }
        // The data reaches the disk before the file gets its name (ReplaceTmpFile syncs it, renames
        // it and syncs the folder); its write-back began when the writer closed it.
        bool named = false;
        try {
            ReplaceTmpFile(item.Tmp, item.File);
            // Tells failures before and after the renaming apart. An exception from the event
            // still ends the session through SetError, but the file is complete by then and stays.
            named = true;
            {
                std::lock_guard<std::mutex> lock(FLock);
                ++FWritten;
                FBytesWritten += item.Frame->ByteSize();
                FLastFile = item.File;
            }
            // Called without FLock, so the event may use GetStats or SetMeta; the counts already
            // include this file.
            if (item.OnWritten) item.OnWritten(item.File, *item.Frame, item.Meta);
        } catch (const std::exception& e) {
            if (!named) ::unlink(item.Tmp.c_str());
            SetError(e.what());
        } catch (...) {
            if (!named) ::unlink(item.Tmp.c_str());
            SetError(Translate("unknown failure"));
        }
        {
            std::lock_guard<std::mutex> lock(FLock);
            FCompleting = false;
        }
        // Only now, because the event was given a reference to the frame. The signal after it
        // wakes a writer waiting for a place in the list.
        Release(std::move(item.Frame));
        FUnnamedRoom.Set();
    }
}

// On return FramePtr tells who owns the frame: it is empty if a FITS file took the frame along,
// otherwise WriterLoop has to release it.
void TCaptureSession::WriteOne(std::unique_ptr<TQXFrame>& FramePtr, const TFitsMeta& Meta) {
    TQXFrame& Frame = *FramePtr;
    TCaptureFileEvent onWritten;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // A copy made under the lock, so that the file work below can go on without it.
        FWriterSettings = FSettings;
        if (FWriterSettings.Format == 0) onWritten = FOnFileWritten;
    }
    // Names and the settings file follow the metadata the frame was queued with, so they do
    // not depend on how far the writer lags behind a SetMeta.
    FWriterSettings.Meta = Meta;
    // The base is built from the first frame written, since tokens such as {exp} need one, and
    // then stays for the whole session. If "x" is in use, "x_2" is tried next, then "x_3".
    if (FBaseName.empty()) {
        // The session replaces no file: its base is free for the settings file and for the first
        // file of either format.
        const std::string base = BuildCaptureBaseName(FWriterSettings, FStartTime, &Frame);
        std::string candidate = base;
        for (int32_t n = 2;
             CaptureNameTaken(candidate + ".CameraSettings.txt") ||
             CaptureNameTaken(candidate + "_00001.fits") || CaptureNameTaken(candidate + ".ser");
             ++n)
            candidate = base + "_" + std::to_string(n);
        FBaseName = candidate;
    }
    // FNumbered goes up only after a frame was written, so numbers start at 1 and have no gaps
    // from dropped frames; the FITS file name carries the same number.
    Frame.FrameNo = FNumbered + 1;
    // The settings text is made from the first frame before the frame may go on.
    const std::string settingsText =
        FSettingsWritten ? std::string() : BuildCameraSettingsText(FWriterSettings, FStartTime, Frame);
    std::string file;
    if (FWriterSettings.Format == 0) {
        const std::string stem = FBaseName + fmt::sprintf("_%.5d", FNumbered + 1);
        file = stem + ".fits";
        if (CaptureNameTaken(file)) file = UniqueFileName(stem, ".fits");
        // Returns the temporary name under which the data now lies; file is the name FinisherLoop
        // will give it.
        std::string tmp = WriteFitsFrameData(file, Frame, Meta);
        ++FNumbered;
        // At most kMaxUnnamed files wait for their name; the second stage counts them written
        // and tells the event.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(FLock);
                // If naming is slower than writing, the writer waits here and the frames gather in
                // the queue, where Consume applies its memory limit. The lock is released for each
                // wait, as the finisher needs it to make room.
                if (FUnnamed.size() + (FCompleting ? 1 : 0) < kMaxUnnamed) {
                    // From here on the finisher owns the frame and may free it at once, so the
                    // reference Frame must not be used after this; the test of FramePtr at the end
                    // sees to that.
                    FUnnamed.push_back({std::move(tmp), file, std::move(FramePtr), Meta, std::move(onWritten)});
                    break;
                }
            }
            FUnnamedRoom.WaitFor(100);
        }
        FUnnamedWake.Set();
    } else {
        // A frame that the open file does not accept starts a new one: the first is "x.ser", the
        // next "x_part2.ser". The old file is closed before that.
        if (!FSer || !FSer->Accepts(Frame)) {
            CloseSer();
            ++FSerPart;
            const std::string name =
                FSerPart == 1 ? UniqueFileName(FBaseName, ".ser")
                              : UniqueFileName(FBaseName + "_part" + std::to_string(FSerPart), ".ser");
            FSer = std::make_unique<TSerWriter>(name, Frame, Meta.Observer, Meta.Instrument, Meta.Telescope);
        }
        FSer->AddFrame(Frame);
        ++FNumbered;
        file = FSer->FileName();
    }
    // Runs after the first frame was written, and once. A failure is raised to WriterLoop and ends
    // the session with an error.
    if (!FSettingsWritten) {
        WriteTextFileSafely(FBaseName + ".CameraSettings.txt", settingsText);
        FSettingsWritten = true;
    }
    // Still set for SER, where the frame counts as written at once; FITS frames are counted by
    // FinisherLoop when they have their name.
    if (FramePtr) {
        std::lock_guard<std::mutex> lock(FLock);
        ++FWritten;
        FBytesWritten += Frame.ByteSize();
        FLastFile = file;
    }
}
