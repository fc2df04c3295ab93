/*
 * Runs a simulated camera, mount, focuser and filter wheel as an HTTP server that answers in JSON,
 * and can put a real mount, focuser or wheel in place of a simulated one. A request enters at
 * HandleRequest, is routed by its path in DispatchRequest, runs under WithServedDevice and leaves
 * wrapped by AlpacaEnvelope. DeviceLock guards the devices and the image state; it is given up
 * during long camera work and while a forwarded device is called. Start claims the port through a
 * lock file before it listens, and Stop ends the threads before it disconnects the simulated
 * devices.
 */
#include "RidAroAlpaca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "RidAroAlpacaDevices.h"
#include "RidAroExtMount.h"
#include "RidAroHttp.h"
#include "RidAroSimMount.h"
#include "sim/uSimDevices.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"
#include "uAppPaths.h"
#include "uInstance.h"
#include "uTranslate.h"

// Overwrites the first header whose name matches without regard to case, so setting "Connection"
// and then "connection" leaves one entry with the later value. A new name is appended, which keeps
// the order of first setting.
void TRidAroResponse::SetHeader(const std::string& Name, const std::string& Value) {
    for (auto& h : Headers)
        if (AsciiSameText(h.first, Name)) {
            h.second = Value;
            return;
        }
    Headers.emplace_back(Name, Value);
}

// The server's constructor calls Mount, Focuser and Wheel once each, without a check and before it
// connects the results, so a factory made by hand has to fill in all three as this one does.
TRidAroDeviceFactory TRidAroDeviceFactory::BuiltIn() {
    TRidAroDeviceFactory f;
    f.Mount = [] { return std::make_unique<ridaro::TSimMount>(); };
    f.Focuser = [] { return std::make_unique<capture::TSimFocuser>(); };
    f.Wheel = [] { return std::make_unique<capture::TSimFilterWheel>(); };
    return f;
}

// =============================================================================================
// Server

