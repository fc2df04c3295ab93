// Client side of Alpaca discovery (a UDP broadcast that Alpaca servers answer with their HTTP
// port) and of the Alpaca management API (the devices a server offers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct TAlpacaServer {
    std::string Address; // dotted IPv4 address of the reply's sender
    int32_t Port = 0;    // the Alpaca HTTP port the server announced
};
using TAlpacaServerArray = std::vector<TAlpacaServer>;

struct TAlpacaDeviceInfo {
    std::string Host;
    int32_t Port = 0;
    std::string ServerName;
    std::string DeviceName;
    std::string DeviceType;
    int32_t DeviceNumber = 0;
    std::string UniqueID;
};
using TAlpacaDeviceInfoArray = std::vector<TAlpacaDeviceInfo>;

// IPv4 addresses in network byte order.
using TInAddrArray = std::vector<uint32_t>;

constexpr uint16_t kAlpacaDiscoveryPort = 32227;

// Where the discovery request goes. The system's targets are 255.255.255.255, the directed
// broadcast address of every IPv4 interface and 127.0.0.1, on port 32227; tests substitute
// their own (loopback only).
class TDiscoveryTargets {
public:
    virtual ~TDiscoveryTargets() = default;
    virtual TInAddrArray Addresses() = 0; // in sending order
    virtual uint16_t Port() { return kAlpacaDiscoveryPort; }
};

class TSystemDiscoveryTargets : public TDiscoveryTargets {
public:
    TInAddrArray Addresses() override;
};

// Sends the discovery request and collects the replies for TimeoutMs; raises only when the
// socket cannot be created. Each server is listed once, in the order of the first replies.
void AlpacaDiscover(TAlpacaServerArray& Servers, int32_t TimeoutMs);
void AlpacaDiscover(TAlpacaServerArray& Servers, int32_t TimeoutMs, TDiscoveryTargets& Targets);

// The directed broadcast address of every IPv4 interface (getifaddrs); raises when the
// interfaces cannot be listed.
void LocalBroadcastAddresses(TInAddrArray& Addresses);

// One row of the interface table (network byte order).
struct TInterfaceAddress {
    uint32_t Address = 0;
    uint32_t Mask = 0;
};
// The rule of LocalBroadcastAddresses: rows with an address, a mask that is neither 0 nor
// 255.255.255.255 and an address outside 127.x give (address and mask) or (not mask), once each.
void BroadcastAddressesOf(const std::vector<TInterfaceAddress>& Rows, TInAddrArray& Addresses);

// HTTP GET of a management URL ("http://host:port/path"): connect time-out 2000 ms, I/O
// time-out 5000 ms, the reply at most 1 MiB and 10 s; returns the parsed reply. Raises
// EAlpacaError on failure (an HTTP status other than 200, a failed transfer, no JSON).
nlohmann::json AlpacaGetJson(const std::string& Url);
// "Value.ServerName" of the server's description; empty on any failure.
std::string AlpacaServerName(const std::string& Host, int32_t Port);
// The server's configured devices, only those of DeviceType (any case) when it is not empty.
void AlpacaConfiguredDevices(TAlpacaDeviceInfoArray& Devices, const std::string& Host, int32_t Port,
                             const std::string& DeviceType);
