/*
 * Talks to PHD2 over TCP in JSON lines: requests are written by the calling thread, while a reader
 * thread takes in events and replies. Connect starts the reader, whose ReadLoop passes the bytes
 * through the line splitter to HandleLine, which updates status, guide samples and log. A reply is
 * matched to its method by the id that Request keeps in FPending. FStatusLock guards the status,
 * samples, log and pending list; FWriteLock guards changes of the socket and keeps written lines
 * from mixing. Callers get copies through GetStatus and GetSamples, and take the log with TakeLog.
 */
#include "uPhd2Client.h"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "uTcpConnect.h"
#include "uTranslate.h"

using nlohmann::json;

namespace {

// Members read with a default when missing or of another kind.
std::string TextOf(const json& J, const char* Key) {
    auto it = J.find(Key);
    return it != J.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number written with a fraction, such as 7.0, is a float to the parser and gives Default.
int64_t IntOf(const json& J, const char* Key, int64_t Default) {
    auto it = J.find(Key);
    if (it == J.end()) return Default;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        return u > uint64_t(INT64_MAX) ? Default : int64_t(u);
    }
    return Default;
}

double NumOf(const json& J, const char* Key, double Default) {
    auto it = J.find(Key);
    return it != J.end() && it->is_number() ? it->get<double>() : Default;
}

} // namespace

// Joins the thread here, while the members that Execute uses still exist.
TPhd2Reader::~TPhd2Reader() {
    Terminate();
    WaitFor();
}

void TPhd2Reader::Execute() {
    Client.ReadLoop(*this);
}

TPhd2Client::TPhd2Client() = default;

TPhd2Client::~TPhd2Client() {
    Disconnect();
}

// ---------------------------------------------------------------------------------------------
// Wire

std::string TPhd2Client::FormatNumber(double Value) {
    char buf[64];
    // to_chars writes a decimal point whatever the locale: 1.5 becomes 1.500. A value too long for
    // the buffer, such as 1e70, is refused. NaN and infinity would come out as words, which is why
    // Guide and Dither call CheckFinite first.
    auto r = std::to_chars(buf, buf + sizeof(buf), Value, std::chars_format::fixed, 3);
    if (r.ec != std::errc()) throw EPhd2Error(Translate("PHD2: a number of the request is out of range"));
    return std::string(buf, r.ptr);
}

std::string TPhd2Client::SettleParams(double Pixels, double Time, double Timeout) {
    return "{\"pixels\":" + FormatNumber(Pixels) + ",\"time\":" + FormatNumber(Time) +
           ",\"timeout\":" + FormatNumber(Timeout) + "}";
}

std::string TPhd2Client::RequestLine(const std::string& Method, const std::string& Params, int32_t Id) {
    // Method names are our own constants; they are written as they stand inside the quotes.
    std::string s = "{\"method\":\"" + Method + "\"";
    // Params is inserted as it stands and must already be valid JSON; when empty, the member is
    // left out. The line end is added by Request.
    if (!Params.empty()) s += ",\"params\":" + Params;
    s += ",\"id\":" + std::to_string(Id) + "}";
    return s;
}

// ---------------------------------------------------------------------------------------------
// Connection

void TPhd2Client::Connect(const std::string& Host, uint16_t Port, int32_t ConnectTimeoutMs) {
    Disconnect();
    int fd = -1;
    try {
        fd = ConnectTcp(Host, Port, ConnectTimeoutMs);
    } catch (const std::exception& e) {
        throw EPhd2Error(
            fmt::sprintf(Translate("PHD2 %s:%d not available (is it running with the server enabled?) – %s"),
                         Host, int(Port), e.what()));
    }
    // The 200 ms limits make recv and send return regularly, so the reader can notice Terminate
    // and the poll time, and a writer its deadline.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int one = 1; // requests are whole lines; no reason to hold one back for the next
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
        std::lock_guard<std::mutex> w(FWriteLock);
        FSocket = fd;
        FTorn = false;
    }
    // Disconnect has set this flag; left set, it would make a write give up at the first send that
    // fails.
    FClosing = false;
    {
        // Connected has to be true before Poll, since Request refuses otherwise. FLog is not
        // cleared, so lines not yet taken survive a reconnect.
        std::lock_guard<std::mutex> g(FStatusLock);
        FStatus = TPhd2Status();
        FStatus.Connected = true;
        FSamples.clear();
        FPending.clear();
        FStarLostReported = false;
    }
    // A half line of the previous connection must not be joined to the first one of this
    // connection. No reader is running yet.
    FSplitter.Clear();
    FReader = std::make_unique<TPhd2Reader>(*this);
    try {
        FReader->Start();
    } catch (const std::exception& e) {
        FReader.reset();
        Disconnect();
        throw EPhd2Error(
            fmt::sprintf(Translate("PHD2 %s:%d not available (is it running with the server enabled?) – %s"),
                         Host, int(Port), e.what()));
    }
    Poll();
}