namespace {

// Whether something accepts TCP connections on 127.0.0.1 at the port within TimeoutMs.
bool SomethingListens(uint16_t Port, int TimeoutMs) {
    // A non-blocking socket makes connect return at once, so that the wait is bounded by poll
    // below and not by the system's own connect timeout.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        // The socket turns writable when the attempt has ended, whether it worked or was refused.
        // SO_ERROR tells the two apart; only 0 means that a listener answered. A timeout leaves ok
        // false.
        if (::poll(&p, 1, TimeoutMs) > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(s);
    return ok;
}

// One lock file for each port, so that servers on different ports do not exclude each other: port
// 5000 gives "port-5000.lock" in the program's data directory.
std::string LockFileName(uint16_t Port) {
    return ProgramDataDir("ZorvRidAro") + fmt::sprintf("port-%d.lock", int(Port));
}

} // namespace

// Clock must not be null, as it is read at once. The UTC time and the tick are taken together
// because NowUtc measures from this pair. The simulated devices are connected here already, before
// Start, so their own Connected() says nothing about clients; the MountConnected, FocuserConnected
// and WheelConnected flags do that.
TRidAroServer::TRidAroServer(uint16_t APort, TRidAroCameraFactory CameraFactory, TRidAroDeviceFactory Devices,
                             std::shared_ptr<TWorkerClock> Clock)
    : FCameraFactory(std::move(CameraFactory)), FClock(std::move(Clock)) {
    Port.store(APort);
    FUtcOrigin = NowUTC();
    FTickOrigin = FClock->Tick();
    Camera = CreateCamera(false);
    SimMount = Devices.Mount();
    SimFocuser = Devices.Focuser();
    SimWheel = Devices.Wheel();
    SimMount->Connect();
    SimFocuser->Connect();
    SimWheel->Connect();
    LastRequestTick.store(NowTick());
}

// The connection threads and the accept loop call back into this object, so they have to end
// before its members go. Stop returns at once when the server never ran or was stopped before.
TRidAroServer::~TRidAroServer() {
    Stop();
}

// With the real clock this is the system's time. With another clock it is the start time plus the
// ticks passed since, turned from milliseconds into days: 43,200,000 ticks / 86,400,000 add 0.5,
// which is twelve hours. Simulated time can so run at its own pace.
TDateTime TRidAroServer::NowUtc() {
    if (FClock == TWorkerClock::Real()) return NowUTC();
    return FUtcOrigin + double(FClock->Tick() - FTickOrigin) / 86400000.0;
}

// The camera calls the two functions around its long work, and the first one unlocks DeviceLock,
// so a thread that makes the camera work must hold that lock. Both capture this server, which the
// camera must therefore not outlive.
std::unique_ptr<TAstroCamera> TRidAroServer::CreateCamera(bool Color) {
    return FCameraFactory(
        Color, [this] { CameraWorkBegin(); }, [this] { CameraWorkEnd(); });
}

namespace {

// The forwarded device a request thread serves while it has left the server's lock.
struct TExtPin {
    // Holds shared ownership of the forwarded devices as they were when the lock was left. If
    // SetExternalMount or its siblings swap a device in the meantime, the running call still works
    // on the old object, which stays alive until the pin is cleared.
    TRidAroServer* Server = nullptr;
    std::shared_ptr<TAstroMount> Mount;
    std::shared_ptr<TAstroFocuser> Focuser;
    std::shared_ptr<TAstroFilterWheel> Wheel;
};
// One pin per thread: a request thread reads its own without a lock, and other threads go on
// seeing the server's current devices.
thread_local TExtPin tPin;

// The server is compared too, so that a pin taken for one server does not change what another
// server's methods return in the same thread.
bool Pinned(const TRidAroServer* S) {
    return tPin.Server == S;
}

} // namespace

// Under a pin this is the snapshot taken in WithServedDevice, else the current ExtMount, which may
// only be read while the server's lock is held. Null means that no real mount is forwarded. The
// focuser and wheel versions work the same way.
TAstroMount* TRidAroServer::ExtMountNow() {
    return Pinned(this) ? tPin.Mount.get() : ExtMount.get();
}
TAstroFocuser* TRidAroServer::ExtFocuserNow() {
    return Pinned(this) ? tPin.Focuser.get() : ExtFocuser.get();
}
TAstroFilterWheel* TRidAroServer::ExtWheelNow() {
    return Pinned(this) ? tPin.Wheel.get() : ExtWheel.get();
}
// A forwarded mount takes precedence over the simulated one. The reference is good only as long as
// the caller holds the lock or the pin, so it must not be kept beyond the request.
TAstroMount& TRidAroServer::Mount() {
    TAstroMount* e = ExtMountNow();
    return e ? *e : *SimMount;
}
TAstroFocuser& TRidAroServer::Focuser() {
    TAstroFocuser* e = ExtFocuserNow();
    return e ? *e : *SimFocuser;
}
TAstroFilterWheel& TRidAroServer::FilterWheel() {
    TAstroFilterWheel* e = ExtWheelNow();
    return e ? *e : *SimWheel;
}

// Runs Action with exclusive use of one device. Kind is 0 for the mount, 1 for the focuser, 2 for
// the wheel and -1 for the camera, which has no forwarded form and keeps the server's lock.
// IdleCamera waits until no camera work is under way. An exception from Action passes through and
// the guards still release everything.
void TRidAroServer::WithServedDevice(int32_t Kind, bool IdleCamera, const std::function<void()>& Action) {
    if (IdleCamera)
        LockIdleCamera();
    else
        Lock();
    // Takes over the lock acquired just above instead of locking again. The locals end in reverse
    // order: first the turn at the forwarded device, then the pin, then this lock if it is still
    // held.
    std::unique_lock<std::mutex> hold(DeviceLock, std::adopt_lock);
    struct TUnpin {
        ~TUnpin() { tPin = TExtPin{}; }
    } unpin;
    std::unique_lock<std::mutex> turn;
    if ((Kind == 0 && ExtMount) || (Kind == 1 && ExtFocuser) || (Kind == 2 && ExtWheel)) {
        // A forwarded device is called without the server's lock: its own worker serialises and
        // times its calls. The caller keeps the device alive and sees it alone.
        tPin.Server = this;
        // The snapshot has to be complete before the unlock below, since another thread may
        // replace the devices from then on.
        tPin.Mount = ExtMount;
        tPin.Focuser = ExtFocuser;
        tPin.Wheel = ExtWheel;
        // The server's lock is dropped before waiting for the device's turn. The other way round,
        // a request queued behind a slow real device would hold up every other request that needs
        // the server's lock.
        hold.unlock();
        turn = std::unique_lock<std::mutex>(ExtCallLock[Kind]);
    }
    Action();
}

// Unlike CreateCamera's functions, these two do not set CameraBusy. A preview's long work thus
// lets go of the server without making LockIdleCamera's callers wait for it to end.
std::unique_ptr<TAstroCamera> TRidAroServer::CreatePreviewCamera(bool Color) {
    return FCameraFactory(
        Color, [this] { Unlock(); }, [this] { Lock(); });
}

void TRidAroServer::LockIdleCamera() {
    // Waiting camera requests sleep until a render's stretch ends instead of taking the lock
    // every 2 ms: with many clients polling the camera, that polling alone kept the lock busy
    // and delayed the telescope.
    std::unique_lock<std::mutex> hold(DeviceLock);
    // The condition is tested with the lock held and the wait gives the lock up, so CameraWorkEnd
    // can take it, clear the flag and wake the sleepers.
    FCameraIdle.wait(hold, [this] { return !CameraBusy.load(); });
    // Leaves the mutex locked when hold goes out of scope. The caller owns the lock from here on
    // and has to release it, as WithServedDevice does by adopting it.
    hold.release();
}

// Must be called with DeviceLock held. The flag is set before the unlock, so whoever gets the lock
// next already sees the camera as busy; in the opposite order a camera request could slip in
// between.
void TRidAroServer::CameraWorkBegin() {
    CameraBusy.store(true);
    DeviceLock.unlock();
}

// The lock is back before the flag falls, so a woken camera request cannot run until this thread
// lets go of the lock later. The working thread finishes its step with the state to itself.
void TRidAroServer::CameraWorkEnd() {
    DeviceLock.lock();
    CameraBusy.store(false);
    FCameraIdle.notify_all();
}

// Installs a real mount, or with null returns to the simulated one. The replaced device is handed
// back, so that the caller decides when to drop it; a pinned request may still share it. No lock
// is taken here although WithServedDevice reads ExtMount under the lock, so the caller has to hold
// it.
std::shared_ptr<TAstroMount> TRidAroServer::SetExternalMount(std::unique_ptr<TAstroMount> Device) {
    if (Device && Device.get() == ExtMount.get()) {
        // Without this release the argument would delete the very object that ExtMount still owns
        // when the function returns.
        Device.release(); // the same object again: it is ours already
        return nullptr;
    }
    if (!Device && !ExtMount) return nullptr;
    std::shared_ptr<TAstroMount> old = std::move(ExtMount);
    ExtMount = std::move(Device);
    if (ExtMount) {
        // The simulated mount is disconnected while a real one stands in for it, and connected
        // again when the real one goes, so just one of them feeds the simulation.
        if (SimMount->Connected()) SimMount->Disconnect();
    } else if (!SimMount->Connected()) {
        SimMount->Connect();
    }
    return old;
}

// Follows SetExternalMount, including the ownership and locking rules, and also keeps the defocus
// that the camera renders with in step with the focuser in charge.
std::shared_ptr<TAstroFocuser> TRidAroServer::SetExternalFocuser(std::unique_ptr<TAstroFocuser> Device) {
    if (Device && Device.get() == ExtFocuser.get()) {
        Device.release();
        return nullptr;
    }
    if (!Device && !ExtFocuser) return nullptr;
    std::shared_ptr<TAstroFocuser> old = std::move(ExtFocuser);
    ExtFocuser = std::move(Device);
    if (ExtFocuser) {
        if (SimFocuser->Connected()) SimFocuser->Disconnect();
        // The camera follows the real focuser from its last polled position on.
        if (auto* f = dynamic_cast<TSkyExtFocuser*>(ExtFocuser.get())) f->UpdateDefocus(f->LastPos.load());
    } else {
        // The defocus set for the real focuser no longer applies once that device is gone, so both
        // values go back to sharp before the simulated focuser takes over.
        SimDefocus.store(0.0);
        SimDefocusSigned.store(0.0);
        if (!SimFocuser->Connected()) SimFocuser->Connect();
    }
    return old;
}

// Follows SetExternalMount, with the filter band as the state that has to match the wheel in
// charge.
std::shared_ptr<TAstroFilterWheel>
TRidAroServer::SetExternalWheel(std::unique_ptr<TAstroFilterWheel> Device) {
    if (Device && Device.get() == ExtWheel.get()) {
        Device.release();
        return nullptr;
    }
    if (!Device && !ExtWheel) return nullptr;
    std::shared_ptr<TAstroFilterWheel> old = std::move(ExtWheel);
    ExtWheel = std::move(Device);
    if (ExtWheel) {
        if (SimWheel->Connected()) SimWheel->Disconnect();
    } else if (SimWheel->Connected()) {
        // A simulated wheel that is still connected gets no new Connect, so its present position
        // is written into the simulation state directly.
        SimFilterBand.store(SimWheel->GetPosition());
    } else {
        SimWheel->Connect();
    }
    return old;
}

// A dynamic_cast of a null pointer gives null, so a missing real focuser falls through to the
// simulated one, and so does a real one of another type. The fixed start position answers when
// neither knows its sharp point.
int32_t TRidAroServer::SharpFocusPosition() {
    if (auto* f = dynamic_cast<TSkyExtFocuser*>(ExtFocuser.get())) return f->SharpPos;
    if (auto* f = dynamic_cast<capture::TSimFocuser*>(SimFocuser.get())) return f->SharpPosition();
    return capture::TSimFocuser::kStartPosition;
}

void TRidAroServer::PublishBuiltInDevices() {
    // Each step publishes what the device now is into the simulation state.
    try {
        // The status read here is thrown away; the call is made for what the device publishes
        // while answering. Forwarded devices are left out, so their possibly slow calls do not run
        // in this step.
        if (!ExtMount && SimMount->Connected()) {
            TMountStatus m;
            SimMount->GetStatus(m);
        }
        if (!ExtFocuser && SimFocuser->Connected()) {
            TFocuserStatus f;
            SimFocuser->GetStatus(f);
        }
        if (!ExtWheel && SimWheel->Connected()) SimWheel->GetPosition();
    } catch (const std::exception&) {
        // A built-in device that refuses its status keeps what it published last.
    }
}

// Stores the wish and builds a new camera only when no client is connected to the present one.
// While one is connected, RequestedColor and CameraColor differ and ColorChangePending returns
// true.
void TRidAroServer::SetColor(bool Color) {
    TRidAroLockHold hold(*this, true);
    RequestedColor = Color;
    if (CameraColor == Color || Camera->Connected()) return; // applied at the client's next connect
    CameraColor = Color;
    Camera = CreateCamera(Color);
}

bool TRidAroServer::ColorChangePending() {
    TRidAroLockHold hold(*this, false);
    return RequestedColor != CameraColor;
}

// The value -1 marks that no lock file is held; Start tests for it before it opens one.
void TRidAroServer::CloseLock() {
    CloseLockFile(LockFile);
    LockFile = -1;
}

// Returns true when the server runs, also when it was running already. On false, LastError holds
// the reason and the lock file is given back, so a later call can try again.
bool TRidAroServer::Start() {
    if (HttpThread) return true;
    LastError.clear();
    Stopping.store(false);
    {
        TRidAroLockHold hold(*this, false);
        // Stop disconnects the simulated devices, so a restart connects them again, except where a
        // real device is in charge.
        if (!ExtMount && !SimMount->Connected()) SimMount->Connect();
        if (!ExtFocuser && !SimFocuser->Connected()) SimFocuser->Connect();
        if (!ExtWheel && !SimWheel->Connected()) SimWheel->Connect();
    }
    const uint16_t port = Port.load();
    const auto refuse = [this](uint16_t P) {
        CloseLock();
        LastError = fmt::sprintf(Translate("port %d is already used (another ZorvRidAro?)"), int(P));
        return false;
    };
    // Port 0 asks the system for a free port; its lock file is then taken for the port it gave.
    if (port != 0) {
        // Two separate guards: the lock file keeps out a second instance of this program on the
        // port, and the probe finds any other program that accepts connections there.
        if (LockFile < 0) LockFile = OpenLockFile(LockFileName(port));
        if (LockFile < 0 || SomethingListens(port, 300)) return refuse(port);
    }
    // Kept in a local until Listen has succeeded. A failure then destroys it on return and leaves
    // Http and HttpThread empty, the state that Start and Stop take for not running.
    auto server = std::make_unique<TRidAroHttp>(
        BindAddress, port, [this](const TRidAroRequest& Q, TRidAroResponse& R) { HandleRequest(Q, R); },
        [this] { OnAcceptIdle(); });
    try {
        server->Listen();
    } catch (const std::exception& e) {
        LastError = e.what();
        if (LastError.empty()) LastError = fmt::sprintf(Translate("port %d cannot be opened"), int(port));
        CloseLock();
        return false;
    }
    if (port == 0) {
        // The port the system gave replaces the 0, so a Start after a Stop asks for the same port
        // again and clients can keep their setting.
        Port.store(server->BoundPort());
        LockFile = OpenLockFile(LockFileName(server->BoundPort()));
        if (LockFile < 0) return refuse(server->BoundPort());
    }
    // Http is set before the thread exists because the thread works on this object and the idle
    // callback reads the member. If the thread cannot be made, the listening server is taken down
    // again.
    Http = std::move(server);
    try {
        HttpThread = std::make_unique<TRidAroHttpThread>(*Http);
    } catch (const std::exception& e) {
        LastError = e.what();
        Http.reset();
        CloseLock();
        return false;
    }
    return true;
}

// The order matters: stop accepting, join the accept loop, end the connections, destroy the
// server, give the port's lock file back, and only then touch the devices. Does nothing when the
// server is not running.
void TRidAroServer::Stop() {
    if (!HttpThread) return;
    Stopping.store(true);
    // The accept loop notices Stopping at its next idle tick; a server that is never idle
    // (clients arriving without pause) is switched off directly as well.
    Http->SetActive(false);
    // Once the accept loop has ended no new connection can appear, so StopConnections below meets
    // a fixed set of them.
    HttpThread->WaitFor();
    HttpThread.reset();
    // Every connection thread ends before the server goes on: no reply, render or download
    // outlives it.
    Http->StopConnections();
    Http.reset();
    CloseLock();
    // Taken only after the connection threads have ended. Waiting for them with the lock held
    // would deadlock, since a request in progress may need that lock to finish.
    TRidAroLockHold hold(*this, true);
    if (Camera->Connected()) Camera->Disconnect();
    if (SimMount->Connected()) SimMount->Disconnect();
    if (SimFocuser->Connected()) SimFocuser->Disconnect();
    if (SimWheel->Connected()) SimWheel->Disconnect();
    // These flags stand for clients, not devices. A forwarded real device is not disconnected
    // here; merely its client's connection is forgotten.
    MountConnected = FocuserConnected = WheelConnected = false;
}

void TRidAroServer::OnAcceptIdle() {
    if (Stopping.load() && Http) Http->SetActive(false);
}

// The camera is asked itself, while the others go by their client flags, because the simulated
// mount, focuser and wheel are connected even when nobody uses them.
bool TRidAroServer::AnyClientConnected() {
    TRidAroLockHold hold(*this, false);
    return Camera->Connected() || MountConnected || FocuserConnected || WheelConnected;
}

// Number goes in as the last image the caller has seen and comes out as the one handed over: with
// 4 passed and 5 on display it returns true and sets 5, and the next call returns false. The image
// is shared, not copied, so Image->Lock has to be held while its frame is read.
bool TRidAroServer::TakeNewImage(std::shared_ptr<TRidAroImageShare>& Image, int32_t& Number,
                                 uint64_t& AgeMs) {
    TRidAroLockHold hold(*this, false);
    // Written before the tests, so it changes even when false is returned. A DisplayFrameTick of 0
    // means that there has been no frame, and the age then has no meaning.
    AgeMs = NowTick() - DisplayFrameTick;
    if (DisplayFrameTick == 0 || Number == DisplayFrameNumber || !DisplayFrame) return false;
    if (ImageShare && ImageShare->Frame == DisplayFrame) {
        Image = ImageShare;
    } else {
        // A frame put there by other means than a render: it is nobody's to render into.
        Image = std::make_shared<TRidAroImageShare>();
        Image->Frame = DisplayFrame;
    }
    Number = DisplayFrameNumber;
    return true;
}

bool TRidAroServer::TakeNewFrame(TQXFrame& Frame, int32_t& Number, uint64_t& AgeMs) {
    std::shared_ptr<TRidAroImageShare> image;
    if (!TakeNewImage(image, Number, AgeMs)) return false;
    // The copy is made outside the server's lock.
    std::lock_guard<std::mutex> hold(image->Lock);
    // WithdrawImage can empty the share between the two locks. The caller then gets false and an
    // untouched Frame, although Number has already moved on.
    if (!image->Frame) return false;
    Frame.Assign(*image->Frame);
    return true;
}

// Takes the shown image out of use, for callers that hold the server's lock. The members are
// cleared first, so that no new reader can obtain the share, and those who already have it find
// its Frame empty.
void TRidAroServer::WithdrawImage() {
    std::shared_ptr<TRidAroImageShare> old = std::move(ImageShare);
    DisplayFrame.reset();
    if (!old) return;
    // A reader may be copying the frame under old->Lock, which can take a while. The server's lock
    // is released for that wait, and the busy flag keeps camera requests out meanwhile.
    CameraWorkBegin();
    {
        std::lock_guard<std::mutex> hold(old->Lock);
        old->Frame.reset();
    }
    CameraWorkEnd();
}

// Counts and times each request, even one with an unknown path. Errors of a device call are
// already turned into a normal reply by DispatchRequest; what still arrives here as an exception
// becomes status 500.
void TRidAroServer::HandleRequest(const TRidAroRequest& Request, TRidAroResponse& Response) {
    LastRequestTick.store(NowTick());
    Requests.fetch_add(1);
    Response.SetHeader("Connection", "close");
    try {
        DispatchRequest(*this, Request, Response);
    } catch (const std::exception& e) {
        Response.Status = 500;
        Response.ContentType = "text/plain";
        Response.Body = e.what();
        // A stream prepared before the failure must not be sent in place of the error text.
        Response.Stream.reset();
    }
}

// =============================================================================================
// Parameters

bool IsLoopbackClient(const std::string& RemoteAddress) {
    // Accepts the whole 127 range, the IPv6 loopback and IPv4 loopback written in mapped form; the
    // last prefix, "::ffff:127.", is the 11 characters compared. CommandChannel lets only such
    // clients end or show the program.
    if (RemoteAddress.rfind("127.", 0) == 0 || RemoteAddress == "::1") return true;
    return RemoteAddress.size() >= 11 && AsciiSameText(RemoteAddress.substr(0, 11), "::ffff:127.");
}

namespace {

int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

} // namespace

// Decodes form text: "a+b%2Fc" becomes "a b/c", with 2 * 16 + 15 = 47 for the slash. An escape
// needs two hex digits after the sign, so "%4" at the end and "%zz" are copied unchanged.
std::string PercentDecode(const std::string& Text) {
    std::string out;
    out.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < Text.size() + 0 && HexDigit(Text[i + 1]) >= 0 &&
                   HexDigit(Text[i + 2]) >= 0) {
            out += char(HexDigit(Text[i + 1]) * 16 + HexDigit(Text[i + 2]));
            i += 2;
        } else {
            out += c; // an escape that does not decode stays as sent
        }
    }
    return out;
}

