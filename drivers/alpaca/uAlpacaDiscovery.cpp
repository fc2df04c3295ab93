/*
 * Finds Alpaca servers with a UDP request and asks them over HTTP which devices they offer.
 * AlpacaDiscover sends to the target addresses, then gathers replies until the time is up. The
 * address and port it yields are what AlpacaServerName and AlpacaConfiguredDevices need for their
 * URLs, and both fetch through AlpacaGetJson. The calls block their thread and share no state.
 * JSON fields are tested for their type before use, because a typed get on the wrong type throws.
 */
#include "alpaca/uAlpacaDiscovery.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/printf.h>

#include "alpaca/uAlpacaClient.h"
#include "uCommon.h"
#include "uTranslate.h"

using nlohmann::json;

namespace {

constexpr size_t kMaxManagementReply = 1 << 20;
// Limits the whole reply; the read time-out alone starts anew with each read, so a slow trickle of
// bytes could go on far longer.
constexpr int64_t kManagementDeadlineMs = 10000;

// Owns the descriptor, so it is closed on every way out of AlpacaDiscover, exceptions included.
// The constructor does not throw: Fd stays negative on failure and the caller must test it.
class TUdpSocket {
public:
    int Fd = -1;
    TUdpSocket() : Fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~TUdpSocket() {
        if (Fd >= 0) ::close(Fd);
    }
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;
};

} // namespace

TInAddrArray TSystemDiscoveryTargets::Addresses() {
    TInAddrArray out{htonl(INADDR_BROADCAST)};
    try {
        // A separate list is needed because LocalBroadcastAddresses clears its argument, which
        // would drop the limited broadcast already in out.
        TInAddrArray local;
        LocalBroadcastAddresses(local);
        out.insert(out.end(), local.begin(), local.end());
    } catch (const std::exception&) {
        // Without the interface list the limited broadcast and loopback still go out.
    }
    out.push_back(htonl(INADDR_LOOPBACK));
    return out;
}

void AlpacaDiscover(TAlpacaServerArray& Servers, int32_t TimeoutMs) {
    TSystemDiscoveryTargets targets;
    AlpacaDiscover(Servers, TimeoutMs, targets);
}

// Takes the full TimeoutMs however many servers answer. With zero or less the request still goes
// out, but no reply is read and the list stays empty.
void AlpacaDiscover(TAlpacaServerArray& Servers, int32_t TimeoutMs, TDiscoveryTargets& Targets) {
    Servers.clear();
    TUdpSocket sock;
    if (sock.Fd < 0) throw Exception(Translate("Discovery: cannot create UDP socket"));
    // Sockets refuse to send to a broadcast address until this option is set.
    const int on = 1;
    ::setsockopt(sock.Fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // 100000 microseconds: recvfrom gives up after 100 ms so that the loop can look at the clock.
    // On a silent network it would otherwise block for good.
    timeval tv{0, 100000};
    ::setsockopt(sock.Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    static const char kRequest[] = "alpacadiscovery1";
    const uint16_t port = Targets.Port();
    for (uint32_t addr : Targets.Addresses()) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // The port comes in host order and is swapped here; the addresses are in network order
        // already.
        to.sin_port = htons(port);
        to.sin_addr.s_addr = addr;
        // An unreachable target (no route, no broadcast on this network) is simply skipped.
        ::sendto(sock.Fd, kRequest, 16, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    const int64_t start = TickCount64();
    char buf[1024];
    while (TickCount64() - start < TimeoutMs) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sock.Fd, buf, 1023, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue; // nothing within 100 ms, or an error: check the time again
        int64_t announced = 0;
        try {
            // The datagram has no terminating zero, so its length must be passed.
            const json j = json::parse(std::string(buf, size_t(n)));
            if (!j.is_object()) continue;
            auto it = j.find("AlpacaPort");
            if (it != j.end() && it->is_number_integer()) announced = it->get<int64_t>();
        } catch (const json::exception&) {
            continue;
        }
        // Tested while still 64 bits wide: 4294978407 cut to 32 bits would pass as port 11111. The
        // 0 left by a missing port fails here too.
        if (announced < 1 || announced > 65535) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        TAlpacaServer server{text, int32_t(announced)};
        const bool known = std::any_of(Servers.begin(), Servers.end(), [&](const TAlpacaServer& s) {
            return s.Address == server.Address && s.Port == server.Port;
        });
        if (!known) Servers.push_back(server);
    }
}

void BroadcastAddressesOf(const std::vector<TInterfaceAddress>& Rows, TInAddrArray& Addresses) {
    Addresses.clear();
    for (const auto& r : Rows) {
        const uint32_t hostOrder = ntohl(r.Address);
        // Only the 127 test needs host order, to have the first octet in the top bits.
        if (r.Address == 0 || r.Mask == 0 || r.Mask == 0xFFFFFFFFu || (hostOrder >> 24) == 127) continue;
        const uint32_t broadcast = (r.Address & r.Mask) | ~r.Mask;
        if (std::find(Addresses.begin(), Addresses.end(), broadcast) == Addresses.end()) Addresses.push_back(broadcast);
    }
}

void LocalBroadcastAddresses(TInAddrArray& Addresses) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw Exception(fmt::sprintf("getifaddrs: %s", std::strerror(errno)));
    std::vector<TInterfaceAddress> rows;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // The list also holds entries of other families, and ifa_addr may be null.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        TInterfaceAddress row;
        row.Address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        row.Mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        rows.push_back(row);
    }
    ::freeifaddrs(list);
    BroadcastAddressesOf(rows, Addresses);
}