void TPhd2Client::Disconnect() {
    // The order matters. FClosing lets a stalled writer leave its loop and release FWriteLock,
    // which the shutdown needs; the shutdown wakes recv; only after the join is the descriptor
    // closed, so the reader cannot read from a reused number. Called on the reader thread, this
    // would wait for itself.
    FClosing = true;
    if (FReader) {
        FReader->Terminate();
        {
            std::lock_guard<std::mutex> w(FWriteLock);
            if (FSocket >= 0) ::shutdown(FSocket, SHUT_RDWR); // wakes the reader at once
        }
        FReader->WaitFor();
        FReader.reset();
    }
    {
        std::lock_guard<std::mutex> w(FWriteLock);
        if (FSocket >= 0) ::close(FSocket);
        FSocket = -1;
        FTorn = false;
    }
    std::lock_guard<std::mutex> g(FStatusLock);
    FStatus.Connected = false;
    FStatus.Settling = false;
}

// ---------------------------------------------------------------------------------------------
// Requests

void TPhd2Client::ForgetPending(int32_t Id) {
    std::lock_guard<std::mutex> g(FStatusLock);
    for (auto it = FPending.begin(); it != FPending.end(); ++it)
        if (it->first == Id) {
            FPending.erase(it);
            return;
        }
}

