/*
 * Answers discovery datagrams so that Alpaca clients on the network can learn the HTTP port. The
 * constructor creates and binds the socket and starts the thread if binding worked; the thread
 * then receives, checks and replies until it is told to stop. Answers counts the replies that were
 * sent.
 */
#include "RidAroDiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

TRidAroDiscovery::TRidAroDiscovery(int32_t APort, const std::string& BindAddress, uint16_t UdpPort)
    : Port(APort) {
    Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) return;
    // Address reuse lets other Alpaca servers of the machine share the discovery port: every
    // socket bound with it receives the broadcasts.
    const int one = 1;
    ::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The time-out of 250 * 1000 microseconds lets Execute look at the stop flag about four times
    // a second, which bounds the wait in the destructor.
    timeval tv{0, kReceiveTimeoutMs * 1000};
    ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(UdpPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A given address overwrites INADDR_ANY; a text that is not an IPv4 address leaves the object
    // not Ready.
    bool addressOk = BindAddress.empty() || ::inet_pton(AF_INET, BindAddress.c_str(), &a.sin_addr) == 1;
    if (addressOk && ::bind(Socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        if (::getsockname(Socket, reinterpret_cast<sockaddr*>(&a), &len) == 0) FBoundPort = ntohs(a.sin_port);
        Ready = true;
    }
    if (Ready) Start();
}

TRidAroDiscovery::~TRidAroDiscovery() {
    // The thread must have ended before the socket is closed, since it still receives on it.
    Terminate();
    WaitFor();
    if (Socket >= 0) ::close(Socket);
}

bool TRidAroDiscovery::IsDiscoveryRequest(const char* Data, size_t Size) {
    static const char kWord[] = "alpacadiscovery1";
    // The array's closing zero is not part of the word: 17 - 1 = 16 bytes.
    const size_t n = sizeof kWord - 1;
    if (Size < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(Data[i])) != kWord[i]) return false;
    return true;
}

void TRidAroDiscovery::Execute() {
    const std::string reply = "{\"AlpacaPort\":" + std::to_string(Port) + "}";
    char buf[256];
    while (!Terminated()) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(Socket, buf, 255, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (Terminated()) break;
        if (n <= 0) continue; // time-out or error: go on waiting
        if (!IsDiscoveryRequest(buf, size_t(n))) continue;
        if (::sendto(Socket, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
                     fl) >= 0)
            Answers.fetch_add(1);
    }
}
