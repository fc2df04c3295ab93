#include "AlpacaTestServer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace zorvtest {

using nlohmann::json;

namespace {

std::string Lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The value of a PUT parameter as the member table keeps it.
json ParamValue(const std::string& text) {
    if (text == "true" || text == "True") return true;
    if (text == "false" || text == "False") return false;
    try {
        size_t used = 0;
        const double d = std::stod(text, &used);
        if (used == text.size()) {
            if (std::floor(d) == d && text.find_first_of(".eE") == std::string::npos) return int64_t(d);
            return d;
        }
    } catch (...) {
    }
    return text;
}

} // namespace

TAlpacaTestServer::TAlpacaTestServer(int KeepAliveTimeoutSec) : FServer(std::make_unique<httplib::Server>()) {
    FServer->set_keep_alive_timeout(KeepAliveTimeoutSec);
    FServer->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        TRecordedRequest rec;
        rec.Method = req.method;
        rec.Path = Lower(req.path);
        rec.Member = rec.Path.substr(rec.Path.rfind('/') + 1);
        for (const auto& [k, v] : req.params) rec.Params[k] = v;
        rec.Accept = req.get_header_value("Accept");
        int64_t clientTid = 0;
        for (const auto& [k, v] : req.params)
            if (Lower(k) == "clienttransactionid") clientTid = std::atoll(v.c_str());

        TMemberRule rule;
        bool hasRule = false;
        {
            std::lock_guard<std::mutex> lock(FLock);
            FRequests.push_back(rec);
            auto it = FRules.find(rec.Path);
            if (it != FRules.end()) {
                rule = it->second;
                hasRule = true;
            }
            if (req.method == "PUT" && (!hasRule || (rule.ErrorNumber == 0 && rule.HttpStatus == 0 && !rule.HasRaw))) {
                for (const auto& [k, v] : req.params)
                    if (Lower(k) == rec.Member) {
                        FRules[rec.Path].HasValue = true;
                        FRules[rec.Path].Value = ParamValue(v);
                    }
            }
        }
        if (rule.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.DelayMs));
        if (rule.HttpStatus != 0) {
            res.status = rule.HttpStatus;
            res.set_content(rule.RawBody, "text/html");
            return;
        }
        if (rule.TruncateAt >= 0) {
            auto body = std::make_shared<std::string>(rule.RawBody);
            const size_t send = size_t(std::min<int64_t>(rule.TruncateAt, int64_t(body->size())));
            res.set_content_provider(body->size(), rule.RawContentType,
                                     [body, send](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset < send) {
                                             sink.write(body->data() + offset, send - offset);
                                             return true;
                                         }
                                         return false; // the rest never comes: the connection closes
                                     });
            return;
        }
        if (rule.Chunked) {
            auto body = std::make_shared<std::string>(rule.RawBody);
            res.set_chunked_content_provider(rule.RawContentType, [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body->size()) {
                    sink.write(body->data() + offset, std::min<size_t>(1000, body->size() - offset));
                } else {
                    sink.done();
                }
                return true;
            });
            return;
        }
        if (rule.HasRaw) {
            res.set_content(rule.RawBody, rule.RawContentType);
            return;
        }
        json reply = json::object();
        reply["ClientTransactionID"] = clientTid;
        reply["ServerTransactionID"] = ++FServerTransaction;
        if (rule.ErrorNumber != 0) {
            reply["ErrorNumber"] = rule.ErrorNumber;
            reply["ErrorMessage"] = rule.ErrorMessage;
        } else if (req.method == "GET" && !rule.HasValue) {
            reply["ErrorNumber"] = 1024;
            reply["ErrorMessage"] = "Property " + rec.Member + " is not implemented";
        } else {
            if (req.method == "GET") reply["Value"] = rule.Value;
            reply["ErrorNumber"] = 0;
            reply["ErrorMessage"] = "";
        }
        res.set_content(reply.dump(), "application/json");
    };
    FServer->Get(".*", handler);
    FServer->Put(".*", handler);
    FPort = FServer->bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer->listen_after_bind(); });
    while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TAlpacaTestServer::~TAlpacaTestServer() {
    FServer->stop();
    if (FThread.joinable()) FThread.join();
}

std::string TAlpacaTestServer::Path(const std::string& Type, int Number, const std::string& Member) {
    return "/api/v1/" + Lower(Type) + "/" + std::to_string(Number) + "/" + Lower(Member);
}

TMemberRule& TAlpacaTestServer::Fresh(const std::string& Path) {
    TMemberRule& r = FRules[Lower(Path)];
    r = TMemberRule{};
    return r;
}

void TAlpacaTestServer::SetValue(const std::string& Path, const json& Value) {
    std::lock_guard<std::mutex> lock(FLock);
    TMemberRule& r = Fresh(Path);
    r.HasValue = true;
    r.Value = Value;
}

void TAlpacaTestServer::SetError(const std::string& Path, int32_t Number, const std::string& Message) {
    std::lock_guard<std::mutex> lock(FLock);
    TMemberRule& r = Fresh(Path);
    r.ErrorNumber = Number;
    r.ErrorMessage = Message;
}