int32_t TPhd2Client::Request(const std::string& Method, const std::string& Params) {
    int32_t id;
    {
        std::lock_guard<std::mutex> g(FStatusLock);
        if (!FStatus.Connected) throw EPhd2Error(Translate("PHD2 is not connected"));
        id = ++FLastId;
        // Entered before sending, because the reply can reach the reader thread before send
        // returns here.
        FPending.emplace_back(id, Method);
        // Requests that are never answered would pile up, so the oldest are dropped; a reply to a
        // dropped one no longer finds its method.
        while (FPending.size() > kMaxPending)
            FPending.pop_front();
    }
    std::string line = RequestLine(Method, Params, id) + "\r\n";
    bool written = false;
    {
        std::lock_guard<std::mutex> w(FWriteLock);
        if (FSocket >= 0) {
            // A line cut by an earlier failed write is ended first, so that PHD2 loses only it.
            const size_t prefix = FTorn ? 2 : 0;
            if (FTorn) line.insert(0, "\r\n");
            const int64_t start = TickCount64();
            size_t pos = 0;
            // send may take only part of the line. The time limit is for the whole line, but it is
            // looked at only after a send that failed.
            while (pos < line.size()) {
                const ssize_t n = ::send(FSocket, line.data() + pos, line.size() - pos, MSG_NOSIGNAL);
                if (n >= 1) {
                    pos += size_t(n);
                    continue;
                }
                if (FClosing || TickCount64() - start > kWriteTimeoutMs) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // With the 2-byte prefix in front, a failed write that got to 0 or 1 leaves FTorn set,
            // exactly 2 clears it, and 3 or more sets it for the new line.
            written = pos == line.size();
            if (written)
                FTorn = false;
            else if (pos > prefix)
                FTorn = true; // the new line is cut
            else if (pos == prefix)
                FTorn = false; // the old line got its end, the new one never started
        } else {
            // This takes FStatusLock while FWriteLock is held, so code holding FStatusLock must
            // not take FWriteLock.
            ForgetPending(id);
            return id;
        }
    }
    if (!written) {
        ForgetPending(id);
        throw EPhd2Error(Translate("PHD2: write failed"));
    }
    return id;
}

void TPhd2Client::Poll() {
    // The answers come later, on the reader thread; HandleLine recognises them by these method
    // names.
    Request("get_connected");
    Request("get_pixel_scale");
}

void TPhd2Client::SettleFailed(const std::string& Text) {
    std::lock_guard<std::mutex> g(FStatusLock);
    FStatus.Settling = false;
    FStatus.SettleOk = false;
    FStatus.SettleError = Text;
}

namespace {
// JSON has no form for NaN or infinity, so such a value must be stopped before the request is
// built.
void CheckFinite(std::initializer_list<double> Values) {
    for (double v : Values)
        if (!std::isfinite(v))
            throw EPhd2Error(Translate("PHD2: request refused – a settle or dither value is not a number"));
}
} // namespace

void TPhd2Client::Guide(double SettlePixels, double SettleTime, double SettleTimeout, bool Recalibrate) {
    {
        // Set before the request goes out: a SettleDone arriving early would otherwise be
        // overwritten, and a caller polling the status could take the previous SettleOk for this
        // one.
        std::lock_guard<std::mutex> g(FStatusLock);
        FStatus.Settling = true;
        FStatus.SettleOk = false;
        FStatus.SettleError.clear();
    }
    try {
        CheckFinite({SettlePixels, SettleTime, SettleTimeout});
        Request("guide", "{\"settle\":" + SettleParams(SettlePixels, SettleTime, SettleTimeout) +
                             ",\"recalibrate\":" + (Recalibrate ? "true" : "false") + "}");
    } catch (const std::exception& e) {
        SettleFailed(e.what());
        throw;
    }
}

void TPhd2Client::Dither(double Amount, double SettlePixels, double SettleTime, double SettleTimeout,
                         bool RaOnly) {
    {
        std::lock_guard<std::mutex> g(FStatusLock);
        FStatus.Settling = true;
        FStatus.SettleOk = false;
        FStatus.SettleError.clear();
    }
    // A refused value or a failed write brings no SettleDone; without the catch, Settling would
    // stay true with no reply to end it.
    try {
        CheckFinite({Amount, SettlePixels, SettleTime, SettleTimeout});
        Request("dither", "{\"amount\":" + FormatNumber(Amount) +
                              ",\"raOnly\":" + (RaOnly ? "true" : "false") +
                              ",\"settle\":" + SettleParams(SettlePixels, SettleTime, SettleTimeout) + "}");
    } catch (const std::exception& e) {
        SettleFailed(e.what());
        throw;
    }
}

void TPhd2Client::StopCapture() {
    {
        // The state changes at once, without waiting for PHD2; its later events may set it again.
        std::lock_guard<std::mutex> g(FStatusLock);
        FStatus.AppState = "Stopped";
        FStatus.Settling = false;
    }
    Request("stop_capture");
}

void TPhd2Client::SetEquipmentConnected(bool Value) {
    Request("set_connected", Value ? "[true]" : "[false]");
    // EquipmentConnected changes only with a get_connected reply, so the new state is asked for
    // right away.
    Request("get_connected");
}

// ---------------------------------------------------------------------------------------------
// Snapshot and log

void TPhd2Client::GetStatus(TPhd2Status& Status) const {
    std::lock_guard<std::mutex> g(FStatusLock);
    Status = FStatus;
}

void TPhd2Client::GetSamples(TPhd2Samples& Samples, int32_t MaxCount) const {
    std::lock_guard<std::mutex> g(FStatusLock);
    // The newest n samples are copied, oldest first. A negative MaxCount counts as 0, and one
    // beyond the stock gives all of it.
    const size_t n = std::min(size_t(std::max(0, MaxCount)), FSamples.size());
    Samples.assign(FSamples.end() - ptrdiff_t(n), FSamples.end());
}

void TPhd2Client::TakeLog(std::vector<std::string>& Dest) {
    std::lock_guard<std::mutex> g(FStatusLock);
    // Lines are appended to what Dest holds and moved out of FLog, so each is delivered once.
    for (auto& l : FLog)
        Dest.push_back(std::move(l));
    FLog.clear();
}

// The caller holds FStatusLock. Log takes it itself, so calling Log in such a place would lock the
// same mutex twice.
void TPhd2Client::LogLocked(const std::string& Text) {
    FLog.push_back("PHD2: " + Text);
}

void TPhd2Client::Log(const std::string& Text) {
    std::lock_guard<std::mutex> g(FStatusLock);
    LogLocked(Text);
}

void TPhd2Client::SetAppState(const char* State) {
    std::lock_guard<std::mutex> g(FStatusLock);
    FStatus.AppState = State;
}

// A parser's message may quote the bytes it choked on: keep the log valid UTF-8 and short.
std::string TPhd2Client::MessageErrorText(const std::string& What) {
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < What.size() && chars < 200;) {
        const auto c = static_cast<unsigned char>(What[i]);
        // The lead byte tells the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A stray
        // continuation byte such as 0x80 gives 0 and counts as bad.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= What.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(What[i + k]) & 0xC0) == 0x80;
        if (ok && c >= 0x20 && c != 0x7F) {
            out.append(What, i, len);
            i += len;
        } else if (ok && c < 0x80) {
            out += ' ';
            ++i;
        } else {
            // Only one byte is skipped, so the next gets its own chance: 0xE2 followed by "A"
            // becomes "?A".
            out += '?';
            ++i;
        }
        ++chars;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

void TPhd2Client::FeedBytes(const char* Data, size_t Count) {
    // One read may bring part of a line or several lines. Exceptions are caught per line, so a
    // malformed message costs only itself and neither the lines after it nor the reader.
    FSplitter.Append(
        Data, Count,
        [this](const char* p, size_t n) {
            try {
                HandleLine(p, n);
            } catch (const std::exception& e) {
                Log(Translate("message error: ") + MessageErrorText(e.what()));
            }
        },
        [this] {
            Log(fmt::sprintf(Translate("message error: line longer than %d bytes – skipped"),
                             int(TPhd2LineSplitter::kMaxLine)));
        });
}

void TPhd2Client::AddSampleLocked(double Ra, double Dec) {
    FSamples.push_back({Ra, Dec});
    while (FSamples.size() > kMaxSamples)
        FSamples.pop_front();
    // The caller holds FStatusLock. The values cover the last kRmsSamples entries; with fewer than
    // 5 they are NaN, meaning no figure yet.
    const size_t n = std::min(FSamples.size(), kRmsSamples);
    if (n < 5) {
        FStatus.RmsRa = FStatus.RmsDec = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    double sr = 0, sr2 = 0, sd = 0, sd2 = 0;
    for (size_t i = FSamples.size() - n; i < FSamples.size(); ++i) {
        sr += FSamples[i].Ra;
        sr2 += FSamples[i].Ra * FSamples[i].Ra;
        sd += FSamples[i].Dec;
        sd2 += FSamples[i].Dec * FSamples[i].Dec;
    }
    const double dn = double(n);
    // Mean of the squares minus square of the mean, so this is the spread about the average and a
    // constant offset gives 0. Samples 1, 3, 1, 3, 1, 3 give 5 - 4 = 1. Rounding can bring the
    // difference just below 0, where the root would be NaN.
    const double vr = std::max(0.0, sr2 / dn - (sr / dn) * (sr / dn));
    const double vd = std::max(0.0, sd2 / dn - (sd / dn) * (sd / dn));
    FStatus.RmsRa = double(float(std::sqrt(vr)));
    FStatus.RmsDec = double(float(std::sqrt(vd)));
}

void TPhd2Client::HandleLine(const char* Text, size_t Length) {
    // Throws on malformed text; FeedBytes catches and logs it.
    const json j = json::parse(Text, Text + Length);
    if (!j.is_object()) return;
    if (LineParsedHook) LineParsedHook();
    // The Event member tells a notification from a reply. Events not listed here are ignored, and
    // none goes on to the id lookup below.
    if (auto ev = j.find("Event"); ev != j.end()) {
        const std::string e = ev->is_string() ? ev->get<std::string>() : std::string();
        if (e == "GuideStep") {
            const double ra = NumOf(j, "RADistanceRaw", 0), dec = NumOf(j, "DECDistanceRaw", 0);
            {
                std::lock_guard<std::mutex> g(FStatusLock);
                FStatus.AppState = "Guiding";
                // Steps during settling are left out, so the deliberate shift of a dither does not
                // inflate the RMS.
                if (!FStatus.Settling) AddSampleLocked(ra, dec);
            }
            // Guiding works again, so the next loss of the star is logged anew.
            FStarLostReported = false;
        } else if (e == "Version") {
            const std::string v = TextOf(j, "PHDVersion"), sub = TextOf(j, "PHDSubver");
            std::lock_guard<std::mutex> g(FStatusLock);
            FStatus.Version = v + sub;
            LogLocked(Translate("version ") + v);
        } else if (e == "AppState") {
            const std::string s = TextOf(j, "State");
            std::lock_guard<std::mutex> g(FStatusLock);
            FStatus.AppState = s;
        } else if (e == "StartGuiding" || e == "Resumed") {
            SetAppState("Guiding");
        } else if (e == "GuidingStopped" || e == "LoopingExposuresStopped") {
            SetAppState("Stopped");
        } else if (e == "Paused") {
            SetAppState("Paused");
        } else if (e == "StartCalibration") {
            std::lock_guard<std::mutex> g(FStatusLock);
            FStatus.AppState = "Calibrating";
            LogLocked(Translate("calibration"));
        } else if (e == "CalibrationComplete") {
            Log(Translate("calibration done"));
        } else if (e == "CalibrationFailed") {
            Log(Translate("calibration failed: ") + MessageErrorText(TextOf(j, "Reason")));
        } else if (e == "LoopingExposures") {
            SetAppState("Looping");
        } else if (e == "StarLost") {
            const std::string status = MessageErrorText(TextOf(j, "Status"));
            std::lock_guard<std::mutex> g(FStatusLock);
            FStatus.AppState = "LostLock";
            // Every event is counted, but only the first after a guide step is logged; a long loss
            // would otherwise fill the log.
            ++FStatus.StarLostCount;
            if (!FStarLostReported) LogLocked(Translate("star lost: ") + status);
            FStarLostReported = true;
        } else if (e == "SettleDone") {
            // PHD2 may write the status as 0.0: any number equal to 0 is success.
            const bool ok = NumOf(j, "Status", 1) == 0;
            const std::string err = TextOf(j, "Error");
            std::lock_guard<std::mutex> g(FStatusLock);
            FStatus.Settling = false;
            FStatus.SettleOk = ok;
            FStatus.SettleError = err;
        } else if (e == "Alert") {
            // Texts of the peer go to the log cleaned as the parser's messages are (no NUL, ESC or
            // other control characters, valid UTF-8, bounded).
            Log(MessageErrorText(TextOf(j, "Type")) + ": " + MessageErrorText(TextOf(j, "Msg")));
        }
        return;
    }
    if (!j.contains("id")) return;
    const int64_t id = IntOf(j, "id", -1);
    // Stays empty when the id is not pending. A result is then ignored, and an error is logged
    // without a method name.
    std::string method;
    {
        std::lock_guard<std::mutex> g(FStatusLock);
        for (auto it = FPending.begin(); it != FPending.end(); ++it)
            if (it->first == id) {
                method = std::move(it->second);
                FPending.erase(it);
                break;
            }
    }
    if (auto err = j.find("error"); err != j.end()) {
        std::string message = "error";
        if (err->is_object()) {
            if (auto m = err->find("message"); m != err->end() && m->is_string())
                message = m->get<std::string>();
        }
        std::lock_guard<std::mutex> g(FStatusLock);
        LogLocked(method + ": " + message);
        // A rejected request starts no settling, so the wait is ended here with PHD2's message as
        // the reason.
        if (method == "guide" || method == "dither") {
            FStatus.Settling = false;
            FStatus.SettleOk = false;
            FStatus.SettleError = message;
        }
        return;
    }
    if (auto res = j.find("result"); res != j.end()) {
        // A result of another type leaves the last known value. The result of guide or dither
        // needs no handling, as SettleDone reports how it ended.
        if (method == "get_connected" && res->is_boolean()) {
            const bool v = res->get<bool>();
            std::lock_guard<std::mutex> g(FStatusLock);
            FStatus.EquipmentConnected = v;
        } else if (method == "get_pixel_scale" && res->is_number()) {
            const double v = res->get<double>();
            std::lock_guard<std::mutex> g(FStatusLock);
            FStatus.PixelScale = v;
        }
    }
}

void TPhd2Client::ReadLoop(TPhd2Reader& Reader) {
    std::string endText;
    std::vector<char> buf(4096);
    int64_t lastPoll = TickCount64();
    while (!Reader.Terminated()) {
        const ssize_t n = ::recv(FSocket, buf.data(), buf.size(), 0);
        // Saved at once, because later calls may change errno.
        const int err = errno;
        // The shutdown in Disconnect makes recv return 0; without this second check that would be
        // logged as PHD2 closing the connection.
        if (Reader.Terminated()) break;
        if (n > 0) {
            FeedBytes(buf.data(), size_t(n));
        } else if (n == 0) {
            endText = Translate("PHD2 closed the connection");
            break;
        } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != 0) {
            endText = fmt::sprintf(Translate("connection error %d"), err);
            break;
        }
        if (TickCount64() - lastPoll >= PollIntervalMs) {
            // Set before the attempt, so a failed poll also waits a full interval before the next.
            lastPoll = TickCount64();
            // A poll that cannot be written must not end the reader: settling still has to end.
            try {
                Poll();
            } catch (const std::exception& e) {
                Log(Translate("poll failed: ") + e.what());
            }
        }
    }
    // No text means the loop was asked to stop, and Disconnect updates the status itself.
    // Otherwise the connection was lost: a settling in progress ends as failed with that text, and
    // the socket stays open until Disconnect closes it.
    if (endText.empty()) return;
    std::lock_guard<std::mutex> g(FStatusLock);
    LogLocked(endText);
    FStatus.Connected = false;
    FStatus.Settling = false;
    FStatus.SettleOk = false;
    FStatus.SettleError = endText;
    FStatus.AppState.clear();
}
