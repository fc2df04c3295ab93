// Opening a TCP connection within a time-out, shared by the protocol clients (INDI, PHD2).
#pragma once

#include <cstdint>
#include <string>

#include "uCommon.h"

// A connection that could not be made; the message is the system's reason ("Connection refused",
// "Connection timed out", a resolver text).
class ETcpConnectError : public Exception {
public:
    explicit ETcpConnectError(const std::string& Reason) : Exception(Reason) {}
};

// A blocking TCP socket (SOCK_CLOEXEC) to Host:Port. One deadline of TimeoutMs covers the name
// resolution and every resolved address, tried in the resolver's order, so that "localhost"
// reaches whichever of 127.0.0.1 and ::1 is listening. Each address left gets an equal share of the
// remaining time, so one address that swallows its SYN cannot starve the others. Raises
// ETcpConnectError with the reason of the last address tried.
int ConnectTcp(const std::string& Host, int32_t Port, int32_t TimeoutMs);

// The reason of a failed connection or transfer in the program's language: the errors a user meets
// with a server that is not there (refused, timed out, unreachable, reset) are translated; any other
// is the system's text.
std::string SocketErrorText(int Error);