json AlpacaGetJson(const std::string& Url) {
    const size_t scheme = Url.find("://");
    const size_t slash = Url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    const std::string base = slash == std::string::npos ? Url : Url.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : Url.substr(slash);

    httplib::Client client(base);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    client.set_write_timeout(5, 0);
    // A redirect therefore ends below as an HTTP status error.
    client.set_follow_location(false);
    std::string body;
    bool tooLarge = false, tooSlow = false;
    const int64_t start = TickCount64();
    // Returning false from the receiver cancels the transfer, which makes result an error as well.
    // The two flags keep the real reason, so tooLarge is tested before result.
    auto result = client.Get(
        path, httplib::Headers{{"Accept", "application/json"}},
        [&](const char* data, size_t n) {
            if (body.size() + n > kMaxManagementReply) {
                tooLarge = true;
                return false;
            }
            body.append(data, n);
            if (TickCount64() - start > kManagementDeadlineMs) {
                tooSlow = true;
                return false;
            }
            return true;
        });
    if (tooLarge)
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("%s: reply larger than %d bytes"), Url,
                                                     int64_t(kMaxManagementReply)));
    if (!result || tooSlow)
        throw EAlpacaError(
            aeTransfer,
            fmt::sprintf("%s: %s", Url, tooSlow ? Translate("timeout") : httplib::to_string(result.error())));
    if (result->status != 200)
        throw EAlpacaError(aeHttpStatus, fmt::sprintf("%s: HTTP %d %s", Url, result->status, TrimText(body.substr(0, 300))));
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("%s: invalid JSON - %s"), Url, e.what()));
    }
}

// Swallows every failure, so a server without a readable description can still have its devices
// listed.
std::string AlpacaServerName(const std::string& Host, int32_t Port) {
    try {
        const json j = AlpacaGetJson(fmt::sprintf("http://%s:%d/management/v1/description", Host, Port));
        if (!j.is_object()) return std::string();
        auto v = j.find("Value");
        if (v == j.end() || !v->is_object()) return std::string();
        auto n = v->find("ServerName");
        return n != v->end() && n->is_string() ? n->get<std::string>() : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

// A failed device request raises, with Devices already empty; a JSON reply without a "Value" array
// gives an empty list and no error.
void AlpacaConfiguredDevices(TAlpacaDeviceInfoArray& Devices, const std::string& Host, int32_t Port,
                             const std::string& DeviceType) {
    Devices.clear();
    const std::string serverName = AlpacaServerName(Host, Port);
    const json j = AlpacaGetJson(fmt::sprintf("http://%s:%d/management/v1/configureddevices", Host, Port));
    if (!j.is_object()) return;
    auto v = j.find("Value");
    if (v == j.end() || !v->is_array()) return;
    auto text = [](const json& e, const char* key) {
        auto it = e.find(key);
        return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& e : *v) {
        if (!e.is_object()) continue;
        TAlpacaDeviceInfo d;
        d.DeviceType = text(e, "DeviceType");
        // An entry without a type has an empty one, so it passes only when no filter is given.
        if (!DeviceType.empty() && !AsciiSameText(d.DeviceType, DeviceType)) continue;
        d.Host = Host;
        d.Port = Port;
        d.ServerName = serverName;
        d.DeviceName = text(e, "DeviceName");
        d.UniqueID = text(e, "UniqueID");
        auto n = e.find("DeviceNumber");
        if (n != e.end() && n->is_number_integer()) d.DeviceNumber = n->get<int32_t>();
        Devices.push_back(d);
    }
}