// Splits at '&' and the first '=' before decoding, so that encoded separators stay part of the
// value: "a=1%262" gives a with "1&2", and "x=a=b" gives x with "a=b". Empty pieces are skipped,
// and a name without '=' gets an empty value.
void ParseFormFields(const std::string& Text, TAlpacaParams& Params) {
    size_t start = 0;
    while (start <= Text.size()) {
        size_t end = Text.find('&', start);
        if (end == std::string::npos) end = Text.size();
        if (end > start) {
            const std::string field = Text.substr(start, end - start);
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                Params.emplace_back(PercentDecode(field), std::string());
            else
                Params.emplace_back(PercentDecode(field.substr(0, eq)), PercentDecode(field.substr(eq + 1)));
        }
        start = end + 1;
    }
}

// The query's fields come before the body's, and FindParam returns the first match, so the query
// wins when both carry a name. The method plays no part in this.
TAlpacaParams GatherParams(const TRidAroRequest& Request) {
    TAlpacaParams p;
    const size_t q = Request.Target.find('?');
    if (q != std::string::npos) ParseFormFields(Request.Target.substr(q + 1), p);
    if (!Request.Body.empty()) ParseFormFields(Request.Body, p);
    return p;
}

// Names match without regard to case. Value keeps what it held when nothing is found, and a name
// sent with an empty value counts as found.
bool FindParam(const TAlpacaParams& Params, const std::string& Name, std::string& Value) {
    for (const auto& [n, v] : Params)
        if (AsciiSameText(n, Name)) {
            Value = v;
            return true;
        }
    return false;
}

