#include "RidAroHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <fmt/printf.h>

#include "uCoreUtils.h"
#include "uTranslate.h"

namespace http = boost::beast::http;

namespace {

int64_t MonoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* ReasonOf(int32_t Status) {
    switch (Status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

void PlainReply(TRidAroResponse& R, int32_t Status, const std::string& Text) {
    R.Status = Status;
    R.ContentType = "text/plain";
    R.Body = Text;
    R.Stream.reset();
}

// Waits until the socket is readable or writable, in slices so that a stop is noticed.
// Answers false on time-out or stop.
bool WaitSocket(int Socket, short Events, int TimeoutMs, const std::atomic<bool>* Stopping) {
    const int64_t end = MonoMs() + TimeoutMs;
    for (;;) {
        if (Stopping && Stopping->load()) return false;
        const int64_t left = end - MonoMs();
        if (left <= 0) return false;
        pollfd p{Socket, Events, 0};
        const int r = ::poll(&p, 1, int(std::min<int64_t>(left, 100)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Sends the iovecs completely (sendmsg with MSG_NOSIGNAL, so a client gone mid-reply gives an
// error instead of a signal). A reply that makes no progress for kSendStallMs is given up, and
// every reply at once when the server stops.
bool SendVec(int Socket, iovec* Vec, int Count, const std::atomic<bool>* Stopping, int Flags = 0) {
    while (Count > 0) {
        msghdr m{};
        m.msg_iov = Vec;
        m.msg_iovlen = size_t(Count);
        const ssize_t n = ::sendmsg(Socket, &m, MSG_NOSIGNAL | MSG_DONTWAIT | Flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // A reader that stops reading must not hold the server's end: the wait gives up as
            // soon as the server stops.
            if (!WaitSocket(Socket, POLLOUT, TRidAroHttp::kSendStallMs, Stopping)) return false;
            continue;
        }
        size_t left = size_t(n);
        while (Count > 0 && left >= Vec->iov_len) {
            left -= Vec->iov_len;
            ++Vec;
            --Count;
        }
        if (Count > 0) {
            Vec->iov_base = static_cast<char*>(Vec->iov_base) + left;
            Vec->iov_len -= left;
        }
    }
    return true;
}

// Sends Length prepared bytes in one large block after another. The socket stays blocking with
// a short send time-out, so that the kernel itself waits for room in the socket buffer (waiting
// in poll between short non-blocking sends cost a third of the rate); between the slices a stop,
// or a reader that takes nothing for kSendStallMs, ends the reply.
bool SendPrepared(int Socket, const char* Data, uint64_t Length, const std::atomic<bool>* Stopping) {
    timeval before{};
    socklen_t len = sizeof before;
    ::getsockopt(Socket, SOL_SOCKET, SO_SNDTIMEO, &before, &len);
    const timeval slice{0, 100000};
    ::setsockopt(Socket, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    bool ok = true;
    int64_t progress = MonoMs();
    while (Length > 0) {
        if (Stopping && Stopping->load()) {
            ok = false;
            break;
        }
        const ssize_t n =
            ::send(Socket, Data, size_t(std::min<uint64_t>(Length, uint64_t(1) << 30)), MSG_NOSIGNAL);
        if (n > 0) {
            Data += n;
            Length -= uint64_t(n);
            progress = MonoMs();
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) &&
            MonoMs() - progress < TRidAroHttp::kSendStallMs)
            continue;
        ok = false; // stalled or gone
        break;
    }
    ::setsockopt(Socket, SOL_SOCKET, SO_SNDTIMEO, &before, sizeof before);
    return ok;
}

} // namespace

std::string ResponseHead(const TRidAroResponse& Response) {
    std::string h =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", Response.Status,
                    ReasonOf(Response.Status), Response.ContentType, Response.BodySize());
    for (const auto& [name, value] : Response.Headers) {
        h += name;
        h += ": ";
        h += value;
        h += "\r\n";
    }
    h += "\r\n";
    return h;
}

bool SendResponse(int Socket, const TRidAroResponse& Response, const std::atomic<bool>* Stopping) {
    std::string head = ResponseHead(Response);
    if (!Response.Stream) {
        iovec v[2] = {{head.data(), head.size()},
                      {const_cast<char*>(Response.Body.data()), Response.Body.size()}};
        return SendVec(Socket, v, Response.Body.empty() ? 1 : 2, Stopping);
    }
    if (const char* prepared = Response.Stream->Prepared()) {
        // Head and prefix leave together, the prepared bytes right behind them.
        std::string prefix = Response.Stream->Prefix();
        iovec v[2] = {{head.data(), head.size()}, {prefix.data(), prefix.size()}};
        if (!SendVec(Socket, v, prefix.empty() ? 1 : 2, Stopping, MSG_MORE)) return false;
        const uint64_t size = Response.Stream->Size();
        return SendPrepared(Socket, prepared, size - std::min<uint64_t>(size, prefix.size()), Stopping);
    }

    // The head goes out with the first piece of the body, which is never copied after its fill.
    bool headSent = false, ok = true;
    Response.Stream->Write([&](const char* Data, size_t Size) {
        iovec v[2];
        int n = 0;
        if (!headSent) v[n++] = {head.data(), head.size()};
        if (Size > 0) v[n++] = {const_cast<char*>(Data), Size};
        headSent = true;
        ok = SendVec(Socket, v, n, Stopping);
        return ok;
    });
    if (ok && !headSent) {
        iovec v{head.data(), head.size()};
        ok = SendVec(Socket, &v, 1, Stopping);
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------

TRidAroHttp::TRidAroHttp(const std::string& BindAddress, uint16_t Port, TRidAroHandler Handler,
                         std::function<void()> OnAcceptIdle)
    : FBindAddress(BindAddress), FPort(Port), FHandler(std::move(Handler)),
      FOnAcceptIdle(std::move(OnAcceptIdle)) {}

TRidAroHttp::~TRidAroHttp() {
    if (FSocket >= 0) ::close(FSocket);
    StopConnections();
}

void TRidAroHttp::Listen() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(FPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!FBindAddress.empty() && ::inet_pton(AF_INET, FBindAddress.c_str(), &a.sin_addr) != 1)
        throw Exception(Translate("invalid bind address ") + FBindAddress);
    // Non-blocking, so that the accept loop takes every waiting connection in one turn.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) throw Exception(Translate("cannot create a socket: ") + std::strerror(errno));
    // On Linux address reuse only lets a restart bind while old connections linger in TIME_WAIT;
    // it never lets two listeners share the port.
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, kListenQueue) != 0) {
        const int e = errno;
        ::close(s);
        throw Exception(fmt::sprintf(Translate("cannot listen on %s:%d: %s"),
                                     FBindAddress.empty() ? "0.0.0.0" : FBindAddress, int(FPort),
                                     std::strerror(e)));
    }
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    FBoundPort = ntohs(a.sin_port);
    FSocket = s;
}

void TRidAroHttp::Run() {
    while (FActive.load()) {
        pollfd p{FSocket, POLLIN, 0};
        const int r = ::poll(&p, 1, kAcceptIdleMs);
        Reap();
        if (r <= 0) {
            if (FOnAcceptIdle) FOnAcceptIdle();
            continue;
        }
        // Every connection that waits is taken now, not one per wake-up: a burst of clients
        // leaves the listen queue at once.
        for (int taken = 0; taken < kMaxConnections + kLoopbackReserve && FActive.load(); ++taken) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const int c = ::accept4(FSocket, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break; // EAGAIN: the queue is empty (other errors: the next turn tries again)
            }
            char text[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::lock_guard<std::mutex> lock(FConnLock);
            bool commandOnly = false;
            if (!Admit(text, commandOnly)) {
                RefuseBusy(c);
                continue;
            }
            try {
                FConnections.push_back(
                    std::make_unique<TRidAroConnection>(*this, c, text, MonoMs(), commandOnly));
            } catch (const std::exception&) {
                // No thread for it: the constructor closed the socket.
            }
        }
    }
}

bool TRidAroHttp::Admit(const std::string& Peer, bool& CommandOnly) {
    const int64_t now = MonoMs();
    // The oldest idle connection among those the filter accepts, with their count.
    const auto oldestIdle = [&](bool SamePeer, int32_t& Count) {
        TRidAroConnection* oldest = nullptr;
        int64_t since = 0;
        Count = 0;
        for (const auto& c : FConnections) {
            if (c->Finished() || (SamePeer && c->Remote() != Peer)) continue;
            const int64_t t = c->IdleSince(now, kIdleGraceMs);
            if (t == 0) continue;
            ++Count;
            if (!oldest || t < since) {
                oldest = c.get();
                since = t;
            }
        }
        return oldest;
    };
    int32_t idle = 0;
    // Slow or idle connections of one peer are bounded, so they cannot take every place.
    if (TRidAroConnection* c = oldestIdle(true, idle); c && idle >= kMaxIdlePerPeer) c->Evict();
    int32_t live = 0;
    for (const auto& c : FConnections)
        if (!c->Finished() && !c->Evicted()) ++live;
    if (live < kMaxConnections) return true;
    // At the limit a complete request still gets a place: the longest idle connection goes.
    if (TRidAroConnection* c = oldestIdle(false, idle)) {
        c->Evict();
        return true;
    }
    // Every place serves a request: a local client may still reach the command channel.
    if (IsLoopbackClient(Peer) && live < kMaxConnections + kLoopbackReserve) {
        CommandOnly = true;
        return true;
    }
    return false;
}

void TRidAroHttp::RefuseBusy(int Socket) {
    TRidAroResponse r;
    PlainReply(r, 503, "too many connections");
    r.SetHeader("Connection", "close");
    const std::string head = ResponseHead(r);
    const std::string all = head + r.Body;
    // The accept loop never waits on a client: what the socket buffer takes goes out.
    [[maybe_unused]] const ssize_t n = ::send(Socket, all.data(), all.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(Socket, SHUT_WR);
    ::close(Socket);
}

void TRidAroHttp::Reap() {
    std::vector<std::unique_ptr<TRidAroConnection>> done;
    {
        std::lock_guard<std::mutex> lock(FConnLock);
        auto it = std::partition(FConnections.begin(), FConnections.end(),
                                 [](const std::unique_ptr<TRidAroConnection>& c) { return !c->Finished(); });
        for (auto i = it; i != FConnections.end(); ++i)
            done.push_back(std::move(*i));
        FConnections.erase(it, FConnections.end());
    }
    done.clear(); // joins outside the lock
}

int32_t TRidAroHttp::LiveConnections() {
    std::lock_guard<std::mutex> lock(FConnLock);
    int32_t n = 0;
    for (const auto& c : FConnections)
        if (!c->Finished() && !c->Evicted()) ++n;
    return n;
}

void TRidAroHttp::StopConnections() {
    FStopping.store(true);
    std::vector<std::unique_ptr<TRidAroConnection>> all;
    {
        std::lock_guard<std::mutex> lock(FConnLock);
        all.swap(FConnections);
    }
    all.clear(); // each destructor joins its thread
}

void TRidAroHttp::Handle(const TRidAroRequest& Request, TRidAroResponse& Response) {
    try {
        FHandler(Request, Response);
    } catch (const std::exception& e) {
        PlainReply(Response, 500, e.what());
    } catch (...) {
        PlainReply(Response, 500, "internal error");
    }
}

// ---------------------------------------------------------------------------------------------

TRidAroConnection::TRidAroConnection(TRidAroHttp& Server, int Socket, const std::string& RemoteAddress,
                                     int64_t AcceptMs, bool CommandOnly)
    : FServer(Server), FSocket(Socket), FRemote(RemoteAddress), FCommandOnly(CommandOnly),
      FPhaseMs(AcceptMs) {
    try {
        Start();
    } catch (...) {
        CloseSocket();
        throw;
    }
}

TRidAroConnection::~TRidAroConnection() {
    WaitFor();
    CloseSocket();
}

void TRidAroConnection::CloseSocket() {
    std::lock_guard<std::mutex> hold(FSocketLock);
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
}

void TRidAroConnection::SetPhase(TPhase Phase) {
    FPhaseMs.store(MonoMs());
    FPhase.store(Phase);
}

int64_t TRidAroConnection::IdleSince(int64_t Now, int GraceMs) const {
    if (FPhase.load() == cpBusy || FEvicted.load()) return 0;
    const int64_t since = FPhaseMs.load();
    return Now - since > GraceMs ? std::max<int64_t>(since, 1) : 0;
}

void TRidAroConnection::Evict() {
    std::lock_guard<std::mutex> hold(FSocketLock);
    if (FEvicted.exchange(true) || FSocket < 0) return;
    ::shutdown(FSocket, SHUT_RDWR);
}

// ---------------------------------------------------------------------------------------------

struct TRidAroRequestReader::TImpl {
    http::request_parser<http::string_body> Parser;
    // The parser consumes only whole pieces (the head as a whole), so unconsumed bytes stay in
    // the buffer until more arrive. The buffer never holds more than a head and a body allow.
    std::string Buffer;
    size_t Pos = 0;
};

TRidAroRequestReader::TRidAroRequestReader() : F(std::make_unique<TImpl>()) {
    F->Parser.header_limit(std::uint32_t(TRidAroHttp::kMaxHead));
    F->Parser.body_limit(TRidAroHttp::kMaxBody);
    F->Parser.eager(true);
}

TRidAroRequestReader::~TRidAroRequestReader() = default;

TRidAroRequestReader::TState TRidAroRequestReader::Fail(int32_t Status, const std::string& Text) {
    ErrorStatus = Status;
    ErrorText = Text;
    return rsFailed;
}

bool TRidAroRequestReader::HeadDone() const {
    return F->Parser.is_header_done();
}

TRidAroRequestReader::TState TRidAroRequestReader::Feed(const char* Data, size_t Size) {
    auto& parser = F->Parser;
    if (parser.is_done()) return rsDone;
    F->Buffer.erase(0, F->Pos);
    F->Pos = 0;
    F->Buffer.append(Data, Size);
    while (F->Pos < F->Buffer.size() && !parser.is_done()) {
        boost::beast::error_code ec;
        const size_t used =
            parser.put(boost::asio::buffer(F->Buffer.data() + F->Pos, F->Buffer.size() - F->Pos), ec);
        F->Pos += used;
        if (ec == http::error::need_more) break;
        if (ec == http::error::header_limit) return Fail(431, "request head too large");
        if (ec == http::error::body_limit) return Fail(413, "request body too large");
        if (ec) return Fail(400, "bad request: " + ec.message());
        if (used == 0) break;
    }
    if (parser.is_done()) return rsDone;
    if (F->Buffer.size() - F->Pos > TRidAroHttp::kMaxHead + TRidAroHttp::kMaxBody)
        return Fail(413, "request too large");
    return rsNeedMore;
}

void TRidAroRequestReader::Take(TRidAroRequest& Request) {
    const auto& msg = F->Parser.get();
    Request.Method = std::string(msg.method_string());
    Request.Target = std::string(msg.target());
    if (auto it = msg.find(http::field::accept); it != msg.end()) Request.Accept = std::string(it->value());
    if (auto it = msg.find(http::field::content_type); it != msg.end())
        Request.ContentType = std::string(it->value());
    Request.Body = msg.body();
}

bool TRidAroConnection::ReadRequest(TRidAroRequest& Request, TRidAroResponse& Error) {
    TRidAroRequestReader reader;
    const int64_t start = FPhaseMs.load();
    const int64_t whole = start + FServer.RequestTimeoutMs.load();
    // The head must come soon: a connection that only trickles one ties up a place for little.
    const int64_t head = std::min(whole, start + int64_t(FServer.HeadTimeoutMs.load()));
    char chunk[8192];
    for (;;) {
        const int64_t deadline = reader.HeadDone() ? whole : head;
        const int64_t left = deadline - MonoMs();
        if (left <= 0 || !WaitSocket(FSocket, POLLIN, int(left), &FServer.StoppingFlag())) {
            if (MonoMs() >= deadline) PlainReply(Error, 408, "request not complete in time");
            return false;
        }
        const ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false; // the client gave up
        const auto state = reader.Feed(chunk, size_t(n));
        if (state == TRidAroRequestReader::rsFailed) {
            PlainReply(Error, reader.ErrorStatus, reader.ErrorText);
            return false;
        }
        if (state == TRidAroRequestReader::rsDone) break;
    }
    reader.Take(Request);
    Request.RemoteAddress = FRemote;
    return true;
}

void TRidAroConnection::Drain() {
    // A client that sent more than was read must not see its connection reset before it has
    // read the reply: read and discard until it closes, for at most five seconds.
    const int64_t end = MonoMs() + TRidAroHttp::kDrainMs;
    char buf[1024];
    for (;;) {
        const int64_t left = end - MonoMs();
        if (left <= 0) return;
        if (!WaitSocket(FSocket, POLLIN, int(std::min<int64_t>(left, TRidAroHttp::kDrainReadTimeoutMs)),
                        &FServer.StoppingFlag()))
            return;
        const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
        if (n <= 0) return;
    }
}

void TRidAroConnection::Execute() {
    TRidAroRequest request;
    TRidAroResponse response;
    response.SetHeader("Connection", "close");
    bool answer = true;
    if (ReadRequest(request, response)) {
        SetPhase(cpBusy);
        if (FCommandOnly && AsciiLowerCase(request.Target).rfind("/zorvridaro/", 0) != 0)
            PlainReply(response, 503, "too many connections");
        else
            FServer.Handle(request, response);
    } else {
        answer = response.Status != 200 && !FEvicted.load(); // a parse error or time-out has its own reply
    }
    if (answer) {
        SetPhase(cpBusy);
        response.SetHeader("Connection", "close");
        const bool sent = SendResponse(FSocket, response, &FServer.StoppingFlag());
        response.Stream.reset(); // the image is not held while the client closes
        if (!sent) {
            CloseSocket();
            return;
        }
    }
    SetPhase(cpDrain);
    ::shutdown(FSocket, SHUT_WR);
    Drain();
    CloseSocket();
}

// ---------------------------------------------------------------------------------------------

TRidAroHttpThread::TRidAroHttpThread(TRidAroHttp& Server) : FServer(Server) {
    Start();
}

TRidAroHttpThread::~TRidAroHttpThread() {
    FServer.SetActive(false);
    WaitFor();
}

void TRidAroHttpThread::Execute() {
    FServer.Run();
}
