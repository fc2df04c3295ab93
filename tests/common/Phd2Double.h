// A stand-in for PHD2's event server, written from its public description, for tests: one
// listener on 127.0.0.1 with an ephemeral port, one client at a time (reconnects accepted),
// CR LF JSON lines. On accept it sends "Version", the state event that applies and "AppState".
// It answers the six requests of our client statefully (equipment, pixel scale, guiding with
// calibration and settling, dither, stop), answers JSON-RPC errors (-32700, -32601, -32602, 1),
// and lets a test script everything else: raw bytes, events, per-method errors, dropped or
// wrong ids, settling that fails or never ends, FIN or RST, silence, not reading.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvtest {

class TPhd2Double {
public:
    enum TSettleMode { smOk, smFail, smNever };

    TPhd2Double();
    ~TPhd2Double();
    TPhd2Double(const TPhd2Double&) = delete;
    TPhd2Double& operator=(const TPhd2Double&) = delete;

    uint16_t Port() const { return FPort; }

    // Server state (may be changed at any time).
    void SetEquipment(bool Connected);
    void SetPixelScale(double ArcsecPerPx); // below 0: not known (null)
    void SetCalibrated(bool Value);
    void SetAppState(const std::string& State); // the state as PHD2 would report it on accept
    void SetSettle(TSettleMode Mode, int StepMs = 5, int GuideSteps = 3);
    // Every request of Method gets this error response.
    void SetMethodError(const std::string& Method, int Code, const std::string& Message);
    // Requests of Method get no response / a response with another id.
    void DropResponses(const std::string& Method);
    void WrongIds(const std::string& Method);
    // Stops (or resumes) reading from the client; its receive buffer is small, so the client's
    // writes soon block.
    void SetReading(bool On);

    // Script: raw bytes, an event with the standard members, closing.
    void Send(const std::string& Bytes);
    void SendEvent(const std::string& Name, const std::string& Members = std::string());
    void CloseFin();
    void CloseRst();

    // Every line received, in order, over every connection.
    std::vector<std::string> Received();
    bool WaitReceived(size_t Count, int TimeoutMs = 10000);
    // Waits until a line containing Text was received.
    bool WaitFor(const std::string& Text, int TimeoutMs = 10000);
    bool WaitClient(int TimeoutMs = 10000);
    bool HasClient();
    int Accepts();

    static std::string EventLine(const std::string& Name, const std::string& Members);

private:
    struct TTimed {
        int64_t At;
        std::string Bytes;
        std::string State; // applied when sent (empty: none)
        bool Guiding = false, SetGuiding = false;
    };
    void Run();
    void Accept();
    void ReadClient(int Fd);
    void HandleLine(const std::string& Line);
    void Respond(const std::string& Method, const std::string& IdText, const std::string& Result);
    void RespondError(const std::string& Method, const std::string& IdText, int Code, const std::string& Msg);
    void WriteLocked(const std::string& Bytes);
    void DropClientLocked(bool Rst);
    void ScheduleSettle(bool Dither, bool NeedCalibration);
    void Wake();

    int FListen = -1, FClient = -1;
    int FWake[2] = {-1, -1};
    uint16_t FPort = 0;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::condition_variable FCond;
    std::vector<std::string> FReceived;
    std::string FInBuf;
    std::vector<TTimed> FTimed;
    bool FEquipment = false, FCalibrated = false, FReading = true, FGuiding = false;
    double FPixelScale = -1;
    std::string FState = "Stopped";
    TSettleMode FSettle = smOk;
    int FStepMs = 5, FGuideSteps = 3;
    std::map<std::string, std::pair<int, std::string>> FErrors;
    std::map<std::string, bool> FDrop, FWrongId;
    int FAccepts = 0;
};

// A listener with a backlog of 0 whose queue is already full, so that a connection to it is
// neither accepted nor refused: the connect time-out runs out.
class TFullBacklog {
public:
    TFullBacklog();
    ~TFullBacklog();
    uint16_t Port() const { return FPort; }

private:
    int FListen = -1;
    std::vector<int> FFillers;
    uint16_t FPort = 0;
};

} // namespace zorvtest