std::string RequireParam(const TAlpacaParams& Params, const std::string& Name) {
    std::string v;
    if (!FindParam(Params, Name, v)) throw EAlpaca(aeInvalidValue, "missing parameter " + Name);
    return v;
}

namespace {

// Marked as not returning, which lets ParamBool end with this call and no return statement.
[[noreturn]] void InvalidValue(const std::string& Name, const std::string& Value) {
    throw EAlpaca(aeInvalidValue, "invalid value of " + Name + ": " + Value);
}

// A leading '+' is accepted as a number's sign; from_chars itself does not take it.
const char* SkipPlus(const std::string& T) {
    // Skips the sign in "+5". "+-5" and a lone "+" keep it, so from_chars refuses them instead of
    // reading a second sign or nothing.
    return (T.size() > 1 && T[0] == '+' && T[1] != '-') ? T.data() + 1 : T.data();
}

} // namespace

// The whole trimmed text has to be the number: "12abc" and "1,5" stop early and are refused, as
// are values too large for a double. from_chars ignores the locale, so the decimal sign is a point
// everywhere.
double ParamFloat(const TAlpacaParams& Params, const std::string& Name) {
    const std::string raw = RequireParam(Params, Name);
    const std::string t = TrimText(raw);
    double v = 0;
    const char* b = SkipPlus(t);
    const char* e = t.data() + t.size();
    const auto r = std::from_chars(b, e, v);
    // "nan" and "inf" read as numbers, but no device value may become one of them.
    if (t.empty() || r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) InvalidValue(Name, raw);
    return v;
}

