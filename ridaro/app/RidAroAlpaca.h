// The sky simulator's Alpaca server: the four served devices with the one lock that guards them,
// the HTTP server's life cycle, the port's lock file, the request routing with its reply
// envelope, the parameter readers and the small JSON writers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "uCameraIntf.h"
#include "uCommon.h"
#include "uDeviceIntf.h"
#include "uFrame.h"
#include "uWorkerThread.h"

// An Alpaca error answered inside the reply envelope; it never leaves DispatchRequest.
class EAlpaca : public Exception {
public:
    int32_t ErrorNumber;
    EAlpaca(int32_t AErrorNumber, const std::string& Message)
        : Exception(Message), ErrorNumber(AErrorNumber) {}
};

// A value that JSON cannot carry (NaN or infinity) was to be written; the dispatcher answers the
// member as not implemented rather than sending a made-up 0.
class EAlpacaNoNumber : public Exception {
public:
    EAlpacaNoNumber() : Exception("not a number") {}
};

constexpr int32_t aeNotImplemented = 0x400;
constexpr int32_t aeInvalidValue = 0x401;
constexpr int32_t aeValueNotSet = 0x402;
constexpr int32_t aeNotConnected = 0x407;
constexpr int32_t aeInvalidWhileParked = 0x408;
constexpr int32_t aeInvalidOperation = 0x40B;
constexpr int32_t aeDriverError = 0x500;

// Query fields followed by form fields, names and values decoded.
using TAlpacaParams = std::vector<std::pair<std::string, std::string>>;

// One parsed HTTP request as the routing sees it.
struct TRidAroRequest {
    std::string Method;        // as sent ("GET", "PUT", ...)
    std::string Target;        // request target as sent, query included
    std::string Accept;        // the Accept header
    std::string ContentType;   // the Content-Type header
    std::string Body;          // the request body
    std::string RemoteAddress; // dotted IPv4 address of the client
};

// A reply body that is produced while it is sent (the image download), so that it never sits
// in memory twice.
class TRidAroBody {
public:
    // Hands a piece of the body to the connection; false when the peer is gone.
    using TSend = std::function<bool(const char* Data, size_t Size)>;
    virtual ~TRidAroBody() = default;
    virtual uint64_t Size() const = 0;
    // Produces the body in order through Send; stops early when Send answers false.
    virtual void Write(const TSend& Send) = 0;
    // A body whose bytes after a short prefix lie ready in memory is sent from there in large
    // blocks, never produced piece by piece: the prefix, and the prepared bytes (nullptr for
    // none) that run to the end of Size().
    virtual std::string Prefix() const { return std::string(); }
    virtual const char* Prepared() const { return nullptr; }
};

struct TRidAroResponse {
    int32_t Status = 200;
    std::string ContentType = "application/json";
    std::string Body;
    std::unique_ptr<TRidAroBody> Stream; // replaces Body when set
    std::vector<std::pair<std::string, std::string>> Headers;

    void SetHeader(const std::string& Name, const std::string& Value);
    uint64_t BodySize() const { return Stream ? Stream->Size() : Body.size(); }
};

// ---------------------------------------------------------------------------------------------
// Where the served devices come from.

using TRidAroCameraHook = std::function<void()>;
// A new camera of the colour mode with the hooks to call around the long stretches of its
// render (work begin leaves the server's lock, work end takes it back).
using TRidAroCameraFactory = std::function<std::unique_ptr<TAstroCamera>(
    bool Color, TRidAroCameraHook WorkBegin, TRidAroCameraHook WorkEnd)>;

// The built-in mount, focuser and filter wheel.
struct TRidAroDeviceFactory {
    std::function<std::unique_ptr<TAstroMount>()> Mount;
    std::function<std::unique_ptr<TAstroFocuser>()> Focuser;
    std::function<std::unique_ptr<TAstroFilterWheel>()> Wheel;
    // The simulators of the drivers folder.
    static TRidAroDeviceFactory BuiltIn();
};

class TRidAroHttp;
class TRidAroHttpThread;

// The served image as replies and the preview read it: each takes what it needs (a band of
// columns, its picture) under the share's lock and never keeps the frame itself. A new render
// takes the frame back first (Frame becomes empty), so a reader that stopped reading holds only
// its own send buffers, and the frame's memory is rendered into again.
struct TRidAroImageBytes;
struct TRidAroImageShare {
    std::mutex Lock;
    std::shared_ptr<const TQXFrame> Frame; // empty once the image is no longer served
    // The samples as ImageBytes sends them (columns of little-endian 16-bit values), made once
    // by the first ImageBytes reply of the image and sent by every reply from then on.
    std::mutex BytesLock; // taken before Lock
    std::shared_ptr<const TRidAroImageBytes> Bytes;
};

// ---------------------------------------------------------------------------------------------

class TRidAroServer {
public:
    static constexpr uint16_t kDefaultPort = 32245;

