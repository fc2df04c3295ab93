// The link to PHD2, the outside guiding program, over its event-server interface: one TCP
// connection carrying our JSON-RPC requests one way and PHD2's events and responses the other,
// one JSON object per line. A reader thread keeps a snapshot of PHD2's state, the recent guide
// steps with their RMS, and a queue of log lines; the GUI thread copies them out.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "uCommon.h"
#include "uWorkerThread.h"

class EPhd2Error : public Exception {
public:
    explicit EPhd2Error(const std::string& Text) : Exception(Text) {}
};

// PHD2's state as last seen; copied whole to readers.
struct TPhd2Status {
    bool Connected = false;
    std::string Version;
    std::string AppState; // "Stopped", "Selected", "Calibrating", "Guiding", "LostLock", ...; empty unknown
    bool EquipmentConnected = false;
    double PixelScale = 0; // arc-seconds per guide-camera pixel; 0 until known
    bool Settling = false;
    bool SettleOk = false;
    std::string SettleError;
    double RmsRa = std::numeric_limits<double>::quiet_NaN(); // guide-camera pixels
    double RmsDec = std::numeric_limits<double>::quiet_NaN();
    int32_t StarLostCount = 0;
};

// One guide step's raw deviation in guide-camera pixels.
struct TPhd2Sample {
    double Ra = 0;
    double Dec = 0;
};
using TPhd2Samples = std::vector<TPhd2Sample>;

// Cuts a byte stream into lines at line feeds. Lines are handed on straight from the bytes
// given; only the unfinished tail is kept. A line longer than kMaxLine is not kept: OnOverflow is
// called once and the bytes up to the next line feed are dropped. Lines are trimmed of blanks and
// control characters at both ends; empty ones are not handed on.
class TPhd2LineSplitter {
public:
    static constexpr size_t kMaxLine = 1048576;

    template <class FLine, class FOverflow>
    void Append(const char* Data, size_t Count, FLine&& OnLine, FOverflow&& OnOverflow) {
        const char* p = Data;
        const char* end = Data + Count;
        if (!FTail.empty() || FSkipping) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', Count));
            if (!lf) {
                if (!FSkipping) {
                    FTail.append(p, Count);
                    if (FTail.size() > kMaxLine) Overflow(OnOverflow);
                }
                return;
            }
            if (!FSkipping) {
                FTail.append(p, size_t(lf - p));
                if (FTail.size() > kMaxLine)
                    OnOverflow();
                else
                    Emit(FTail.data(), FTail.size(), OnLine);
            }
            FTail.clear();
            FSkipping = false;
            p = lf + 1;
        }
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (!lf) break;
            if (size_t(lf - p) > kMaxLine)
                OnOverflow();
            else
                Emit(p, size_t(lf - p), OnLine);
            p = lf + 1;
        }
        if (size_t(end - p) > kMaxLine)
            Overflow(OnOverflow);
        else
            FTail.assign(p, size_t(end - p));
    }
    size_t Pending() const { return FTail.size(); }
    void Clear() {
        FTail.clear();
        FSkipping = false;
    }

private:
    template <class FOverflow> void Overflow(FOverflow& OnOverflow) {
        OnOverflow();
        FSkipping = true;
        FTail.clear();
        FTail.shrink_to_fit();
    }
    template <class FLine> static void Emit(const char* P, size_t N, FLine& OnLine) {
        size_t a = 0, b = N;
        while (a < b && static_cast<unsigned char>(P[a]) <= ' ')
            ++a;
        while (b > a && static_cast<unsigned char>(P[b - 1]) <= ' ')
            --b;
        if (b > a) OnLine(P + a, b - a);
    }
    std::string FTail;
    bool FSkipping = false;
};

class TPhd2Client;

class TPhd2Reader : public TWorkerThread {
public:
    explicit TPhd2Reader(TPhd2Client& AClient) : TWorkerThread(4194304), Client(AClient) {}
    ~TPhd2Reader() override;
    TPhd2Client& Client;

protected:
    void Execute() override;
};

class TPhd2Client {
    friend class TPhd2Reader;

public:
    static constexpr size_t kMaxSamples = 600;
    static constexpr size_t kRmsSamples = 50;
    static constexpr size_t kMaxPending = 256;
    static constexpr int32_t kWriteTimeoutMs = 3000;

    TPhd2Client();
    ~TPhd2Client();
    TPhd2Client(const TPhd2Client&) = delete;
    TPhd2Client& operator=(const TPhd2Client&) = delete;

    // Raises EPhd2Error "PHD2 %s:%d not available ..." when the connection cannot be made.
    void Connect(const std::string& Host, uint16_t Port, int32_t ConnectTimeoutMs);
    void Disconnect();
    // Sends one request ("params" is raw JSON, an object or an array, or empty) and returns its id.
    int32_t Request(const std::string& Method, const std::string& Params = std::string());
    void Poll();
    void Guide(double SettlePixels, double SettleTime, double SettleTimeout, bool Recalibrate);
    void Dither(double Amount, double SettlePixels, double SettleTime, double SettleTimeout, bool RaOnly);
    void StopCapture();
    void SetEquipmentConnected(bool Value);

    void GetStatus(TPhd2Status& Status) const;
    TPhd2Status Status() const {
        TPhd2Status s;
        GetStatus(s);
        return s;
    }
    void GetSamples(TPhd2Samples& Samples, int32_t MaxCount) const;
    void TakeLog(std::vector<std::string>& Dest);

    // The reader's handling of received bytes: split into lines, each handed to HandleLine, a
    // failure logged as "message error: ..." and the next line handled.
    void FeedBytes(const char* Data, size_t Count);
    // One line of PHD2's stream (an event or a response); raises on JSON that does not parse.
    void HandleLine(const char* Text, size_t Length);

    // Interval of the periodic poll from the reader thread (5000 ms).
    std::atomic<int32_t> PollIntervalMs{5000};
    // Test seam: called on the reader's thread after a line is parsed, before it is applied.
    std::function<void()> LineParsedHook;

    // The wire form of a request (the line without its CR LF).
    static std::string RequestLine(const std::string& Method, const std::string& Params, int32_t Id);
    // A number in params: fixed-point, three decimals, '.' whatever the locale.
    static std::string FormatNumber(double Value);
    static std::string SettleParams(double Pixels, double Time, double Timeout);

private:
    void ReadLoop(TPhd2Reader& Reader);
    void Log(const std::string& Text);
    void LogLocked(const std::string& Text);
    void SettleFailed(const std::string& Text);
    void SetAppState(const char* State);
    void ForgetPending(int32_t Id);
    void AddSampleLocked(double Ra, double Dec);
    static std::string MessageErrorText(const std::string& What);

    // Lock order: FStatusLock and FWriteLock are never held together.
    mutable std::mutex FStatusLock; // status, samples, pending, id, log
    std::mutex FWriteLock;          // the socket while a request is written or the socket freed
    TPhd2Status FStatus;
    std::deque<TPhd2Sample> FSamples;
    std::deque<std::pair<int32_t, std::string>> FPending;
    int32_t FLastId = 0;
    std::vector<std::string> FLog;
    bool FStarLostReported = false;

    int FSocket = -1;
    bool FTorn = false; // a request was cut mid-line; the next one first ends that line
    std::atomic<bool> FClosing{false};
    std::unique_ptr<TPhd2Reader> FReader;
    TPhd2LineSplitter FSplitter; // the reader's own
};