void TAlpacaTestServer::SetHttpStatus(const std::string& Path, int32_t Status, const std::string& Body) {
    std::lock_guard<std::mutex> lock(FLock);
    TMemberRule& r = Fresh(Path);
    r.HttpStatus = Status;
    r.RawBody = Body;
}

void TAlpacaTestServer::SetRaw(const std::string& Path, const std::string& Body, const std::string& ContentType) {
    std::lock_guard<std::mutex> lock(FLock);
    TMemberRule& r = Fresh(Path);
    r.HasRaw = true;
    r.RawBody = Body;
    r.RawContentType = ContentType;
}

void TAlpacaTestServer::SetTruncated(const std::string& Path, const std::string& Body,
                                     const std::string& ContentType, int64_t SendBytes) {
    std::lock_guard<std::mutex> lock(FLock);
    TMemberRule& r = Fresh(Path);
    r.RawBody = Body;
    r.RawContentType = ContentType;
    r.TruncateAt = SendBytes;
}

void TAlpacaTestServer::SetChunked(const std::string& Path, const std::string& Body, const std::string& ContentType) {
    std::lock_guard<std::mutex> lock(FLock);
    TMemberRule& r = Fresh(Path);
    r.Chunked = true;
    r.RawBody = Body;
    r.RawContentType = ContentType;
}

void TAlpacaTestServer::SetDelay(const std::string& Path, int32_t DelayMs) {
    std::lock_guard<std::mutex> lock(FLock);
    FRules[Lower(Path)].DelayMs = DelayMs;
}

void TAlpacaTestServer::Clear(const std::string& Path) {
    std::lock_guard<std::mutex> lock(FLock);
    FRules.erase(Lower(Path));
}

json TAlpacaTestServer::ValueOf(const std::string& Path) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FRules.find(Lower(Path));
    return it != FRules.end() && it->second.HasValue ? it->second.Value : json();
}

std::vector<TRecordedRequest> TAlpacaTestServer::Requests() {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
}

std::vector<TRecordedRequest> TAlpacaTestServer::RequestsOf(const std::string& Member) {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<TRecordedRequest> out;
    for (const auto& r : FRequests)
        if (r.Member == Lower(Member)) out.push_back(r);
    return out;
}

void TAlpacaTestServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(FLock);
    FRequests.clear();
}

namespace {
template <typename T> void Append(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}
} // namespace

std::string MakeImageBytes(int32_t Width, int32_t Height, int32_t Planes, int32_t TransmissionType,
                           const std::vector<double>& RowMajor, int32_t ImageType) {
    std::string out;
    const int32_t header[11] = {1, 0, 0, 0, 44, ImageType, TransmissionType, Planes == 1 ? 2 : 3, Width, Height,
                                Planes == 1 ? 0 : Planes};
    for (int32_t h : header) Append(out, h);
    for (int32_t x = 0; x < Width; ++x)
        for (int32_t y = 0; y < Height; ++y)
            for (int32_t p = 0; p < Planes; ++p) {
                const double v = RowMajor[(size_t(y) * Width + x) * Planes + p];
                switch (TransmissionType) {
                case 1: Append(out, int16_t(v)); break;
                case 2: Append(out, int32_t(v)); break;
                case 3: Append(out, double(v)); break;
                case 4: Append(out, float(v)); break;
                case 5: Append(out, uint64_t(int64_t(v))); break;
                case 6: Append(out, uint8_t(v)); break;
                case 7: Append(out, int64_t(v)); break;
                case 8: Append(out, uint16_t(v)); break;
                case 9: Append(out, uint32_t(int64_t(v))); break;
                }
            }
    return out;
}

std::string MakeJsonImage(int32_t Width, int32_t Height, int32_t Planes, const std::vector<double>& RowMajor) {
    json value = json::array();
    for (int32_t x = 0; x < Width; ++x) {
        json column = json::array();
        for (int32_t y = 0; y < Height; ++y) {
            const size_t at = (size_t(y) * Width + x) * Planes;
            if (Planes == 1) {
                column.push_back(int64_t(RowMajor[at]));
            } else {
                json px = json::array();
                for (int32_t p = 0; p < Planes; ++p) px.push_back(int64_t(RowMajor[at + p]));
                column.push_back(px);
            }
        }
        value.push_back(column);
    }
    json reply = {{"Type", 2}, {"Rank", Planes == 1 ? 2 : 3}, {"Value", value}, {"ClientTransactionID", 0},
                  {"ServerTransactionID", 0}, {"ErrorNumber", 0}, {"ErrorMessage", ""}};
    return reply.dump();
}

// ---------------------------------------------------------------------------------------------

TDiscoveryResponder::TDiscoveryResponder(std::vector<std::string> Replies) : FReplies(std::move(Replies)) {
    FSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    timeval tv{0, 50000};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    FThread = std::thread([this] {
        char buf[2048];
        while (!FStop) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(FSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0) continue;
            if (std::string(buf, size_t(n)) != "alpacadiscovery1") continue;
            ++FReceived;
            for (const auto& r : FReplies)
                ::sendto(FSocket, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
}

TDiscoveryResponder::~TDiscoveryResponder() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    ::close(FSocket);
}

} // namespace zorvtest