// Both limits belong to the range. NaN, which would pass both comparisons, has been refused by
// ParamFloat before.
double ParamFloatIn(const TAlpacaParams& Params, const std::string& Name, double Low, double High) {
    const double v = ParamFloat(Params, Name);
    if (v < Low || v > High) InvalidValue(Name, TrimText(RequireParam(Params, Name)));
    return v;
}

// Only whole decimal numbers pass: "3.0" stops at the point, and 2147483648 does not fit 32 bits,
// so both are refused rather than rounded or wrapped.
int32_t ParamInt(const TAlpacaParams& Params, const std::string& Name) {
    const std::string raw = RequireParam(Params, Name);
    const std::string t = TrimText(raw);
    int32_t v = 0;
    const char* b = SkipPlus(t);
    const char* e = t.data() + t.size();
    const auto r = std::from_chars(b, e, v);
    if (t.empty() || r.ec != std::errc() || r.ptr != e) InvalidValue(Name, raw);
    return v;
}

int32_t ParamIntIn(const TAlpacaParams& Params, const std::string& Name, int32_t Low, int32_t High) {
    const int32_t v = ParamInt(Params, Name);
    if (v < Low || v > High) InvalidValue(Name, TrimText(RequireParam(Params, Name)));
    return v;
}

// Accepts just the two words in any case; "1" or "yes" counts as an invalid value.
bool ParamBool(const TAlpacaParams& Params, const std::string& Name) {
    const std::string t = TrimText(RequireParam(Params, Name));
    if (AsciiSameText(t, "true")) return true;
    if (AsciiSameText(t, "false")) return false;
    InvalidValue(Name, t);
}

// Does not refuse a request over its number: a missing, negative, garbled or too large one gives
// 0, and the reply goes out with that.
uint32_t ClientTransactionId(const TAlpacaParams& Params) {
    std::string v;
    if (!FindParam(Params, "ClientTransactionID", v)) return 0;
    const std::string t = TrimText(v);
    uint32_t id = 0;
    const char* b = SkipPlus(t);
    const char* e = t.data() + t.size();
    const auto r = std::from_chars(b, e, id);
    if (t.empty() || r.ec != std::errc() || r.ptr != e) return 0;
    return id;
}

void CheckConnected(bool Connected) {
    if (!Connected) throw EAlpaca(aeNotConnected, "the device is not connected");
}

// =============================================================================================
// JSON writers

