/*
 * Resolves a host name and tries the resulting addresses in turn, giving the caller ownership of
 * the first socket that connects. ConnectTcp divides the remaining time among the addresses,
 * ConnectWithin spends one share on a non-blocking connect and returns an errno value, and
 * SocketErrorText turns that value into the message of the exception thrown when no address works.
 */
#include "uTcpConnect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "uTranslate.h"

namespace {

// Connects fd within Ms; 0 or an errno value.
int ConnectWithin(int fd, const sockaddr* Addr, socklen_t Len, int64_t Ms) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (::connect(fd, Addr, Len) != 0) {
        err = errno;
        // The handshake continues in the background; any other error is final and skips the wait.
        if (err == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            const int64_t deadline = TickCount64() + std::max<int64_t>(0, Ms);
            int rc;
            for (;;) {
                // Recomputed on each pass, so a signal does not restart the full wait. Clamped
                // because a negative time-out makes poll wait without limit.
                const int left = int(std::max<int64_t>(0, deadline - TickCount64()));
                rc = ::poll(&pfd, 1, left);
                if (rc < 0 && errno == EINTR) continue;
                break;
            }
            if (rc == 0) {
                err = ETIMEDOUT;
            } else if (rc < 0) {
                err = errno;
            } else {
                // POLLOUT or an error event only says the attempt has ended; SO_ERROR holds its
                // result, 0 when connected.
                socklen_t len = sizeof(err);
                err = 0;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
    }
    if (err == 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return err;
}

} // namespace

int ConnectTcp(const std::string& Host, int32_t Port, int32_t TimeoutMs) {
    const int64_t deadline = TickCount64() + std::max(0, TimeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(Port);
    const int g = ::getaddrinfo(Host.c_str(), service.c_str(), &hints, &res);
    // For EAI_SYSTEM the actual cause is in errno.
    if (g != 0) throw ETcpConnectError(g == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(g));
    std::vector<const addrinfo*> addrs;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next)
        addrs.push_back(ai);
    std::string reason = Translate("no address");
    int fd = -1;
    for (size_t i = 0; i < addrs.size(); ++i) {
        const addrinfo* ai = addrs[i];
        const int64_t left = std::max<int64_t>(0, deadline - TickCount64());
        // With 9000 ms left and three addresses the first gets 3000; if it is refused at once, the
        // second gets about 4500.
        const int64_t share = left / int64_t(addrs.size() - i);
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            reason = SocketErrorText(errno);
            continue;
        }
        const int err = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, share);
        if (err == 0) break;
        reason = SocketErrorText(err);
        ::close(fd);
        // Without this reset, a failure on the last address would return a closed descriptor
        // instead of throwing.
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) throw ETcpConnectError(reason);
    return fd;
}

std::string SocketErrorText(int Error) {
    switch (Error) {
    case ECONNREFUSED:
        return Translate("Connection refused");
    case ETIMEDOUT:
        return Translate("Connection timed out");
    case EHOSTUNREACH:
        return Translate("No route to host");
    case ENETUNREACH:
        return Translate("Network is unreachable");
    case ECONNRESET:
        return Translate("Connection reset by peer");
    default:
        return std::strerror(Error);
    }
}
