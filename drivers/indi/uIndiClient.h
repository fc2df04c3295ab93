// One TCP connection to an INDI server (protocol 1.7, client side): the connection and its
// reader thread, the local copy of every property the server defines, the commands the drivers
// send, the waits their operations rest on, the queue of received BLOBs and the optional
// protocol log.
//
// Threads: the reader thread fills the store, the BLOB queue and the messages; one owner thread
// (a camera or device worker, or the GUI while listing devices) queries, commands and waits.
// PropLock, WriteLock and LogLock are never held two at a time: handlers log before taking
// PropLock, and commands update the store under PropLock, release it, and only then send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "uCommon.h"
#include "uIndiXml.h"
#include "uNoInitAllocator.h"
#include "uWorkerThread.h"

class EIndiError : public Exception {
public:
    explicit EIndiError(const std::string& Message) : Exception(Message) {}
};

enum TIndiPropKind : int32_t { ipkNumber = 0, ipkSwitch = 1, ipkText = 2, ipkLight = 3, ipkBlob = 4 };
enum TIndiState : int32_t { ipsIdle = 0, ipsOk = 1, ipsBusy = 2, ipsAlert = 3 };

struct TIndiElem {
    std::string Name;
    std::string Label;
    std::string Text; // trimmed value; "On"/"Off" for switches, the state word for lights
    double Number = 0;
    double Min = 0;
    double Max = 0;
    double Step = 0;
};

class TIndiProp {
public:
    std::string Device;
    std::string Name;
    std::string Label;
    std::string Group;
    std::string Perm = "ro";
    std::string Rule;
    TIndiPropKind Kind = ipkNumber;
    TIndiState State = ipsIdle;
    std::vector<TIndiElem> Elements;

    int32_t IndexOfElement(std::string_view AName) const;
};

// Byte buffer that does not zero what it is about to overwrite: decoded images are large.
using TIndiBytes = std::vector<uint8_t, TNoInitAllocator<uint8_t>>;

struct TIndiBlob {
    std::string Device;
    std::string Name;
    std::string Element;
    std::string Format; // trimmed, without the ".z" of a compressed BLOB
    int64_t Size = 0;   // as announced (for a compressed BLOB the uncompressed size)
    TIndiBytes Data;
    uint64_t Tick = 0;
};

// When not empty, every client created afterwards writes its own protocol log there.
extern std::string IndiProtocolLogPath;

TIndiState ParseIndiState(std::string_view Text);
double ParseIndiNumber(std::string_view Text);
std::string FormatIndiNumber(double Value);
// Decodes standard base64 into Out (resized to the decoded length), skipping characters outside
// the alphabet and stopping at the first "="; answers the number of bytes.
int64_t IndiBase64Decode(std::string_view Text, TIndiBytes& Out);
bool IsIndiStreamFormat(std::string_view Format);

class TIndiClient;

// The reading thread of one client: 4 MiB of stack, created and joined by its client.
class TIndiReader : public TWorkerThread {
public:
    explicit TIndiReader(TIndiClient* AClient) : TWorkerThread(4194304), Client(AClient) {}
    ~TIndiReader() override { WaitFor(); }
    TIndiClient* Client;

protected:
    void Execute() override;
};

class TIndiClient {
    friend class TIndiReader;

public:
    TIndiClient();
    ~TIndiClient();
    TIndiClient(const TIndiClient&) = delete;
    TIndiClient& operator=(const TIndiClient&) = delete;

    // ---- transport
    // Raises EIndiError "INDI %s:%d – %s" when the connection cannot be made.
    void Connect(const std::string& AHost, int32_t APort, int32_t TimeoutMs);
    void Disconnect();
    bool Connected() const;
    void SendXml(const std::string& Text);
    void AddMessage(const std::string& Device, const std::string& Text);
    void TakeMessages(std::vector<std::string>& Destination);
    bool WaitForUpdate(int32_t Milliseconds);
    void OpenLog(const std::string& Path);
    void LogLine(const char* Mark, std::string_view Text);

    std::string LastError() const;
    uint64_t UpdateCount() const;
    std::string LogPath() const;
    const std::string& Host() const { return FHost; }
    int32_t Port() const { return FPort; }
    static constexpr int32_t MaxBlobs = 4;

    // ---- received elements (reader thread; public so that recorded streams can be replayed)
    void HandleElement(std::string&& ElementText, const TIndiTextRun* Known = nullptr);