    std::atomic<uint16_t> Port{0};
    // IPv4 address the HTTP server listens on; empty for every address of the machine.
    std::string BindAddress;
    std::unique_ptr<TRidAroHttp> Http;
    std::unique_ptr<TRidAroHttpThread> HttpThread;
    int LockFile = -1;
    bool RequestedColor = false;
    // The one lock of all device state. Nothing re-enters it; the camera's render leaves it
    // through the work hooks and takes it back.
    std::mutex DeviceLock;
    std::unique_ptr<TAstroCamera> Camera;
    std::atomic<bool> CameraBusy{false};
    bool CameraColor = false;
    std::unique_ptr<TAstroMount> SimMount;
    // Bound forwarded devices. A request to one of them holds its own reference and runs
    // without the server's lock (the device has its own worker, lock and time-out), so a real
    // device that stops answering holds up only its own requests.
    std::shared_ptr<TAstroMount> ExtMount;
    std::unique_ptr<TAstroFocuser> SimFocuser;
    std::unique_ptr<TAstroFilterWheel> SimWheel;
    std::shared_ptr<TAstroFocuser> ExtFocuser;
    std::shared_ptr<TAstroFilterWheel> ExtWheel;
    // Requests to one forwarded device (0 mount, 1 focuser, 2 wheel) take turns on its lock
    // instead of the server's; the window takes it too (without waiting) to read the device's
    // capabilities. A request holds it only after leaving the server's lock; the window only
    // tries it while it holds the server's lock, so the two never wait on each other.
    std::mutex ExtCallLock[3];
    // The image of the current exposure. Replies take it as a shared immutable frame and send
    // it outside the lock; it is rendered into again only when no reply holds it any more.
    std::shared_ptr<TQXFrame> ImageFrame;
    std::shared_ptr<TRidAroImageShare> ImageShare; // ImageFrame as replies read it
    bool ImageValid = false;
    std::atomic<int32_t> ServerTransaction{0};
    std::atomic<bool> Stopping{false};
    std::atomic<bool> QuitRequested{false};
    std::atomic<int32_t> WindowRequest{0}; // 0 none, 1 show, 2 minimise
    std::atomic<uint64_t> LastRequestTick{0};
    std::string LastError;
    std::atomic<int64_t> Requests{0};
    TDateTime LastExposureStart = 0;
    double LastExposureDuration = 0;
    std::atomic<bool> MountConnected{false};
    std::atomic<bool> FocuserConnected{false};
    std::atomic<bool> WheelConnected{false};
    std::shared_ptr<const TQXFrame> DisplayFrame; // the last image served
    int32_t DisplayFrameNumber = 0;
    uint64_t DisplayFrameTick = 0; // 0 = never

    TRidAroServer(uint16_t APort, TRidAroCameraFactory CameraFactory,
                  TRidAroDeviceFactory Devices = TRidAroDeviceFactory::BuiltIn(),
                  std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real());
    ~TRidAroServer();
    TRidAroServer(const TRidAroServer&) = delete;
    TRidAroServer& operator=(const TRidAroServer&) = delete;

    std::unique_ptr<TAstroCamera> CreateCamera(bool Color);
    // A camera of the window's preview: its render leaves the lock like a client's does, but
    // never marks the served camera busy.
    std::unique_ptr<TAstroCamera> CreatePreviewCamera(bool Color);

    // The served devices; on a request's thread that left the lock for a forwarded device,
    // the device it pinned.
    TAstroMount& Mount();
    TAstroFocuser& Focuser();
    TAstroFilterWheel& FilterWheel();
    // Runs Action on the served device of Kind (0 mount, 1 focuser, 2 filter wheel, -1 the
    // camera): a forwarded one without the server's lock (pinned for this thread, taking turns
    // on its ExtCallLock), anything else under the lock, waiting for an idle camera when
    // IdleCamera. Exceptions of Action reach the caller.
    void WithServedDevice(int32_t Kind, bool IdleCamera, const std::function<void()>& Action);
    // The bound forwarded devices as the calling thread sees them (its pin, else the bound one).
    TAstroMount* ExtMountNow();
    TAstroFocuser* ExtFocuserNow();
    TAstroFilterWheel* ExtWheelNow();

    // Called under Lock; the server owns the device from then on (nullptr unbinds). The device
    // bound before is handed back: freeing it waits for its driver, which the caller may do
    // elsewhere than under the lock.
    std::shared_ptr<TAstroMount> SetExternalMount(std::unique_ptr<TAstroMount> Device);
    std::shared_ptr<TAstroFocuser> SetExternalFocuser(std::unique_ptr<TAstroFocuser> Device);
    std::shared_ptr<TAstroFilterWheel> SetExternalWheel(std::unique_ptr<TAstroFilterWheel> Device);
    // The focuser position at which the simulated stars are sharp now (built-in focuser).
    int32_t SharpFocusPosition();
    // Steps the built-in mount, focuser and wheel that are served to now, so that the camera
    // takes their present pointing, blur and filter rather than those of the last request
    // that happened to reach them (a slew or a move nobody polled since). Under the lock.
    void PublishBuiltInDevices();

