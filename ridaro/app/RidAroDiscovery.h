// Alpaca discovery responder: a thread on UDP port 32227 that answers every "alpacadiscovery1"
// datagram with the port of the simulator's Alpaca HTTP server.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "uWorkerThread.h"

class TRidAroDiscovery : public TWorkerThread {
public:
    static constexpr uint16_t kDiscoveryPort = 32227;
    static constexpr int kReceiveTimeoutMs = 250;

    int32_t Port;    // the Alpaca HTTP port announced
    int Socket = -1; // invalid when creating it failed
    bool Ready = false;
    std::atomic<int32_t> Answers{0};

    // BindAddress empty = every IPv4 address; UdpPort 0 takes an ephemeral port (tests).
    explicit TRidAroDiscovery(int32_t APort, const std::string& BindAddress = std::string(),
                              uint16_t UdpPort = kDiscoveryPort);
    ~TRidAroDiscovery() override;

    // The UDP port the socket is bound to (0 when not Ready).
    uint16_t BoundPort() const { return FBoundPort; }
    // The request rule: the text, lower-cased, begins with "alpacadiscovery1".
    static bool IsDiscoveryRequest(const char* Data, size_t Size);

protected:
    void Execute() override;

private:
    uint16_t FBoundPort = 0;
};