namespace {

// Length of the UTF-8 sequence starting at P (1..4), or 0 when the bytes are not well-formed
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8Length(const unsigned char* P, size_t Left) {
    // Left must be at least 1, since the first byte is read unchecked. For E2 82 AC the bits add
    // up as 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC, and the length
    // is 3.
    const unsigned char c = P[0];
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could start only overlong forms; two-byte sequences
    // therefore need no range check at the end.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (Left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((P[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (P[i] & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

} // namespace

void AppendJsonEscaped(std::string& Out, const std::string& Text) {
    Out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
    const size_t size = Text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char c = p[i];
        switch (c) {
        case '\b':
            Out += "\\b";
            break;
        case '\t':
            Out += "\\t";
            break;
        case '\n':
            Out += "\\n";
            break;
        case '\f':
            Out += "\\f";
            break;
        case '\r':
            Out += "\\r";
            break;
        case '"':
            Out += "\\\"";
            break;
        case '\\':
            Out += "\\\\";
            break;
        default:
            if (c < 32) {
                Out += fmt::sprintf("\\u%.4x", int(c));
            } else if (c < 0x80) {
                Out += char(c);
            } else {
                // A driver's text in another encoding must not make the reply unreadable.
                const size_t n = Utf8Length(p + i, size - i);
                if (n == 0) {
                    // One bad byte becomes the replacement character U+FFFD and reading resumes at
                    // the very next byte, so valid text right after a broken sequence is kept.
                    Out += "\xEF\xBF\xBD";
                    ++i;
                    continue;
                }
                Out.append(reinterpret_cast<const char*>(p + i), n);
                i += n;
                continue;
            }
        }
        ++i;
    }
    Out += '"';
}

std::string JsonEscape(const std::string& Text) {
    std::string out;
    out.reserve(Text.size() + 2);
    AppendJsonEscaped(out, Text);
    return out;
}

// NaN and infinity have no JSON form; the exception makes DispatchRequest answer that the member
// is not implemented. Fifteen significant digits hide binary rounding, so 0.1 + 0.2 is sent as
// 0.3, and the text fits well inside the buffer.
std::string JsonFloat(double Value) {
    if (!std::isfinite(Value)) throw EAlpacaNoNumber();
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::general, 15);
    std::string s(buf, r.ptr);
    // The general form writes "1e-05"; the house form is "1E-5".
    const size_t e = s.find('e');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        std::string sign;
        // The plus sign is dropped and a minus kept aside while leading zeros go: "1e+20" becomes
        // "1E20". At least one digit of the exponent stays.
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
            if (exp[0] == '-') sign = "-";
            exp.erase(0, 1);
        }
        while (exp.size() > 1 && exp[0] == '0')
            exp.erase(0, 1);
        s = mant + "E" + sign + exp;
    }
    return s;
}

std::string JsonStringArray(const std::vector<std::string>& Items) {
    std::string out = "[";
    for (size_t i = 0; i < Items.size(); ++i) {
        if (i) out += ',';
        AppendJsonEscaped(out, Items[i]);
    }
    out += ']';
    return out;
}

// Fields have fixed widths with leading zeros, so 7 ms is written as ".007". No zone mark is
// added; the text is whatever time Value stands for.
std::string AlpacaDateTime(TDateTime Value) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(Value, y, mo, d, h, mi, s, ms);
    return fmt::sprintf("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d", y, mo, d, h, mi, s, ms);
}

// Value has to be finished JSON, as it is inserted unescaped, while ErrorMessage is escaped here.
// An empty Value leaves the member out altogether; an empty text as a result has to come as two
// quotes, which is what JsonEscape makes of it.
std::string AlpacaEnvelope(const std::string& Value, uint32_t ClientId, uint32_t ServerId,
                           int32_t ErrorNumber, const std::string& ErrorMessage) {
    std::string out;
    out.reserve(Value.size() + ErrorMessage.size() + 110);
    out += '{';
    if (!Value.empty()) {
        out += "\"Value\":";
        out += Value;
        out += ',';
    }
    out += "\"ClientTransactionID\":";
    out += std::to_string(ClientId);
    out += ",\"ServerTransactionID\":";
    out += std::to_string(ServerId);
    out += ",\"ErrorNumber\":";
    out += std::to_string(ErrorNumber);
    out += ",\"ErrorMessage\":";
    AppendJsonEscaped(out, ErrorMessage);
    out += '}';
    return out;
}

// =============================================================================================
// Routing

