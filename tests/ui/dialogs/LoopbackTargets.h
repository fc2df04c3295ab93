// Alpaca discovery sent only to 127.0.0.1, Copies datagrams to the responder's own port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include "alpaca/uAlpacaDiscovery.h"

namespace zorvtest {

class TLoopbackTargets : public TDiscoveryTargets {
public:
    TLoopbackTargets(int Port, int Copies) : FPort(uint16_t(Port)), FCopies(Copies) {}
    TInAddrArray Addresses() override { return TInAddrArray(size_t(FCopies), htonl(INADDR_LOOPBACK)); }
    uint16_t Port() override { return FPort; }

private:
    uint16_t FPort;
    int FCopies;
};

} // namespace zorvtest
