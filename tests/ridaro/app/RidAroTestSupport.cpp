/*
 * Sends requests to a server under test in two ways: as raw bytes over a TCP socket, or as a
 * filled-in request object handed straight to the server's HandleRequest. On the socket path the
 * GET and PUT helpers only build the text; RawExchange connects, sends, reads until the connection
 * ends and splits the reply at the first blank line. The direct path needs no port, so it also
 * works on a rig that was not started. A global object sets the configuration folder for the whole
 * process before main runs.
 */
#include "RidAroTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "TestSupport.h"
#include "uCommon.h"

namespace ridtest {

namespace {

// Every test program of the server keeps its lock files in a configuration folder of its own.
struct TConfigDir {
    zorvtest::TempDir Dir;
    TConfigDir() { ::setenv("ZORV_CONFIG_DIR", Dir.path().c_str(), 1); }
};
// Lives until the program exits, so the folder object outlasts each test that uses the path.
TConfigDir gConfigDir;

} // namespace

std::string TRawReply::Header(const std::string& Name) const {
    // Starting at the first line break skips the status line. Names match without regard to case,
    // the first match wins, and a missing header gives the same empty string as an empty one.
    size_t pos = Head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < Head.size()) {
        const size_t end = Head.find("\r\n", pos + 2);
        // The last header has no line break after it, since RawExchange cuts Head before the blank
        // line.
        const std::string line =
            Head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && AsciiSameText(line.substr(0, colon), Name))
            return TrimText(line.substr(colon + 1));
        pos = end;
    }
    return {};
}

int ConnectTo(uint16_t Port, const std::string& To, const std::string& From) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (!From.empty()) {
        // The port stays 0, so the system picks a free source port and only the address is fixed.
        sockaddr_in b{};
        b.sin_family = AF_INET;
        ::inet_pton(AF_INET, From.c_str(), &b.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            ::close(s);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    ::inet_pton(AF_INET, To.c_str(), &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    // The caller owns the socket and must close it.
    return s;
}

TRawReply RawExchange(uint16_t Port, const std::string& Bytes, const std::string& From,
                      const std::string& To) {
    TRawReply r;
    const int s = ConnectTo(Port, To, From);
    if (s < 0) return r;
    size_t sent = 0;
    while (sent < Bytes.size()) {
        const ssize_t n = ::send(s, Bytes.data() + sent, Bytes.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the server may have answered and closed before
        // taking all the bytes, and that reply is still read.
        if (n <= 0) break;
        sent += size_t(n);
    }
    std::string all;
    char buf[65536];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        // The 60 s limit applies to each wait, not to the whole reply.
        if (::poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            // Only an orderly close counts; a timeout or a receive error leaves Complete false but
            // keeps the bytes read so far.
            r.Complete = n == 0;
            break;
        }
        all.append(buf, size_t(n));
    }
    ::close(s);
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) {
        r.Head = all;
        return r;
    }
    r.Head = all.substr(0, end);
    r.Body = all.substr(end + 4);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, after eight characters and a space.
    if (r.Head.size() > 12) r.Status = std::atoi(r.Head.c_str() + 9);
    return r;
}

TRawReply HttpGet(uint16_t Port, const std::string& Target, const std::string& Accept) {
    return RawExchange(Port,
                       "GET " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + Accept + "\r\n\r\n");
}

TRawReply HttpPut(uint16_t Port, const std::string& Path, const std::string& Form) {
    return RawExchange(
        Port, "PUT " + Path +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: " +
                  std::to_string(Form.size()) + "\r\n\r\n" + Form);
}

TRidAroResponse Dispatch(TRidAroServer& Server, const std::string& Method, const std::string& Target,
                         const std::string& Body, const std::string& Remote, const std::string& Accept) {
    TRidAroRequest q;
    q.Method = Method;
    q.Target = Target;
    q.Body = Body;
    q.RemoteAddress = Remote;
    q.Accept = Accept;
    TRidAroResponse r;
    Server.HandleRequest(q, r);
    return r;
}

TServerRig::TServerRig(bool TestClock, const std::string& Bind) {
    std::shared_ptr<TWorkerClock> clock = TWorkerClock::Real();
    if (TestClock) {
        Clock = std::make_shared<TTestClock>();
        clock = Clock;
    }
    // The camera control and the server share one clock, so advancing a test clock moves both.
    Control->Clock = clock;
    Server = std::make_unique<TRidAroServer>(0, TestCameraFactory(Control), TRidAroDeviceFactory::BuiltIn(),
                                             clock);
    Server->BindAddress = Bind;
}

} // namespace ridtest