namespace {

constexpr const char* kDriverInfo = "ZorvRidAro (ZorvAnalyser sky simulator)";

// The device number 0 in each entry is the one number that DispatchRequest accepts. The list stays
// the same when a real device is forwarded; the changed name then shows only in the device's own
// "name" property.
constexpr const char* kConfiguredDevices =
    "[{\"DeviceName\":\"ZorvRidAro Camera\",\"DeviceType\":\"Camera\",\"DeviceNumber\":0,"
    "\"UniqueID\":\"8d1f3a52-4b1c-4f0e-9a51-6c75a1e0c001\"},"
    "{\"DeviceName\":\"ZorvRidAro Mount\",\"DeviceType\":\"Telescope\",\"DeviceNumber\":0,"
    "\"UniqueID\":\"8d1f3a52-4b1c-4f0e-9a51-6c75a1e0c002\"},"
    "{\"DeviceName\":\"ZorvRidAro Focuser\",\"DeviceType\":\"Focuser\",\"DeviceNumber\":0,"
    "\"UniqueID\":\"8d1f3a52-4b1c-4f0e-9a51-6c75a1e0c003\"},"
    "{\"DeviceName\":\"ZorvRidAro Filter Wheel\",\"DeviceType\":\"FilterWheel\",\"DeviceNumber\":0,"
    "\"UniqueID\":\"8d1f3a52-4b1c-4f0e-9a51-6c75a1e0c004\"}]";

void PlainText(TRidAroResponse& R, int32_t Status, const std::string& Text) {
    R.Status = Status;
    R.ContentType = "text/plain";
    R.Body = Text;
}

// The command channel; answers true when Path is one of its four paths.
bool CommandChannel(TRidAroServer& S, const std::string& Path, bool IsPut, const TRidAroRequest& Request,
                    TRidAroResponse& R) {
    // Status is answered to any client and for any method, since it changes nothing. The three
    // commands below are restricted.
    if (Path == "/zorvridaro/status") {
        R.Body = fmt::format("{{\"Server\":\"ZorvRidAro\",\"Port\":{},\"Requests\":{},\"Connected\":{}}}",
                             S.Port.load(), S.Requests.load(), JsonBool(S.AnyClientConnected()));
        return true;
    }
    const bool quit = Path == "/zorvridaro/quit", setup = Path == "/zorvridaro/setup",
               minimize = Path == "/zorvridaro/minimize";
    if (!quit && !setup && !minimize) return false;
    if (!IsLoopbackClient(Request.RemoteAddress)) {
        R.Status = 403;
        R.Body = "{\"Value\":false}";
        return true;
    }
    // Only PUT acts, so that a link followed by a web page cannot end or show the simulator.
    if (!IsPut) {
        R.Status = 405;
        R.Body = "{\"Value\":false}";
        R.SetHeader("Allow", "PUT");
        return true;
    }
    if (quit) {
        // The commands leave a mark in an atomic and reply at once; nothing is shown or ended on
        // this request's thread.
        S.QuitRequested.store(true);
    } else if (setup) {
        S.WindowRequest.store(1);
    } else {
        // Minimise is recorded only when no window request is pending, so a waiting request to
        // show the window (1) is not overwritten by 2. The show request is stored unconditionally
        // and replaces a waiting minimise.
        int32_t none = 0;
        S.WindowRequest.compare_exchange_strong(none, 2);
    }
    R.Body = "{\"Value\":true}";
    return true;
}

// Expects the lower-case path that DispatchRequest makes. The caller has already matched the
// prefix, so an unknown path is answered here with 404 and goes no further.
bool Management(TRidAroServer& S, const std::string& Path, uint32_t ClientId, TRidAroResponse& R) {
    std::string value;
    if (Path == "/management/apiversions")
        value = "[1]";
    else if (Path == "/management/v1/description")
        value = "{\"ServerName\":\"ZorvRidAro\",\"Manufacturer\":\"ZorvAnalyser\",\"ManufacturerVersion\":"
                "\"1.0\","
                "\"Location\":\"localhost\"}";
    else if (Path == "/management/v1/configureddevices")
        value = kConfiguredDevices;
    else {
        PlainText(R, 404, "unknown management request");
        return true;
    }
    R.Body = AlpacaEnvelope(value, ClientId, uint32_t(S.NextServerTransaction()), 0, "");
    return true;
}

// The order is used in arithmetic: the distance from sdTelescope gives the 0, 1 and 2 that
// WithServedDevice takes as Kind, so new entries must not go between these.
enum TServedDevice { sdCamera, sdTelescope, sdFocuser, sdWheel };

// Keeps empty parts: "/api/v1/focuser/0/position" gives six, the first empty because of the
// leading slash, and a trailing slash adds an empty last part. DispatchRequest relies on both.
std::vector<std::string> SplitPath(const std::string& Path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = Path.find('/', start);
        parts.push_back(Path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

} // namespace

// Answers the members that all four device types share, and recognises the device by its address.
// False means that the member is not one of them and the caller should ask the device's own
// handler. Device has to be resolved under the same lock or pin as this call.
bool GetCommonProperty(TRidAroServer& S, const void* Device, const std::string& Member, std::string& Value) {
    std::string name, description;
    int32_t version = 3;
    bool connected;
    // A request that left the lock for a forwarded device does not look at the camera.
    if (!Pinned(&S) && Device == S.Camera.get()) {
        name = "ZorvRidAro Camera";
        description = "ZorvRidAro - camera of the sky simulator (ASTAP star database)";
        connected = S.Camera->Connected();
    } else if (Device == S.SimMount.get()) {
        name = "ZorvRidAro Mount";
        description = "ZorvRidAro - equatorial mount of the sky simulator";
        connected = S.MountConnected;
    } else if (S.ExtMountNow() && Device == S.ExtMountNow()) {
        name = "ZorvRidAro Mount (real mount)";
        // The real device is asked for its description only when that is wanted, which spares the
        // other properties a call to the hardware.
        if (Member == "description")
            description =
                "ZorvRidAro - real mount " + S.ExtMountNow()->GetDescription() + " with the simulated sky";
        connected = S.MountConnected;
    } else if (S.ExtFocuserNow() && Device == S.ExtFocuserNow()) {
        name = "ZorvRidAro Focuser (real focuser)";
        if (Member == "description")
            description = "ZorvRidAro - real focuser " + S.ExtFocuserNow()->GetDescription() +
                          " with the simulated sky";
        connected = S.FocuserConnected;
    } else if (S.ExtWheelNow() && Device == S.ExtWheelNow()) {
        name = "ZorvRidAro Filter Wheel (real wheel)";
        if (Member == "description")
            description = "ZorvRidAro - real filter wheel " + S.ExtWheelNow()->GetDescription() +
                          " with the simulated sky";
        version = 2;
        connected = S.WheelConnected;
    } else if (Device == S.SimFocuser.get()) {
        name = "ZorvRidAro Focuser";
        description = "ZorvRidAro - focuser of the sky simulator";
        connected = S.FocuserConnected;
    } else {
        name = "ZorvRidAro Filter Wheel";
        description = "ZorvRidAro - filter wheel of the sky simulator";
        version = 2;
        connected = S.WheelConnected;
    }
    if (Member == "name")
        Value = JsonEscape(name);
    else if (Member == "description")
        Value = JsonEscape(description);
    else if (Member == "interfaceversion")
        Value = std::to_string(version);
    else if (Member == "connected")
        Value = JsonBool(connected);
    else if (Member == "driverinfo")
        Value = JsonEscape(kDriverInfo);
    else if (Member == "driverversion")
        Value = JsonEscape("1.0");
    else if (Member == "supportedactions")
        Value = "[]";
    else
        return false;
    return true;
}

// Routes one request. Scheme and host go first, then the query, then the path is put in lower
// case, so "/API/v1/Focuser/0/Position?x=A" routes as "/api/v1/focuser/0/position". The parameters
// are read from the untouched target, so their values keep their case.
void DispatchRequest(TRidAroServer& S, const TRidAroRequest& Request, TRidAroResponse& R) {
    std::string path = Request.Target;
    // A target in absolute form ("http://host:port/path") routes by its path.
    for (const char* scheme : {"http://", "https://"}) {
        const size_t n = std::strlen(scheme);
        if (path.size() >= n && AsciiSameText(path.substr(0, n), scheme)) {
            const size_t slash = path.find('/', n);
            path = slash == std::string::npos ? std::string("/") : path.substr(slash);
            break;
        }
    }
    const size_t q = path.find('?');
    if (q != std::string::npos) path.erase(q);
    path = AsciiLowerCase(path);
    const bool isPut = AsciiSameText(Request.Method, "PUT");
    const TAlpacaParams params = GatherParams(Request);
    const uint32_t clientId = ClientTransactionId(params);
    R.ContentType = "application/json";
    R.Status = 200;

    if (CommandChannel(S, path, isPut, Request, R)) return;
    if (path.rfind("/management/", 0) == 0) {
        Management(S, path, clientId, R);
        return;
    }

    const std::vector<std::string> parts = SplitPath(path);
    if (parts.size() != 6 || !parts[0].empty() || parts[1] != "api" || parts[2] != "v1") {
        PlainText(R, 404, "unknown request " + path);
        return;
    }
    const std::string& type = parts[3];
    const std::string& member = parts[5];
    if (member.empty()) {
        // "/api/v1/telescope/0/" names no member: a path no route knows, like one with a
        // member followed by a slash.
        PlainText(R, 404, "unknown request " + path);
        return;
    }
    int32_t number = -1;
    {
        // The number must fill its whole part of the path, so "0x" does not count as 0. The value
        // -1 stands for every kind of unknown device and leads to one common 404 below.
        const auto r = std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), number);
        if (parts[4].empty() || r.ec != std::errc() || r.ptr != parts[4].data() + parts[4].size())
            number = -1;
    }
    // Stays unset for an unknown type; number is then -1 and the function returns before the
    // variable is read.
    TServedDevice device;
    if (type == "camera")
        device = sdCamera;
    else if (type == "telescope")
        device = sdTelescope;
    else if (type == "focuser")
        device = sdFocuser;
    else if (type == "filterwheel")
        device = sdWheel;
    else
        number = -1;
    if (number != 0) {
        PlainText(R, 404, "unknown device " + type + "/" + parts[4]);
        return;
    }
    // An image download writes its own reply and does not pass through WithServedDevice or the
    // envelope at the end. A PUT to the same name goes on to the camera's methods and is answered
    // there.
    if (device == sdCamera && !isPut && member == "imagearray") {
        SendImageArray(S, Request, R, clientId);
        return;
    }

