/*
 * Plays the PHD2 event server towards one client at a time, with faults and timing set by the
 * test. A single thread polls a wake pipe, the listener and the client; it splits the input into
 * lines, records them and answers each as a JSON-RPC request. Guide and dither requests also queue
 * timed events, which the same thread sends when they are due. The test's calls and this thread
 * share all state under FLock, and the helpers that respond, schedule or write expect it to be
 * held. A second, separate class offers a listener whose queue is full, for connection attempts
 * that stall.
 */
#include "Phd2Double.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace zorvtest {

namespace {

// Steady time, so a change of the system clock cannot move queued events. Event timestamps use it
// too and are therefore not calendar time.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int ListenLoopback(int Backlog, int RcvBuf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Set before listen, since accepted sockets take over the listener's buffer size. 0 keeps the
    // system default.
    if (RcvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RcvBuf, sizeof(RcvBuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, Backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen");
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

// Members is JSON text without braces, spliced in unescaped: AppState with "State":"Stopped"
// becomes {"Event":"AppState","Timestamp":12.5,"Host":"double","Inst":1,"State":"Stopped"}. Empty
// Members adds no comma.
std::string TPhd2Double::EventLine(const std::string& Name, const std::string& Members) {
    // Numbers with '.', whatever locale the test runs under.
    const std::string ts = nlohmann::json(double(NowMs()) / 1000.0).dump();
    std::string s = "{\"Event\":\"" + Name + "\",\"Timestamp\":" + ts + ",\"Host\":\"double\",\"Inst\":1";
    if (!Members.empty()) s += "," + Members;
    return s + "}\r\n";
}

TPhd2Double::TPhd2Double() {
    // A small receive buffer, inherited by the accepted socket, lets "not reading" block the client.
    FListen = ListenLoopback(4, 4096);
    FPort = PortOf(FListen);
    // Non-blocking at both ends: Run drains the pipe until a read fails, and Wake must not hang on
    // a full pipe.
    if (::pipe2(FWake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    FThread = std::thread([this] { Run(); });
}

TPhd2Double::~TPhd2Double() {
    // Set before the wake-up, so the loop sees it on its next test. After the join no other thread
    // uses the descriptors, which is why they are closed without the lock.
    FStop = true;
    Wake();
    FThread.join();
    if (FClient >= 0) ::close(FClient);
    ::close(FListen);
    ::close(FWake[0]);
    ::close(FWake[1]);
}

void TPhd2Double::Wake() {
    const char c = 1;
    // The result can be ignored: if the pipe is full, the bytes already in it wake the poll.
    [[maybe_unused]] ssize_t n = ::write(FWake[1], &c, 1);
}

void TPhd2Double::SetEquipment(bool Connected) {
    std::lock_guard<std::mutex> g(FLock);
    // A later set_connected request from the client overwrites this.
    FEquipment = Connected;
}
// A negative scale makes get_pixel_scale answer null.
void TPhd2Double::SetPixelScale(double ArcsecPerPx) {
    std::lock_guard<std::mutex> g(FLock);
    FPixelScale = ArcsecPerPx;
}
void TPhd2Double::SetCalibrated(bool Value) {
    std::lock_guard<std::mutex> g(FLock);
    FCalibrated = Value;
}
// Only stores the state. The connected client is sent no event; the next one learns it from its
// greeting, where FGuiding is derived from it as well.
void TPhd2Double::SetAppState(const std::string& State) {
    std::lock_guard<std::mutex> g(FLock);
    FState = State;
}
// Read when a guide or dither request arrives; events already queued keep their times and
// contents.
void TPhd2Double::SetSettle(TSettleMode Mode, int StepMs, int GuideSteps) {
    std::lock_guard<std::mutex> g(FLock);
    FSettle = Mode;
    FStepMs = StepMs;
    FGuideSteps = GuideSteps;
}
// The error replaces the method altogether: HandleLine returns before any state changes or events
// are queued.
void TPhd2Double::SetMethodError(const std::string& Method, int Code, const std::string& Message) {
    std::lock_guard<std::mutex> g(FLock);
    FErrors[Method] = {Code, Message};
}
// Only the reply is withheld, be it a result or an error. The method still takes effect and its
// events still come.
void TPhd2Double::DropResponses(const std::string& Method) {
    std::lock_guard<std::mutex> g(FLock);
    FDrop[Method] = true;
}
void TPhd2Double::WrongIds(const std::string& Method) {
    std::lock_guard<std::mutex> g(FLock);
    FWrongId[Method] = true;
}
// While off, Run leaves the client out of its poll, so unread bytes pile up until the client's own
// sends block. The wake-up applies the change without waiting for the poll to time out.
void TPhd2Double::SetReading(bool On) {
    {
        std::lock_guard<std::mutex> g(FLock);
        FReading = On;
    }
    Wake();
}

// Needs FLock. Without a client the bytes are discarded. The send may block while the client does
// not read, and the lock stays held meanwhile.
void TPhd2Double::WriteLocked(const std::string& Bytes) {
    if (FClient < 0) return;
    size_t pos = 0;
    while (pos < Bytes.size()) {
        const ssize_t n = ::send(FClient, Bytes.data() + pos, Bytes.size() - pos, MSG_NOSIGNAL);
        if (n <= 0) return; // the client went away
        pos += size_t(n);
    }
}

void TPhd2Double::Send(const std::string& Bytes) {
    std::lock_guard<std::mutex> g(FLock);
    WriteLocked(Bytes);
}

void TPhd2Double::SendEvent(const std::string& Name, const std::string& Members) {
    Send(EventLine(Name, Members));
}

void TPhd2Double::DropClientLocked(bool Rst) {
    if (FClient < 0) return;
    if (Rst) {
        // A linger time of 0 makes close discard unsent data and reset the connection, instead of
        // ending it in the normal way.
        linger l{1, 0}; // close with RST
        ::setsockopt(FClient, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    } else {
        ::shutdown(FClient, SHUT_WR);
    }
    ::close(FClient);
    FClient = -1;
    // Half a line or pending settle events of this connection must not leak into the next one.
    FInBuf.clear();
    FTimed.clear();
}

void TPhd2Double::CloseFin() {
    std::lock_guard<std::mutex> g(FLock);
    DropClientLocked(false);
}

void TPhd2Double::CloseRst() {
    std::lock_guard<std::mutex> g(FLock);
    DropClientLocked(true);
}

std::vector<std::string> TPhd2Double::Received() {
    std::lock_guard<std::mutex> g(FLock);
    return FReceived;
}

// Lines received before the call count as well, so Count is a total and not a number of new lines.
bool TPhd2Double::WaitReceived(size_t Count, int TimeoutMs) {
    std::unique_lock<std::mutex> g(FLock);
    return FCond.wait_for(g, std::chrono::milliseconds(TimeoutMs), [&] { return FReceived.size() >= Count; });
}

// Looks at one line at a time, so Text cannot span two requests.
bool TPhd2Double::WaitFor(const std::string& Text, int TimeoutMs) {
    std::unique_lock<std::mutex> g(FLock);
    return FCond.wait_for(g, std::chrono::milliseconds(TimeoutMs), [&] {
        for (const auto& l : FReceived)
            if (l.find(Text) != std::string::npos) return true;
        return false;
    });
}

// Accept holds the lock until the greeting is written, so a true result also means that the
// greeting has been sent.
bool TPhd2Double::WaitClient(int TimeoutMs) {
    std::unique_lock<std::mutex> g(FLock);
    return FCond.wait_for(g, std::chrono::milliseconds(TimeoutMs), [&] { return FClient >= 0; });
}

bool TPhd2Double::HasClient() {
    std::lock_guard<std::mutex> g(FLock);
    return FClient >= 0;
}

int TPhd2Double::Accepts() {
    std::lock_guard<std::mutex> g(FLock);
    return FAccepts;
}

void TPhd2Double::Accept() {
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(FLock);
    if (FClient >= 0) DropClientLocked(false); // one client at a time, as PHD2 would serve ours
    FClient = fd;
    ++FAccepts;
    // The greeting goes out in a fixed order: version, then an event for a running activity if
    // there is one, then the state itself.
    WriteLocked(EventLine("Version",
                          "\"PHDVersion\":\"2.6.13\",\"PHDSubver\":\"dev1\",\"OverlapSupport\":true,"
                          "\"MsgVersion\":1"));
    if (FState == "Looping") WriteLocked(EventLine("LoopingExposures", "\"Frame\":1"));
    if (FState == "Guiding") WriteLocked(EventLine("StartGuiding", ""));
    WriteLocked(EventLine("AppState", "\"State\":\"" + FState + "\""));
    // Decides whether dither is accepted, so a new connection starts with the value that fits the
    // state just announced.
    FGuiding = FState == "Guiding";
    FCond.notify_all();
}

// Result and IdText are JSON text and go in as they stand, so a string id keeps its quotes.
// Dropping takes precedence over a wrong id.
void TPhd2Double::Respond(const std::string& Method, const std::string& IdText, const std::string& Result) {
    if (FDrop.count(Method)) return;
    const std::string id = FWrongId.count(Method) ? std::string("999999") : IdText;
    WriteLocked("{\"jsonrpc\":\"2.0\",\"result\":" + Result + ",\"id\":" + id + "}\r\n");
}

void TPhd2Double::RespondError(const std::string& Method, const std::string& IdText, int Code,
                               const std::string& Msg) {
    if (FDrop.count(Method)) return;
    const std::string id = FWrongId.count(Method) ? std::string("999999") : IdText;
    // The message passes through the JSON library so that quotes in it are escaped.
    WriteLocked("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" + std::to_string(Code) +
                ",\"message\":" + nlohmann::json(Msg).dump() + "},\"id\":" + id + "}\r\n");
}

// Queues the events one step apart. With FStepMs 10, one guide step, smOk and no calibration,
// guide yields StartGuiding at 10 ms, SettleBegin at 20, Settling at 30, GuideStep at 40 and
// SettleDone at 50.
void TPhd2Double::ScheduleSettle(bool Dither, bool NeedCalibration) {
    int64_t t = NowMs();
    // State is not applied here but by Run, at the moment the event is sent.
    auto add = [&](const std::string& Name, const std::string& Members, const std::string& State = {}) {
        t += FStepMs;
        FTimed.push_back({t, EventLine(Name, Members), State});
    };
    if (NeedCalibration) {
        add("StartCalibration", "\"Mount\":\"double\"", "Calibrating");
        add("CalibrationComplete", "\"Mount\":\"double\"");
        // Set at once, not when the event goes out, so a second guide request in between does not
        // calibrate again.
        FCalibrated = true;
    }
    if (Dither)
        add("GuidingDithered", "\"dx\":1.0,\"dy\":-1.0");
    else
        add("StartGuiding", "", "Guiding");
    add("SettleBegin", "");
    for (int i = 0; i < FGuideSteps; ++i) {
        // The distance shrinks by half a pixel per step: 2.0, 1.5, 1.0 and so on.
        add("Settling",
            "\"Distance\":" + nlohmann::json(2.0 - 0.5 * i).dump() + ",\"Time\":1.0,\"SettleTime\":10.0");
        add("GuideStep",
            "\"Frame\":" + std::to_string(i + 1) + ",\"RADistanceRaw\":0.25,\"DECDistanceRaw\":-0.5");
    }
    // In a mode other than smOk and smFail no SettleDone is queued, and the client is left waiting
    // for it.
    if (FSettle == smOk) add("SettleDone", "\"Status\":0,\"TotalFrames\":5,\"DroppedFrames\":0");
    if (FSettle == smFail)
        add("SettleDone",
            "\"Status\":1,\"Error\":\"timed-out waiting for guider to settle\",\"TotalFrames\":5");
    // Merges with events still queued from an earlier request. Run looks only at the front, so the
    // order by time must hold; a stable sort keeps events of equal time, as with a step of 0, in
    // sequence.
    std::stable_sort(FTimed.begin(), FTimed.end(),
                     [](const TTimed& A, const TTimed& B) { return A.At < B.At; });
}

void TPhd2Double::HandleLine(const std::string& Line) {
    // Called with FLock held.
    nlohmann::json j = nlohmann::json::parse(Line, nullptr, false);
    // Valid JSON that is not an object, such as an array, gets the same answer. The id is null
    // because none could be read.
    if (j.is_discarded() || !j.is_object()) {
        WriteLocked(
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null}\r\n");
        return;
    }
    const std::string method = j.value("method", std::string());
    // Kept as JSON text so that a number or a string returns exactly as sent; a request without an
    // id is answered with null.
    const std::string id = j.contains("id") ? j["id"].dump() : std::string("null");
    // Checked before the method names, so a test can script an error for an unknown method too.
    if (auto e = FErrors.find(method); e != FErrors.end()) {
        RespondError(method, id, e->second.first, e->second.second);
        return;
    }
    const nlohmann::json params = j.contains("params") ? j["params"] : nlohmann::json();
    if (method == "get_connected") {
        Respond(method, id, FEquipment ? "true" : "false");
    } else if (method == "get_pixel_scale") {
        Respond(method, id, FPixelScale < 0 ? std::string("null") : nlohmann::json(FPixelScale).dump());
    } else if (method == "set_connected") {
        if (!params.is_array() || params.size() != 1 || !params[0].is_boolean()) {
            RespondError(method, id, -32602, "invalid params");
            return;
        }
        FEquipment = params[0].get<bool>();
        Respond(method, id, "0");
    } else if (method == "guide") {
        if (!params.is_object() || !params.contains("settle")) {
            RespondError(method, id, -32602, "invalid params");
        } else if (!FEquipment) {
            RespondError(method, id, 1, "cannot guide while equipment is not connected");
        } else {
            // Written before scheduling, and events leave only through Run, so the reply precedes
            // them even with a step of 0.
            Respond(method, id, "0");
            const bool recal = params.value("recalibrate", false);
            // The first guide request calibrates unless the test declared the mount calibrated;
            // recalibrate forces it.
            ScheduleSettle(false, recal || !FCalibrated);
            // Dither is accepted from here on, although FState turns to Guiding only when the
            // StartGuiding event is sent.
            FGuiding = true;
        }
    } else if (method == "dither") {
        if (!params.is_object() || !params.contains("amount")) {
            RespondError(method, id, -32602, "invalid params");
        } else if (!FGuiding) {
            RespondError(method, id, 1, "cannot dither if not guiding");
        } else {
            Respond(method, id, "0");
            ScheduleSettle(true, false);
        }
    } else if (method == "stop_capture") {
        Respond(method, id, "0");
        // Drops the rest of a settle sequence, which would otherwise report guiding after the
        // stop.
        FTimed.clear();
        if (FGuiding) WriteLocked(EventLine("GuidingStopped", ""));
        if (FState == "Looping") WriteLocked(EventLine("LoopingExposuresStopped", ""));
        FGuiding = false;
        FState = "Stopped";
    } else {
        RespondError(method, id, -32601, "method not found");
    }
}

void TPhd2Double::ReadClient(int Fd) {
    char buf[4096];
    std::lock_guard<std::mutex> g(FLock);
    if (Fd != FClient) return; // closed (and perhaps reused) by the script meanwhile
    // Must not block, because FLock is held and the test's calls need it.
    const ssize_t n = ::recv(FClient, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        DropClientLocked(false);
        return;
    }
    if (n < 0) return;
    FInBuf.append(buf, size_t(n));
    // An incomplete last line stays in FInBuf until its line feed arrives; one receive may also
    // hold several requests.
    for (size_t lf; (lf = FInBuf.find('\n')) != std::string::npos;) {
        std::string line = FInBuf.substr(0, lf);
        FInBuf.erase(0, lf + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        size_t a = 0;
        while (a < line.size() && (line[a] == '\r' || line[a] == ' '))
            ++a;
        line.erase(0, a);
        // Blank lines are neither recorded nor answered.
        if (line.empty()) continue;
        // The lock is held for the whole batch, so a test that finds the line through a wait can
        // rely on it having been handled.
        FReceived.push_back(line);
        HandleLine(line);
    }
    FCond.notify_all();
}

void TPhd2Double::Run() {
    while (!FStop) {
        pollfd fds[3];
        int n = 0;
        fds[n++] = {FWake[0], POLLIN, 0};
        fds[n++] = {FListen, POLLIN, 0};
        int timeout = 50;
        {
            std::lock_guard<std::mutex> g(FLock);
            // The third slot exists only while a client is connected and being read, hence the
            // check of n before it is used.
            if (FClient >= 0 && FReading) fds[n++] = {FClient, POLLIN, 0};
            const int64_t now = NowMs();
            // Sleeps at most 50 ms, less if an event is due sooner: one due in 20 ms gives 20, an
            // overdue one gives 0.
            for (const auto& t : FTimed)
                timeout = std::max(0, std::min<int>(timeout, int(t.At - now)));
        }
        ::poll(fds, nfds_t(n), timeout);
        if (fds[0].revents) {
            char c[64];
            // Empties the pipe, or the next poll would return at once again.
            while (::read(FWake[0], c, sizeof(c)) > 0) {
            }
        }
        // What the old client sent before it reconnected is read before the new connection
        // replaces it (and drops its unread bytes).
        if (n > 2 && fds[2].revents) ReadClient(fds[2].fd);
        if (fds[1].revents & POLLIN) Accept();
        std::lock_guard<std::mutex> g(FLock);
        const int64_t now = NowMs();
        // Sends everything due in queue order, and moves the state along with the event that
        // announces it.
        while (!FTimed.empty() && FTimed.front().At <= now) {
            TTimed t = std::move(FTimed.front());
            FTimed.erase(FTimed.begin());
            if (!t.State.empty()) FState = t.State;
            WriteLocked(t.Bytes);
        }
    }
}

TFullBacklog::TFullBacklog() {
    FListen = ListenLoopback(0, 0);
    FPort = PortOf(FListen);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(FPort);
    // Linux keeps one connection queued for a backlog of 0; two fillers make sure it is full.
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, since the connect that finds the queue full would otherwise hang here.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // Kept open until destruction so that the fillers go on occupying the queue, which is
        // never emptied by an accept.
        FFillers.push_back(fd);
    }
    ::usleep(100000); // the handshakes of the fillers complete (or stall) before the test connects
}

TFullBacklog::~TFullBacklog() {
    for (int fd : FFillers)
        ::close(fd);
    ::close(FListen);
}

} // namespace zorvtest