    void SetColor(bool Color);
    bool ColorChangePending();

    bool Start();
    void Stop();

    void Lock() { DeviceLock.lock(); }
    bool TryLock() { return DeviceLock.try_lock(); }
    void Unlock() { DeviceLock.unlock(); }
    // Enters the lock and waits (sleeping until a render stretch ends) until the camera does not render.
    void LockIdleCamera();
    void CameraWorkBegin();
    void CameraWorkEnd();

    int32_t NextServerTransaction() { return ServerTransaction.fetch_add(1) + 1; }
    int32_t TakeWindowRequest() { return WindowRequest.exchange(0); }
    bool AnyClientConnected();
    bool TakeNewFrame(TQXFrame& Frame, int32_t& Number, uint64_t& AgeMs);
    // TakeNewFrame without the copy: the served image to read under its share's lock.
    bool TakeNewImage(std::shared_ptr<TRidAroImageShare>& Image, int32_t& Number, uint64_t& AgeMs);
    // Takes the served image back from its readers (waits for a band or a picture being taken
    // from it, never for a reader's socket); called under the lock, which it leaves meanwhile
    // with the camera marked busy.
    void WithdrawImage();

    void HandleRequest(const TRidAroRequest& Request, TRidAroResponse& Response);
    void OnAcceptIdle();

    // The server's clock: ticks and the UTC time derived from them.
    uint64_t NowTick() { return uint64_t(FClock->Tick()); }
    TDateTime NowUtc();
    TWorkerClock& Clock() { return *FClock; }

private:
    std::condition_variable FCameraIdle; // CameraBusy became false (under DeviceLock)
    TRidAroCameraFactory FCameraFactory;
    std::shared_ptr<TWorkerClock> FClock;
    TDateTime FUtcOrigin = 0;
    int64_t FTickOrigin = 0;
    void CloseLock();
};

// RAII hold of the server's lock, plain or waiting for an idle camera.
class TRidAroLockHold {
public:
    TRidAroLockHold(TRidAroServer& Server, bool IdleCamera) : FServer(Server) {
        if (IdleCamera)
            FServer.LockIdleCamera();
        else
            FServer.Lock();
    }
    ~TRidAroLockHold() { FServer.Unlock(); }
    TRidAroLockHold(const TRidAroLockHold&) = delete;
    TRidAroLockHold& operator=(const TRidAroLockHold&) = delete;

private:
    TRidAroServer& FServer;
};

// ---------------------------------------------------------------------------------------------
// Routing, parameters and JSON writers.

void DispatchRequest(TRidAroServer& Server, const TRidAroRequest& Request, TRidAroResponse& Response);

bool IsLoopbackClient(const std::string& RemoteAddress);

// Splits a query or form text into decoded fields ('+' is a blank; a %-escape that does not
// decode is kept as sent).
void ParseFormFields(const std::string& Text, TAlpacaParams& Params);
std::string PercentDecode(const std::string& Text);
// The query fields of the target, then the form fields of the body.
TAlpacaParams GatherParams(const TRidAroRequest& Request);

bool FindParam(const TAlpacaParams& Params, const std::string& Name, std::string& Value);
std::string RequireParam(const TAlpacaParams& Params, const std::string& Name);
double ParamFloat(const TAlpacaParams& Params, const std::string& Name);
// ParamFloat within Low..High; outside it the same 0x401 answer naming the parameter.
double ParamFloatIn(const TAlpacaParams& Params, const std::string& Name, double Low, double High);
int32_t ParamInt(const TAlpacaParams& Params, const std::string& Name);
// ParamInt within Low..High; outside it the same 0x401 answer naming the parameter.
int32_t ParamIntIn(const TAlpacaParams& Params, const std::string& Name, int32_t Low, int32_t High);
bool ParamBool(const TAlpacaParams& Params, const std::string& Name);
// The ClientTransactionID parameter; 0 when absent or not an unsigned 32-bit number.
uint32_t ClientTransactionId(const TAlpacaParams& Params);

std::string JsonEscape(const std::string& Text);
void AppendJsonEscaped(std::string& Out, const std::string& Text);
// Raises EAlpacaNoNumber for NaN and infinity.
std::string JsonFloat(double Value);
inline std::string JsonBool(bool Value) {
    return Value ? "true" : "false";
}
std::string JsonStringArray(const std::vector<std::string>& Items);
// "yyyy-mm-ddThh:nn:ss.zzz" of a UTC date-time.
std::string AlpacaDateTime(TDateTime Value);

// The envelope {"Value":..,"ClientTransactionID":..,"ServerTransactionID":..,"ErrorNumber":..,
// "ErrorMessage":".."}; Value is left out when empty.
std::string AlpacaEnvelope(const std::string& Value, uint32_t ClientId, uint32_t ServerId,
                           int32_t ErrorNumber, const std::string& ErrorMessage);

bool GetCommonProperty(TRidAroServer& Server, const void* Device, const std::string& Member,
                       std::string& Value);
void CheckConnected(bool Connected);