    std::string value;
    int32_t error = 0;
    std::string message;
    // Exceptions are turned into an error number and text inside the action, and the reply is put
    // together after the lock or the device's turn has been given back.
    S.WithServedDevice(device == sdCamera ? -1 : int32_t(device - sdTelescope), device == sdCamera, [&] {
        try {
            bool known;
            if (isPut) {
                switch (device) {
                case sdCamera:
                    known = PutCameraMethod(S, member, params);
                    break;
                case sdTelescope:
                    known = PutTelescopeMethod(S, member, params);
                    break;
                case sdFocuser:
                    known = PutFocuserMethod(S, member, params);
                    break;
                default:
                    known = PutFilterWheelMethod(S, member, params);
                    break;
                }
            } else {
                // The served device is looked up inside the action, where Mount() and its siblings
                // see either the locked state or this thread's pin; outside it the object could be
                // replaced before use.
                const void* served = device == sdCamera      ? static_cast<const void*>(S.Camera.get())
                                     : device == sdTelescope ? static_cast<const void*>(&S.Mount())
                                     : device == sdFocuser   ? static_cast<const void*>(&S.Focuser())
                                                             : static_cast<const void*>(&S.FilterWheel());
                known = GetCommonProperty(S, served, member, value);
                if (!known) {
                    switch (device) {
                    case sdCamera:
                        known = GetCameraProperty(S, member, params, value);
                        break;
                    case sdTelescope:
                        known = GetTelescopeProperty(S, member, params, value);
                        break;
                    case sdFocuser:
                        known = GetFocuserProperty(S, member, params, value);
                        break;
                    default:
                        known = GetFilterWheelProperty(S, member, params, value);
                        break;
                    }
                }
            }
            // A handler returns false for a name it does not know. Thrown here, that takes the
            // same way as any other device error and ends in the catch just below.
            if (!known) throw EAlpaca(aeNotImplemented, member + " is not implemented");
        } catch (const EAlpaca& e) {
            error = e.ErrorNumber;
            message = e.what();
        } catch (const EAlpacaNoNumber&) {
            // A value the device does not know (NaN) is not sent as a made-up number.
            error = aeNotImplemented;
            message = member + " is not implemented";
        } catch (const std::exception& e) {
            message = e.what();
            // A plain exception carries no number, so its text decides: "Telescope is Parked"
            // contains "park" in any case and is reported as invalid while parked, other texts as
            // a driver error.
            error = AsciiLowerCase(message).find("park") != std::string::npos ? aeInvalidWhileParked
                                                                              : aeDriverError;
        }
    });
    // A handler may have filled in part of a value before it failed, and a PUT returns none, so
    // the envelope is sent without one in both cases.
    if (error != 0 || isPut) value.clear();
    // Device errors travel in the envelope while the HTTP status stays 200; 404 is left to paths
    // and devices that do not exist. Failed calls use up a server transaction number too.
    R.Body = AlpacaEnvelope(value, clientId, uint32_t(S.NextServerTransaction()), error, message);
}