    // ---- queries (copies; names compare exactly)
    bool HasProperty(const std::string& Device, const std::string& Prop) const;
    bool HasElement(const std::string& Device, const std::string& Prop, const std::string& Elem) const;
    bool GetNumber(const std::string& Device, const std::string& Prop, const std::string& Elem,
                   double& Value) const;
    bool GetNumberRange(const std::string& Device, const std::string& Prop, const std::string& Elem,
                        double& Min, double& Max) const;
    bool GetText(const std::string& Device, const std::string& Prop, const std::string& Elem,
                 std::string& Text) const;
    bool GetSwitch(const std::string& Device, const std::string& Prop, const std::string& Elem, bool& On) const;
    bool GetState(const std::string& Device, const std::string& Prop, TIndiState& State) const;
    std::string GetPerm(const std::string& Device, const std::string& Prop) const;
    std::vector<std::string> ElementNames(const std::string& Device, const std::string& Prop) const;
    std::vector<std::string> ElementLabels(const std::string& Device, const std::string& Prop) const;
    int32_t OnSwitchIndex(const std::string& Device, const std::string& Prop) const;
    std::vector<std::string> DeviceNames() const;
    bool DeviceConnected(const std::string& Device) const;

    // ---- commands
    void GetProperties(const std::string& Device = std::string(), const std::string& Prop = std::string());
    void SendNumbers(const std::string& Device, const std::string& Prop, const std::vector<std::string>& Names,
                     const std::vector<double>& Values);
    void SendNumber(const std::string& Device, const std::string& Prop, const std::string& Elem, double Value);
    void SendSwitches(const std::string& Device, const std::string& Prop, const std::vector<std::string>& OnNames);
    void SendSwitchIndex(const std::string& Device, const std::string& Prop, int32_t Index);
    // One switch element sent explicitly as Off: how a single motion is stopped, since drivers
    // reject an empty vector.
    void SendSwitchOff(const std::string& Device, const std::string& Prop, const std::string& Elem);
    void EnableBlob(const std::string& Device, const std::string& Mode, const std::string& Prop = std::string());

    // ---- waits (never raise; false on time-out or lost connection)
    bool WaitNotBusy(const std::string& Device, const std::string& Prop, int32_t TimeoutMs);
    bool WaitConnected(const std::string& Device, int32_t TimeoutMs);
    bool WaitForProperty(const std::string& Device, const std::string& Prop, int32_t TimeoutMs);

    // ---- BLOB queue
    int32_t BlobCount(const std::string& Device, bool Stream) const;
    bool TakeBlob(const std::string& Device, bool Stream, TIndiBlob& Blob);
    int32_t DropStaleBlobs(const std::string& Device, uint64_t Tick);
    void ClearBlobs(const std::string& Device);

private:
    void ReadLoop();
    void ParseVector(const TIndiNode& Element, TIndiPropKind Kind);
    void ParseSetVector(TIndiNode& Element, TIndiPropKind Kind);
    void ReceiveBlobs(TIndiNode& Element);
    void DeleteProperty(const TIndiNode& Element);
    // The caller holds PropLock.
    TIndiProp* FindProp(const std::string& Device, const std::string& Prop) const;
    const TIndiElem* FindElem(const std::string& Device, const std::string& Prop, const std::string& Elem) const;
    void SignalUpdate();
    void CloseSocket();
    [[noreturn]] void RaiseNoConnection() const;

    int Socket = -1;
    std::unique_ptr<TIndiReader> Reader;
    std::atomic<bool> StopReader{false};

    mutable std::mutex PropLock; // Props, Blobs, Messages, Running, UpdateCount, LastError
    std::mutex WriteLock;        // one message on the socket at a time

    // UpdateEvent: manual reset, cleared by the waiter.
    std::mutex EventLock;
    std::condition_variable EventCond;
    bool EventSet = false;

    std::vector<std::unique_ptr<TIndiProp>> Props;
    std::vector<TIndiBlob> Blobs;
    std::vector<std::string> Messages;
    bool Running = false;
    std::string FLastError;
    uint64_t FUpdateCount = 0;
    std::string FHost;
    int32_t FPort = 0;

    mutable std::mutex LogLock;
    std::string FLogPath;
    std::FILE* LogFile = nullptr;
    std::atomic<bool> LogOpen{false};
};

// Devices of a server whose DRIVER_INTERFACE has a bit of Mask, or that define Property.
// Connection failures raise EIndiError.
std::vector<std::string> ListIndiDevices(const std::string& Host, int32_t Port, int32_t Mask,
                                         const std::string& Property, int32_t TimeoutMs);
std::vector<std::string> ListIndiCameras(const std::string& Host, int32_t Port, int32_t TimeoutMs);
