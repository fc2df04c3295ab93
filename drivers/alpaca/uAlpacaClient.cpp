#include "alpaca/uAlpacaClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "uParallel.h"
#include "uTcpConnect.h"
#include "uTranslate.h"

static_assert(std::endian::native == std::endian::little,
              "the ImageBytes decoder reads little-endian data in place");

using nlohmann::json;

std::string AlpacaFormatFloat(double Value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, Value);
    return std::string(buf, r.ptr);
}

std::string AlpacaMessageText(const char* Data, size_t Size) {
    const auto* b = reinterpret_cast<const uint8_t*>(Data);
    std::string out;
    out.reserve(Size);
    size_t i = 0;
    while (i < Size && b[i] != 0) {
        const uint8_t c = b[i];
        if (c < 0x80) {
            out += c < 0x20 || c == 0x7F ? ' ' : char(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF) is
        // kept; any other byte becomes the replacement character.
        const int len = c >= 0xC2 && c <= 0xDF   ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
        bool ok = len > 0 && i + size_t(len) <= Size;
        for (int k = 1; ok && k < len; ++k)
            ok = (b[i + size_t(k)] & 0xC0) == 0x80;
        if (ok && len == 3) ok = !(c == 0xE0 && b[i + 1] < 0xA0) && !(c == 0xED && b[i + 1] > 0x9F);
        if (ok && len == 4) ok = !(c == 0xF0 && b[i + 1] < 0x90) && !(c == 0xF4 && b[i + 1] > 0x8F);
        if (ok) {
            out.append(Data + i, size_t(len));
            i += size_t(len);
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return TrimText(out);
}

// ---------------------------------------------------------------------------------------------
// TAlpacaHttp

namespace {
constexpr size_t kHeaderLimit = 64 * 1024; // status line and headers together
constexpr size_t kReadChunk = 1 << 20;     // the most one read asks for

[[noreturn]] void TransferFailed(const std::string& What) {
    throw Exception(What);
}

// The connection broke (reset, broken pipe, or closed by the server): on a kept-alive
// connection before any byte of the reply, this is the server having closed it as the request
// went out.
class EConnectionLost : public Exception {
public:
    using Exception::Exception;
};
[[noreturn]] void ConnectionLost(const std::string& What) {
    throw EConnectionLost(What);
}
bool IsLostConnection(int Error) {
    return Error == EPIPE || Error == ECONNRESET || Error == ECONNABORTED;
}

std::string SystemText(int Error) {
    return SocketErrorText(Error);
}
} // namespace

namespace {
// A frame's body and samples are tens of MB, and the decoder walks the samples by columns (the
// wire order) across thousands of rows: with 4 KiB pages nearly every store misses the TLB. Huge
// pages, asked for before the memory is first touched, take that away.
void AdviseHugePages(void* P, size_t Bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (Bytes < 2 * kHuge) return;
    const uintptr_t a = (reinterpret_cast<uintptr_t>(P) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t b = (reinterpret_cast<uintptr_t>(P) + Bytes) & ~(kHuge - 1);
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE); // advice only
#else
    (void)P;
    (void)Bytes;
#endif
}
} // namespace

char* TAlpacaBody::Room(size_t N) {
    if (FCapacity - Size < N) Reserve(std::max(Size + N, FCapacity + FCapacity / 2));
    return FData.get() + Size;
}

void TAlpacaBody::Reserve(size_t N) {
    if (N <= FCapacity) return;
    std::unique_ptr<char[]> grown(new char[N]);
    AdviseHugePages(grown.get(), N);
    if (Size) std::memcpy(grown.get(), FData.get(), Size);
    FData = std::move(grown);
    FCapacity = N;
}

std::string TAlpacaReply::Header(const std::string& Name) const {
    for (const auto& [k, v] : Headers)
        if (AsciiSameText(k, Name)) return v;
    return std::string();
}

TAlpacaHttp::TAlpacaHttp(const std::string& Host, int32_t Port) : FHost(Host), FPort(Port), FIn(64 * 1024) {}

TAlpacaHttp::~TAlpacaHttp() {
    CloseConnection();
}

bool TAlpacaHttp::ShouldCloseConnection(const TAlpacaReply& Reply) {
    return AsciiSameText(TrimText(Reply.Header("Connection")), "close") || Reply.Version == "HTTP/1.0";
}

void TAlpacaHttp::CloseConnection() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
    FInPos = FInLen = 0;
}

void TAlpacaHttp::DropIfClosedByPeer() {
    if (FSocket < 0) return;
    pollfd p{FSocket, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return; // nothing pending: the connection is idle and open
    // End of stream, an error, or bytes nobody asked for: the connection cannot carry a request.
    CloseConnection();
}

void TAlpacaHttp::WaitFor(short Events, int32_t TimeoutMs) {
    pollfd p{FSocket, Events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, TimeoutMs);
        if (r > 0) return;
        if (r == 0) TransferFailed(Translate("timeout"));
        if (errno != EINTR) TransferFailed(SystemText(errno));
    }
}

void TAlpacaHttp::Open() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(FPort);
    const int rc = ::getaddrinfo(FHost.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) TransferFailed(::gai_strerror(rc));
    std::string lastError = Translate("no address");
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const int fd =
            ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = SystemText(errno);
            continue;
        }
        FSocket = fd;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = SystemText(errno);
                CloseConnection();
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, FConnectTimeoutMs);
            int err = 0;
            socklen_t len = sizeof err;
            if (r <= 0)
                err = r == 0 ? ETIMEDOUT : errno;
            else
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                lastError = r == 0 ? Translate("Connection timed out") : SystemText(err);
                CloseConnection();
                continue;
            }
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::freeaddrinfo(list);
        return;
    }
    ::freeaddrinfo(list);
    TransferFailed(lastError);
}

void TAlpacaHttp::SendAll(const std::string& Data) {
    size_t off = 0;
    while (off < Data.size()) {
        const ssize_t n = ::send(FSocket, Data.data() + off, Data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WaitFor(POLLOUT, FIoTimeoutMs);
        } else if (n < 0 && errno != EINTR) {
            if (IsLostConnection(errno)) ConnectionLost(SystemText(errno));
            TransferFailed(SystemText(errno));
        }
    }
}

size_t TAlpacaHttp::ReadSome(char* To, size_t Max) {
    for (;;) {
        const ssize_t n = ::recv(FSocket, To, Max, 0);
        if (n >= 0) {
            FReplyBytes += size_t(n);
            return size_t(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            WaitFor(POLLIN, FIoTimeoutMs);
        else if (IsLostConnection(errno))
            ConnectionLost(SystemText(errno));
        else if (errno != EINTR)
            TransferFailed(SystemText(errno));
    }
}

bool TAlpacaHttp::FillIn() {
    if (FInPos == FInLen) FInPos = FInLen = 0;
    if (FInLen == FIn.size()) {
        std::memmove(FIn.data(), FIn.data() + FInPos, FInLen - FInPos);
        FInLen -= FInPos;
        FInPos = 0;
        if (FInLen == FIn.size()) return true; // full; the caller's limit decides
    }
    const size_t n = ReadSome(FIn.data() + FInLen, FIn.size() - FInLen);
    FInLen += n;
    return n > 0;
}

std::string TAlpacaHttp::ReadLine(size_t MaxLength) {
    std::string line;
    for (;;) {
        const char* begin = FIn.data() + FInPos;
        const char* nl = static_cast<const char*>(std::memchr(begin, '\n', FInLen - FInPos));
        if (nl) {
            line.append(begin, nl);
            FInPos += size_t(nl - begin) + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line.append(begin, FInLen - FInPos);
        FInPos = FInLen;
        if (line.size() > MaxLength) TransferFailed(Translate("reply header too long"));
        if (!FillIn()) ConnectionLost(Translate("connection closed by the server"));
    }
}

void TAlpacaHttp::ReadExactly(TAlpacaBody& Body, uint64_t Count, TSink* Sink) {
    // What is buffered first, then large reads straight into the body.
    const size_t buffered = size_t(std::min<uint64_t>(Count, FInLen - FInPos));
    if (buffered) {
        std::memcpy(Body.Room(buffered), FIn.data() + FInPos, buffered);
        Body.Size += buffered;
        FInPos += buffered;
        Count -= buffered;
        if (Sink) Sink->Data(Body);
    }
    while (Count > 0) {
        const size_t want = size_t(std::min<uint64_t>(Count, kReadChunk));
        const size_t n = ReadSome(Body.Room(want), want);
        if (n == 0) ConnectionLost(Translate("connection closed by the server"));
        Body.Size += n;
        Count -= n;
        if (Sink) Sink->Data(Body);
    }
}

void TAlpacaHttp::Exchange(const std::string& Method, const std::string& Target, const std::string& Accept,
                           const std::string& ContentType, const std::string& RequestBody,
                           TAlpacaReply& Reply, TAlpacaBody& Body, TSink* Sink) {
    DropIfClosedByPeer();
    const bool reused = FSocket >= 0;
    try {
        ExchangeOnce(Method, Target, Accept, ContentType, RequestBody, Reply, Body, Sink);
    } catch (const EConnectionLost&) {
        // A server may close an idle kept-alive connection just as the next request goes out;
        // nothing of the reply has come. A GET only reads, so it goes once more on a fresh
        // connection. Any other request may have reached the device and been acted on (a
        // second exposure or axis move is not harmless): it fails with its error.
        if (!reused || FReplyBytes != 0 || Method != "GET") throw;
        CloseConnection();
        ExchangeOnce(Method, Target, Accept, ContentType, RequestBody, Reply, Body, Sink);
    }
}

namespace {
// "HTTP/1.1 200 OK" -> version and status; false for anything else.
bool ParseStatusLine(const std::string& Line, std::string& Version, int& Code) {
    const size_t sp = Line.find(' ');
    if (Line.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || sp + 4 > Line.size()) return false;
    const char* digits = Line.data() + sp + 1;
    for (int i = 0; i < 3; ++i)
        if (digits[i] < '0' || digits[i] > '9') return false;
    if (sp + 4 < Line.size() && Line[sp + 4] != ' ') return false;
    Version = Line.substr(0, sp);
    Code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    return true;
}
} // namespace

void TAlpacaHttp::ExchangeOnce(const std::string& Method, const std::string& Target,
                               const std::string& Accept, const std::string& ContentType,
                               const std::string& RequestBody, TAlpacaReply& Reply, TAlpacaBody& Body,
                               TSink* Sink) {
    Reply = TAlpacaReply{};
    Body.Size = 0;
    FReplyBytes = 0;
    if (FSocket < 0) Open();

    std::string req = Method + " " + Target + " HTTP/1.1\r\nHost: " + FHost + ":" + std::to_string(FPort) +
                      "\r\nAccept: " + Accept + "\r\nUser-Agent: ZorvCapture\r\nConnection: keep-alive\r\n";
    if (Method != "GET") {
        req += "Content-Type: " + ContentType + "\r\nContent-Length: " + std::to_string(RequestBody.size()) +
               "\r\n";
    }
    req += "\r\n";
    req += RequestBody;
    SendAll(req);

    // Status line and headers (interim 1xx replies are skipped).
    for (;;) {
        const std::string status = ReadLine(kHeaderLimit);
        int code = 0;
        if (!ParseStatusLine(status, Reply.Version, code))
            TransferFailed(Translate("not an HTTP reply: ") + status.substr(0, 80));
        Reply.Status = code;
        size_t total = status.size();
        Reply.Headers.clear();
        for (;;) {
            const std::string line = ReadLine(kHeaderLimit);
            total += line.size() + 2;
            if (total > kHeaderLimit) TransferFailed(Translate("reply header too long"));
            if (line.empty()) break;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            Reply.Headers.emplace_back(TrimText(line.substr(0, colon)), TrimText(line.substr(colon + 1)));
        }
        if (code >= 200 || code < 100) break;
    }

    const bool chunked =
        AsciiLowerCase(Reply.Header("Transfer-Encoding")).find("chunked") != std::string::npos;
    const std::string lengthText = Reply.Header("Content-Length");
    int64_t length = -1;
    if (!chunked && !lengthText.empty()) {
        uint64_t v = 0;
        auto r = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), v);
        if (r.ec != std::errc() || v > uint64_t(INT64_MAX))
            TransferFailed(Translate("invalid Content-Length"));
        length = int64_t(v);
    }
    if (Sink) Sink->Headers(Reply, length);
    if (Reply.Status == 204 || Reply.Status == 304) {
        length = 0;
    }
    if (chunked) {
        for (;;) {
            const std::string line = ReadLine(1024);
            uint64_t size = 0;
            auto r = std::from_chars(line.data(), line.data() + line.size(), size, 16);
            if (r.ec != std::errc()) TransferFailed(Translate("invalid chunk size"));
            if (size == 0) break;
            ReadExactly(Body, size, Sink);
            if (!ReadLine(1024).empty()) TransferFailed(Translate("invalid chunk end"));
        }
        while (!ReadLine(kHeaderLimit).empty()) {
        } // trailers
    } else if (length >= 0) {
        // The announced length is trusted for the buffer only up to a bound; beyond it the
        // buffer grows with what really arrives.
        Body.Reserve(size_t(std::min<int64_t>(length, int64_t(256) << 20)));
        ReadExactly(Body, uint64_t(length), Sink);
    } else {
        // No length: the body ends with the connection.
        for (;;) {
            if (FInPos < FInLen) {
                const size_t n = FInLen - FInPos;
                std::memcpy(Body.Room(n), FIn.data() + FInPos, n);
                Body.Size += n;
                FInPos = FInLen;
            }
            const size_t n = ReadSome(Body.Room(kReadChunk), kReadChunk);
            if (n == 0) break;
            Body.Size += n;
            if (Sink) Sink->Data(Body);
        }
        CloseConnection();
        return;
    }
    // Bytes after the reply belong to no request (requests are not pipelined): a connection
    // that carries them cannot be trusted with the next one.
    if (ShouldCloseConnection(Reply) || FInPos < FInLen) CloseConnection();
}

// ---------------------------------------------------------------------------------------------
// TAlpacaDevice

TAlpacaDevice::TAlpacaDevice(const std::string& AHost, int32_t APort, const std::string& ADeviceType,
                             int32_t ADeviceNumber)
    : Host(AHost), Port(APort), DeviceType(AsciiLowerCase(ADeviceType)), DeviceNumber(ADeviceNumber) {
    std::random_device rd;
    std::uniform_int_distribution<int32_t> dist(1, 65000);
    ClientID = dist(rd);
    Http = std::make_unique<TAlpacaHttp>(Host, Port);
}

TAlpacaDevice::~TAlpacaDevice() = default;

std::string TAlpacaDevice::BaseUrl() const {
    return fmt::sprintf("http://%s:%d/api/v1/%s/%d/", Host, Port, DeviceType, DeviceNumber);
}

namespace {
bool IsLongPut(const std::string& LowerMethod) {
    static const char* const names[] = {"park", "unpark", "findhome", "connected", "connect", "disconnect"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return LowerMethod == n; });
}
} // namespace

int32_t TAlpacaDevice::Exchange(const std::string& HttpMethod, const std::string& Method,
                                const std::string& Params, const std::string& Accept,
                                TAlpacaHttp::TSink* Sink) {
    ++TransactionID;
    const std::string lower = AsciiLowerCase(Method);
    const int32_t savedTimeout = Http->IoTimeoutMs();
    const bool raised = HttpMethod == "PUT" && IsLongPut(lower) && savedTimeout < 180000;
    if (raised) Http->SetIoTimeoutMs(180000);
    struct Restore {
        TAlpacaHttp& h;
        bool on;
        int32_t ms;
        ~Restore() {
            if (on) h.SetIoTimeoutMs(ms);
        }
    } restore{*Http, raised, savedTimeout};

    std::string query = fmt::sprintf("ClientID=%d&ClientTransactionID=%d", ClientID, TransactionID);
    if (!Params.empty()) query = Params + "&" + query;
    const std::string path = fmt::sprintf("/api/v1/%s/%d/%s", DeviceType, DeviceNumber, lower);

    LastContentType.clear();
    try {
        TAlpacaReply reply;
        if (HttpMethod == "GET")
            Http->Exchange("GET", path + "?" + query, Accept, std::string(), std::string(), reply, FBody,
                           Sink);
        else
            Http->Exchange(HttpMethod, path, Accept, "application/x-www-form-urlencoded", query, reply, FBody,
                           Sink);
        LastContentType = reply.Header("Content-Type");
        return reply.Status;
    } catch (const EAlpacaError&) {
        Http->CloseConnection();
        throw;
    } catch (const std::exception& e) {
        Http->CloseConnection();
        throw EAlpacaError(aeTransfer, fmt::sprintf("%s:%d - %s: %s", Host, Port, Method, e.what()));
    }
}

int32_t TAlpacaDevice::Request(const std::string& HttpMethod, const std::string& Method,
                               const std::string& Params, std::string& Response, const std::string& Accept) {
    const int32_t status = Exchange(HttpMethod, Method, Params, Accept, nullptr);
    Response.assign(FBody.Bytes(), FBody.Size);
    return status;
}

json TAlpacaDevice::CheckReply(int32_t Status, const std::string& Response, const std::string& Context) {
    if (Status != 200) {
        std::string body = TrimText(Response.substr(0, 300));
        throw EAlpacaError(aeHttpStatus, fmt::sprintf("%s: HTTP %d %s", Context, Status, body));
    }
    json j;
    try {
        j = json::parse(Response);
    } catch (const json::exception& e) {
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("%s: invalid JSON - %s"), Context, e.what()));
    }
    if (!j.is_object())
        throw EAlpacaError(aeMalformed,
                           fmt::sprintf(Translate("%s: response is not a JSON object"), Context));
    // An error number that is no integer in the 32-bit range would otherwise be cast (and
    // could read as 0, "the device answered"): the reply is malformed.
    int32_t number = 0;
    auto it = j.find("ErrorNumber");
    if (it != j.end()) {
        bool ok = false;
        if (it->is_number_unsigned()) {
            const uint64_t u = it->get<uint64_t>();
            ok = u <= uint64_t(INT32_MAX);
            number = ok ? int32_t(u) : 0;
        } else if (it->is_number_integer()) {
            const int64_t i = it->get<int64_t>();
            ok = i >= INT32_MIN && i <= INT32_MAX;
            number = ok ? int32_t(i) : 0;
        } else if (it->is_number_float()) {
            const double d = it->get<double>();
            ok = d >= INT32_MIN && d <= INT32_MAX && std::trunc(d) == d;
            number = ok ? int32_t(d) : 0;
        }
        if (!ok)
            throw EAlpacaError(aeMalformed,
                               fmt::sprintf(Translate("%s: ErrorNumber is not a 32-bit integer"), Context));
    }
    if (number != 0) {
        std::string message;
        auto m = j.find("ErrorMessage");
        if (m != j.end() && m->is_string()) message = m->get<std::string>();
        throw EAlpacaError(number, fmt::sprintf("%s: %s (0x%x)", Context, message, number));
    }
    return j;
}

json TAlpacaDevice::Get(const std::string& Method, const std::string& Params) {
    std::string body;
    const int32_t status = Request("GET", Method, Params, body, "application/json");
    json reply = CheckReply(status, body, Method);
    auto it = reply.find("Value");
    if (it == reply.end())
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("%s: Value is missing"), Method));
    return std::move(*it);
}

void TAlpacaDevice::Put(const std::string& Method, const std::string& Params) {
    std::string body;
    const int32_t status = Request("PUT", Method, Params, body, "application/json");
    CheckReply(status, body, Method);
}

namespace {
[[noreturn]] void WrongType(const std::string& Method) {
    throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("%s: Value has the wrong type"), Method));
}
} // namespace

bool TAlpacaDevice::GetBool(const std::string& Method) {
    json v = Get(Method);
    if (!v.is_boolean()) WrongType(Method);
    return v.get<bool>();
}

int32_t TAlpacaDevice::GetInt(const std::string& Method) {
    json v = Get(Method);
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i < INT32_MIN || i > INT32_MAX) WrongType(Method);
        return int32_t(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d >= INT32_MIN && d <= INT32_MAX)) WrongType(Method);
        return int32_t(std::lrint(d));
    }
    WrongType(Method);
}

double TAlpacaDevice::GetFloat(const std::string& Method) {
    json v = Get(Method);
    if (!v.is_number()) WrongType(Method);
    return v.get<double>();
}

std::string TAlpacaDevice::GetString(const std::string& Method) {
    json v = Get(Method);
    if (v.is_null()) return std::string();
    if (!v.is_string()) WrongType(Method);
    return v.get<std::string>();
}

std::vector<std::string> TAlpacaDevice::GetStringList(const std::string& Method) {
    json v = Get(Method);
    std::vector<std::string> list;
    if (!v.is_array()) return list;
    for (const auto& e : v)
        list.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    return list;
}

void TAlpacaDevice::PutBool(const std::string& Method, const std::string& Name, bool Value) {
    Put(Method, Name + "=" + (Value ? "true" : "false"));
}

void TAlpacaDevice::PutInt(const std::string& Method, const std::string& Name, int32_t Value) {
    Put(Method, Name + "=" + std::to_string(Value));
}

void TAlpacaDevice::PutFloat(const std::string& Method, const std::string& Name, double Value) {
    Put(Method, Name + "=" + AlpacaFormatFloat(Value));
}

namespace {
template <typename T, typename F> T Tolerant(F&& Read, T Default) {
    try {
        return Read();
    } catch (const EAlpacaError& e) {
        if (e.DeviceAnswered()) return Default;
        throw;
    }
}
} // namespace

bool AlpacaOptBool(TAlpacaDevice& Device, const std::string& Method, bool Default) {
    return Tolerant<bool>([&] { return Device.GetBool(Method); }, Default);
}
int32_t AlpacaOptInt(TAlpacaDevice& Device, const std::string& Method, int32_t Default) {
    return Tolerant<int32_t>([&] { return Device.GetInt(Method); }, Default);
}
double AlpacaOptFloat(TAlpacaDevice& Device, const std::string& Method, double Default) {
    return Tolerant<double>([&] { return Device.GetFloat(Method); }, Default);
}
std::string AlpacaOptString(TAlpacaDevice& Device, const std::string& Method, const std::string& Default) {
    return Tolerant<std::string>([&] { return Device.GetString(Method); }, Default);
}
std::vector<std::string> AlpacaOptStrings(TAlpacaDevice& Device, const std::string& Method) {
    return Tolerant<std::vector<std::string>>([&] { return Device.GetStringList(Method); }, {});
}
bool AlpacaCanRead(TAlpacaDevice& Device, const std::string& Method) {
    return Tolerant<bool>(
        [&] {
            Device.Get(Method);
            return true;
        },
        false);
}

// ---------------------------------------------------------------------------------------------
// Image download

namespace {

[[noreturn]] void InvalidDimensions(int64_t W, int64_t H, int64_t P) {
    throw EAlpacaError(aeMalformed,
                       fmt::sprintf(Translate("ImageBytes: invalid dimensions %dx%dx%d"), W, H, P));
}

// Grows (never shrinks) the sample array.
void GrowSamples(std::vector<uint16_t>& Samples, size_t Count) {
    if (Samples.size() >= Count) return;
    if (Samples.capacity() < Count) {
        Samples.reserve(Count);
        AdviseHugePages(Samples.data(), Samples.capacity() * sizeof(uint16_t));
    }
    Samples.resize(Count);
}

template <typename T> inline T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

inline uint16_t ClampInt(int64_t v) {
    return v < 0 ? 0 : v > 65535 ? 65535 : uint16_t(v);
}

inline uint16_t ClampReal(double v) {
    if (!(v > 0)) return 0; // also NaN
    if (v >= 65535) return 65535;
    return uint16_t(std::nearbyint(v));
}

template <typename T> inline uint16_t Convert(const uint8_t* p) {
    const T v = Load<T>(p);
    if constexpr (std::is_floating_point_v<T>)
        return ClampReal(double(v));
    else if constexpr (std::is_same_v<T, uint64_t>)
        return ClampInt(int64_t(v & 0x7FFFFFFFFFFFFFFFull));
    else
        return ClampInt(int64_t(v));
}

template <typename T> inline uint16_t Sample(const uint8_t* p) {
    if constexpr (std::is_same_v<T, uint16_t>)
        return Load<uint16_t>(p);
    else if constexpr (std::is_same_v<T, uint8_t>)
        return *p;
    else
        return Convert<T>(p);
}

#ifdef __SSE2__
// Eight columns of eight UInt16 samples (SrcStride samples apart) -> eight rows of eight
// (DstStride apart), in registers.
inline void Transpose8x8(const uint8_t* Src, size_t SrcStride, uint16_t* Dst, size_t DstStride) {
    auto ld = [&](int i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Src + size_t(i) * SrcStride * 2));
    };
    const __m128i a0 = ld(0), a1 = ld(1), a2 = ld(2), a3 = ld(3), a4 = ld(4), a5 = ld(5), a6 = ld(6),
                  a7 = ld(7);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i b4 = _mm_unpacklo_epi16(a4, a5), b5 = _mm_unpackhi_epi16(a4, a5);
    const __m128i b6 = _mm_unpacklo_epi16(a6, a7), b7 = _mm_unpackhi_epi16(a6, a7);
    const __m128i c0 = _mm_unpacklo_epi32(b0, b2), c1 = _mm_unpackhi_epi32(b0, b2);
    const __m128i c2 = _mm_unpacklo_epi32(b1, b3), c3 = _mm_unpackhi_epi32(b1, b3);
    const __m128i c4 = _mm_unpacklo_epi32(b4, b6), c5 = _mm_unpackhi_epi32(b4, b6);
    const __m128i c6 = _mm_unpacklo_epi32(b5, b7), c7 = _mm_unpackhi_epi32(b5, b7);
    auto st = [&](int i, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst + size_t(i) * DstStride), v);
    };
    st(0, _mm_unpacklo_epi64(c0, c4));
    st(1, _mm_unpackhi_epi64(c0, c4));
    st(2, _mm_unpacklo_epi64(c1, c5));
    st(3, _mm_unpackhi_epi64(c1, c5));
    st(4, _mm_unpacklo_epi64(c2, c6));
    st(5, _mm_unpackhi_epi64(c2, c6));
    st(6, _mm_unpacklo_epi64(c3, c7));
    st(7, _mm_unpackhi_epi64(c3, c7));
}
#endif

// Column-major wire data (x outer, y, plane inner) of Cols columns -> row-major interleaved
// samples, DstStride pixels per destination row. Done in tiles, each destination row of a tile
// written in one run, so that reads and writes stay within the cache and the TLB.
template <typename T, int P>
void TransposeCols(const uint8_t* src, uint16_t* dst, int32_t Cols, int32_t H, size_t DstStride) {
    constexpr int32_t kTile = 64;
    const size_t colBytes = size_t(H) * P * sizeof(T);
    for (int32_t y0 = 0; y0 < H; y0 += kTile) {
        const int32_t y1 = std::min(H, y0 + kTile);
        for (int32_t x0 = 0; x0 < Cols; x0 += kTile) {
            const int32_t x1 = std::min(Cols, x0 + kTile);
            int32_t yStart = y0;
#ifdef __SSE2__
            // The plain UInt16 image, the common case, in 8 x 8 blocks of registers; the rows
            // and columns left over go through the general loop below.
            if constexpr (std::is_same_v<T, uint16_t> && P == 1) {
                const int32_t xe = x0 + ((x1 - x0) & ~7), ye = y0 + ((y1 - y0) & ~7);
                for (int32_t y = y0; y < ye; y += 8)
                    for (int32_t x = x0; x < xe; x += 8)
                        Transpose8x8(src + size_t(x) * colBytes + size_t(y) * 2, size_t(H),
                                     dst + size_t(y) * DstStride + x, DstStride);
                for (int32_t y = y0; y < ye; ++y)
                    for (int32_t x = xe; x < x1; ++x)
                        dst[size_t(y) * DstStride + x] =
                            Load<uint16_t>(src + size_t(x) * colBytes + size_t(y) * 2);
                yStart = ye;
            }
#endif
            for (int32_t y = yStart; y < y1; ++y) {
                const uint8_t* s = src + size_t(x0) * colBytes + size_t(y) * P * sizeof(T);
                uint16_t* d = dst + (size_t(y) * DstStride + size_t(x0)) * P;
                for (int32_t x = x0; x < x1; ++x) {
                    for (int p = 0; p < P; ++p)
                        d[p] = Sample<T>(s + p * sizeof(T));
                    d += P;
                    s += colBytes;
                }
            }
        }
    }
}

template <typename T> void Transpose(const uint8_t* src, uint16_t* dst, int32_t W, int32_t H, int32_t P) {
    if (P == 1)
        TransposeCols<T, 1>(src, dst, W, H, size_t(W));
    else
        TransposeCols<T, 3>(src, dst, W, H, size_t(W));
}

} // namespace

namespace {

// Where the samples of a valid ImageBytes reply lie.
struct TImageBytesLayout {
    int32_t W = 0, H = 0, P = 1, Type = 0, DataStart = 0;
    size_t ColumnBytes = 0; // one column of all its rows and planes
};

// The error message of an ImageBytes error reply: the bytes from DataStart to the end of the
// complete body, at most kMessageLimit of them, as text that is safe to show and log.
constexpr size_t kMessageLimit = 4096;

// Refuses a reply whose metadata carries an error number, with the message it holds.
void RaiseImageBytesError(const char* Data, size_t Size) {
    const auto* b = reinterpret_cast<const uint8_t*>(Data);
    const int32_t errorNumber = Load<int32_t>(b + 4), dataStart = Load<int32_t>(b + 16);
    if (errorNumber == 0) return;
    std::string message;
    if (dataStart >= 44 && size_t(dataStart) < Size)
        message = AlpacaMessageText(Data + dataStart, std::min(Size - size_t(dataStart), kMessageLimit));
    throw EAlpacaError(errorNumber, fmt::sprintf("imagearray: %s (0x%x)", message, errorNumber));
}

// Checks the 44-byte metadata block at Header against a body of Size bytes (only the header is
// read, so Size may be the announced length of a body still on its way), raising what the
// decoder raises. The caller has dealt with an error number.
TImageBytesLayout ImageBytesLayout(const char* Header, uint64_t Size, TAlpacaImageInfo& Info) {
    const auto* b = reinterpret_cast<const uint8_t*>(Header);
    int32_t h[11];
    for (int i = 0; i < 11; ++i)
        h[i] = Load<int32_t>(b + 4 * i);
    const int32_t version = h[0], dataStart = h[4];
    if (version != 1)
        throw EAlpacaError(aeMalformed,
                           fmt::sprintf(Translate("ImageBytes: unsupported metadata version %d"), version));
    Info.ImageElementType = h[5];
    Info.TransmissionElementType = h[6];
    int32_t bpe;
    switch (h[6]) {
    case 1:
    case 8:
        bpe = 2;
        break;
    case 2:
    case 4:
    case 9:
        bpe = 4;
        break;
    case 3:
    case 5:
    case 7:
        bpe = 8;
        break;
    case 6:
        bpe = 1;
        break;
    default:
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("ImageBytes: unknown element type %d"), h[6]));
    }
    // Each dimension is bounded before any product is formed, so no product can overflow.
    const int64_t w = h[8], hh = h[9], p = h[7] == 3 ? h[10] : 1;
    if (w < 1 || hh < 1 || (p != 1 && p != 3) || w > kAlpacaMaxImageElements ||
        hh > kAlpacaMaxImageElements || w * hh * p > kAlpacaMaxImageElements)
        InvalidDimensions(w, hh, p);
    const int64_t needed = w * hh * p * bpe;
    if (dataStart < 44 || uint64_t(dataStart) > Size)
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("ImageBytes: incomplete data (%d of %d B)"),
                                                     int64_t(0), needed));
    const int64_t available = int64_t(Size - uint64_t(dataStart));
    if (available < needed)
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("ImageBytes: incomplete data (%d of %d B)"),
                                                     available, needed));
    TImageBytesLayout l;
    l.W = int32_t(w);
    l.H = int32_t(hh);
    l.P = int32_t(p);
    l.Type = h[6];
    l.DataStart = dataStart;
    l.ColumnBytes = size_t(hh * p * bpe);
    return l;
}

template <typename T>
void TransposeRange(const TImageBytesLayout& L, const uint8_t* Body, uint16_t* Dst, int32_t C0, int32_t C1) {
    const uint8_t* src = Body + L.DataStart + size_t(C0) * L.ColumnBytes;
    uint16_t* dst = Dst + size_t(C0) * L.P;
    if (L.P == 1)
        TransposeCols<T, 1>(src, dst, C1 - C0, L.H, size_t(L.W));
    else
        TransposeCols<T, 3>(src, dst, C1 - C0, L.H, size_t(L.W));
}

// Columns C0..C1-1 of the wire data into row-order samples.
void DecodeColumns(const TImageBytesLayout& L, const char* Body, uint16_t* Dst, int32_t C0, int32_t C1) {
    const auto* b = reinterpret_cast<const uint8_t*>(Body);
    switch (L.Type) {
    case 1:
        return TransposeRange<int16_t>(L, b, Dst, C0, C1);
    case 2:
        return TransposeRange<int32_t>(L, b, Dst, C0, C1);
    case 3:
        return TransposeRange<double>(L, b, Dst, C0, C1);
    case 4:
        return TransposeRange<float>(L, b, Dst, C0, C1);
    case 5:
        return TransposeRange<uint64_t>(L, b, Dst, C0, C1);
    case 6:
        return TransposeRange<uint8_t>(L, b, Dst, C0, C1);
    case 7:
        return TransposeRange<int64_t>(L, b, Dst, C0, C1);
    case 8:
        return TransposeRange<uint16_t>(L, b, Dst, C0, C1);
    case 9:
        return TransposeRange<uint32_t>(L, b, Dst, C0, C1);
    }
}

// Decodes an ImageBytes reply while it arrives: whole blocks of columns are transposed as soon
// as they are in, while the cache still holds them and the server goes on sending. Engages
// only for a reply whose announced length holds the whole image; anything else is left to the
// decoder over the complete body, which then raises the proper error. When the body buffer
// already has room for the whole reply (it never moves then) a thread of the stream's own
// decodes the blocks, so that reading the socket never waits for the transposition.
class TImageBytesStream : public TAlpacaHttp::TSink {
public:
    TImageBytesStream(std::vector<uint16_t>& Samples, TAlpacaImageInfo& Info)
        : FSamples(Samples), FInfo(Info) {}
    ~TImageBytesStream() override { StopDecoder(); }
    void Headers(const TAlpacaReply& Reply, int64_t ContentLength) override {
        // A GET sent once more on a fresh connection starts over.
        StopDecoder();
        FHaveLayout = false;
        FDone = FPosted = 0;
        FActive =
            Reply.Status == 200 && ContentLength >= 44 &&
            AsciiLowerCase(Reply.Header("Content-Type")).find("application/imagebytes") != std::string::npos;
        FLength = ContentLength;
    }
    void Data(const TAlpacaBody& Body) override {
        if (!FActive) return;
        if (!FHaveLayout) {
            if (Body.Size < 44) return;
            // Only the metadata is read here, checked against the announced length; an error
            // reply, whose message is taken from the complete body, is left to the decoder.
            if (Load<int32_t>(reinterpret_cast<const uint8_t*>(Body.Bytes()) + 4) != 0) {
                FActive = false;
                return;
            }
            try {
                FLayout = ImageBytesLayout(Body.Bytes(), uint64_t(FLength), FInfo);
            } catch (const EAlpacaError&) {
                FActive = false;
                return;
            }
            GrowSamples(FSamples, size_t(FLayout.W) * FLayout.H * FLayout.P);
            FHaveLayout = true;
            if (Body.Capacity() >= uint64_t(FLength) && FLayout.W > kBlock) StartDecoder(Body.Bytes());
        }
        if (Body.Size < size_t(FLayout.DataStart)) return;
        const int32_t ready =
            int32_t(std::min<size_t>(FLayout.W, (Body.Size - FLayout.DataStart) / FLayout.ColumnBytes));
        if (ready - FPosted < kBlock && ready != FLayout.W) return;
        FPosted = ready;
        if (FDecoder.joinable()) {
            {
                std::lock_guard<std::mutex> lock(FLock);
                FReady = ready;
            }
            FWake.notify_one();
            return;
        }
        DecodeColumns(FLayout, Body.Bytes(), FSamples.data(), FDone, ready);
        FDone = ready;
    }
    // Waits for the decoding thread; true when the whole image has been decoded.
    bool Finish() {
        if (FDecoder.joinable()) {
            if (FPosted != FLayout.W) StopDecoder();
            FDecoder.join();
        }
        return FActive && FHaveLayout && FDone == FLayout.W;
    }
    const TImageBytesLayout& Layout() const { return FLayout; }

private:
    static constexpr int32_t kBlock = 64; // columns per hand-over

    void StartDecoder(const char* Body) {
        FReady = 0;
        FStop = false;
        FDecoder = std::thread([this, Body] {
            int32_t done = 0;
            for (;;) {
                int32_t ready;
                {
                    std::unique_lock<std::mutex> lock(FLock);
                    FWake.wait(lock, [&] { return FStop || FReady > done; });
                    if (FStop) break;
                    ready = FReady;
                }
                DecodeColumns(FLayout, Body, FSamples.data(), done, ready);
                done = ready;
                if (done == FLayout.W) break;
            }
            FDone = done;
        });
    }
    void StopDecoder() {
        if (!FDecoder.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStop = true;
        }
        FWake.notify_one();
        FDecoder.join();
    }

    std::vector<uint16_t>& FSamples;
    TAlpacaImageInfo& FInfo;
    bool FActive = false, FHaveLayout = false;
    int64_t FLength = -1;
    TImageBytesLayout FLayout;
    int32_t FDone = 0;   // decoded columns (by the thread once it has ended)
    int32_t FPosted = 0; // columns handed to the decoding
    std::thread FDecoder;
    std::mutex FLock;
    std::condition_variable FWake;
    int32_t FReady = 0; // under FLock
    bool FStop = false; // under FLock
};

} // namespace

void DecodeImageBytes(const char* Data, size_t Size, std::vector<uint16_t>& Samples, TAlpacaImageInfo& Info) {
    if (Size < 44) throw EAlpacaError(aeMalformed, Translate("ImageBytes: response is too short"));
    RaiseImageBytesError(Data, Size);
    const TImageBytesLayout l = ImageBytesLayout(Data, Size, Info);
    GrowSamples(Samples, size_t(l.W) * l.H * l.P);
    // Blocks of columns on the band threads: each writes its own columns of every row.
    constexpr int32_t kColumns = 64;
    const int32_t blocks = (l.W + kColumns - 1) / kColumns;
    uint16_t* dst = Samples.data();
    ParallelFor(
        0, blocks - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            DecodeColumns(l, Data, dst, First * kColumns, std::min(l.W, (Last + 1) * kColumns));
        },
        4);
    Info.Width = l.W;
    Info.Height = l.H;
    Info.Planes = l.P;
}

namespace {

inline bool IsWs(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
inline bool IsNumberStart(char c) {
    return IsDigit(c) || c == '-';
}
inline bool IsNumberChar(char c) {
    return IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

[[noreturn]] void NotRegular(int64_t Column) {
    throw EAlpacaError(
        aeMalformed,
        fmt::sprintf(Translate("imagearray: the JSON array is not a regular image (column %d)"), Column));
}

} // namespace

namespace {

// Characters the shape pass skips inside a column: those of numbers, separators and blanks.
struct TSkipTable {
    bool v[256] = {};
    constexpr TSkipTable() {
        for (char c : std::string_view("0123456789.eE+-, \t\r\n"))
            v[uint8_t(c)] = true;
    }
};
constexpr TSkipTable kSkip;

inline bool IsSep(char c) {
    return c == ',' || IsWs(c);
}

// One number of the array at q (within the array's text, which ends in ']'); advances q.
inline uint16_t ReadNumber(const char*& q, const char* close, int64_t col) {
    const char* s = q;
    bool neg = false;
    if (*q == '-') {
        neg = true;
        ++q;
    }
    const char* digits = q;
    uint32_t v = 0;
    while (IsDigit(*q)) {
        if (v < 1000000) v = v * 10 + uint32_t(*q - '0');
        ++q;
    }
    if (*q == '.' || *q == 'e' || *q == 'E') {
        while (q < close && IsNumberChar(*q))
            ++q;
        double d = 0;
        auto r = std::from_chars(s, q, d);
        if (r.ec != std::errc() || r.ptr != q) NotRegular(col);
        return d <= 0 ? 0 : d >= 65535 ? 65535 : uint16_t(std::nearbyint(d));
    }
    if (q == digits) NotRegular(col);
    return neg ? 0 : v > 65535 ? 65535 : uint16_t(v);
}

// The value of Len (1..7) decimal digits at Q; eight bytes must be readable there.
inline uint32_t SwarValue(const char* Q, int Len) {
    uint64_t w;
    std::memcpy(&w, Q, 8);
    uint64_t v = (w - 0x3030303030303030ull) << (8 * (8 - Len));
    v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    v = ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
    return uint32_t(v);
}

// Up to seven decimal digits at Q in one go (eight bytes must be readable there): the number of
// digits (0 when there are eight or more, which the caller reads one by one), their value and
// the character after them.
inline int SwarDigits(const char* Q, uint32_t& Value, char& Next) {
    uint64_t w;
    std::memcpy(&w, Q, 8);
    const uint64_t x = w - 0x3030303030303030ull;
    // A byte is no digit when it was below '0' (its top bit set by the subtraction) or above '9'.
    // Borrows and carries only run towards later characters, past the first non-digit.
    const uint64_t nd = (x | (x + 0x7676767676767676ull)) & 0x8080808080808080ull;
    if (nd == 0) return 0;
    const int len = __builtin_ctzll(nd) >> 3;
    if (len == 0) return 0;
    Next = char(w >> (8 * len));
    Value = SwarValue(Q, len);
    return len;
}

#ifdef __SSE2__
// Sixteen characters of a column that are only digits and commas: every number that ends at one
// of the commas is read, independently of the others (no chain of dependent loads). Answers
// false, leaving Q at the next number, when the block holds anything else or a long number;
// the caller then reads on one character at a time. Forty bytes must be readable at Q.
inline bool PlainColumnBlock(const char*& Q, uint16_t* Out, int64_t& Row, int64_t H) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Q));
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_max_epu8(d, nine), nine);
    const __m128i comma = _mm_cmpeq_epi8(v, _mm_set1_epi8(','));
    if (_mm_movemask_epi8(_mm_or_si128(digit, comma)) != 0xFFFF) return false;
    unsigned commas = unsigned(_mm_movemask_epi8(comma));
    if (commas == 0 || Row + 8 > H) return false; // at most eight numbers end in sixteen characters
    int a = 0;
    while (commas) {
        const int b = __builtin_ctz(commas);
        commas &= commas - 1;
        const int len = b - a;
        if (len >= 8) {
            Q += a;
            return false;
        }
        if (len > 0) {
            const uint32_t n = SwarValue(Q + a, len);
            if (Out) Out[Row] = n > 65535 ? 65535 : uint16_t(n);
            ++Row;
        }
        a = b + 1;
    }
    Q += a;
    return true;
}
#endif

// The second pass over the array [Open, Close): reads Width columns of Height rows (of Planes
// numbers each when Planes3) into Out, a block of columns at a time so that the transposition
// into row order stays within the cache. Without Out it only looks for the breach.
template <int P> void ReadColumns(const char* Open, const char* Close, int64_t W, int64_t H, uint16_t* Out) {
    constexpr int64_t kBlock = 64;
    std::vector<uint16_t> block;
    if (Out) block.resize(size_t(std::min(W, kBlock) * H * P));
    const char* q = Open + 1;
    int64_t col = -1;
    auto flush = [&](int64_t upTo) { // columns up to and including upTo are complete
        const int64_t first = upTo - upTo % kBlock;
        TransposeCols<uint16_t, P>(reinterpret_cast<const uint8_t*>(block.data()), Out + size_t(first) * P,
                                   int32_t(upTo - first + 1), int32_t(H), size_t(W));
    };
    for (;;) {
        while (IsSep(*q))
            ++q;
        if (*q == ']') break;
        if (*q != '[') NotRegular(col);
        if (++col >= W) NotRegular(col);
        ++q;
        uint16_t* colOut = Out ? block.data() + size_t(col % kBlock) * size_t(H) * P : nullptr;
        int64_t row = 0;
        const char* noBlockBefore = q; // where the last block that was no plain one ended
        for (;;) {
#ifdef __SSE2__
            if constexpr (P == 1) {
                if (q >= noBlockBefore && Close - q >= 40 && IsDigit(*q)) {
                    if (PlainColumnBlock(q, colOut, row, H)) continue;
                    noBlockBefore = q + 16;
                }
            }
#endif
            while (IsSep(*q))
                ++q;
            if (*q == ']') {
                ++q;
                break;
            }
            if (row >= H) NotRegular(col);
            if constexpr (P == 1) {
                // Plain unsigned integers, nearly every element of an image, take the short way.
                const char c0 = *q;
                uint16_t v;
                if (IsDigit(c0)) {
                    const char* start = q;
                    uint32_t n = 0;
                    char next = 0;
                    const int len = Close - q >= 8 ? SwarDigits(q, n, next) : 0;
                    if (len > 0 && next != '.' && next != 'e' && next != 'E') {
                        // The separator after the number is taken from the same eight bytes.
                        q += len + (next == ',');
                        v = n > 65535 ? 65535 : uint16_t(n);
                    } else {
                        n = 0;
                        while (IsDigit(*q)) {
                            if (n < 1000000) n = n * 10 + uint32_t(*q - '0');
                            ++q;
                        }
                        if (*q == '.' || *q == 'e' || *q == 'E') {
                            q = start;
                            v = ReadNumber(q, Close, col);
                        } else {
                            v = n > 65535 ? 65535 : uint16_t(n);
                        }
                    }
                } else {
                    if (c0 != '-') NotRegular(col);
                    v = ReadNumber(q, Close, col);
                }
                if (colOut) colOut[row] = v;
                if (*q == ',') ++q;
            } else {
                if (*q != '[') NotRegular(col);
                ++q;
                int plane = 0;
                for (;;) {
                    while (IsSep(*q))
                        ++q;
                    if (*q == ']') {
                        ++q;
                        break;
                    }
                    if (plane >= P || !IsNumberStart(*q)) NotRegular(col);
                    const uint16_t v = ReadNumber(q, Close, col);
                    if (colOut) colOut[row * P + plane] = v;
                    ++plane;
                }
                if (plane != P) NotRegular(col);
            }
            ++row;
        }
        if (row != H) NotRegular(col);
        if (Out && (col % kBlock == kBlock - 1 || col == W - 1)) flush(col);
    }
    if (col + 1 != W || !Out) NotRegular(col < 0 ? 0 : col);
}

} // namespace

bool DecodeJsonImageArray(const char* Data, size_t Size, std::vector<uint16_t>& Samples, int32_t& Width,
                          int32_t& Height, int32_t& Planes, std::string& Rest) {
    static const char kKey[] = "\"Value\"";
    const char* end = Data + Size;
    const char* key = std::search(Data, end, kKey, kKey + 7);
    if (key == end) return false;
    const char* p = key + 7;
    while (p < end && IsWs(*p))
        ++p;
    if (p == end || *p != ':') return false;
    ++p;
    while (p < end && IsWs(*p))
        ++p;
    if (p == end || *p != '[') return false;
    const char* open = p;

    // First pass: the shape, and whether the array holds only numbers and arrays. The first
    // column is read token by token for the height and planes; later columns only for their
    // brackets and for characters that make the array no numeric image.
    int depth = 0, maxDepth = 0;
    int64_t width = 0, height = 0, planes = 0;
    int col2 = 0, col3 = 0; // how many depth-2 / depth-3 arrays have been opened
    const char* close = nullptr;
    for (const char* q = open; q < end;) {
        if (col2 >= 2 && depth >= 2) {
#ifdef __SSE2__
            // Sixteen characters at a time up to the next bracket or a character that makes the
            // array no numeric image; anything else inside a later column does not matter here.
            const __m128i open = _mm_set1_epi8('['), shut = _mm_set1_epi8(']'), quote = _mm_set1_epi8('"'),
                          t = _mm_set1_epi8('t'), f = _mm_set1_epi8('f'), n = _mm_set1_epi8('n'),
                          brace = _mm_set1_epi8('{');
            while (end - q >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                const __m128i m = _mm_or_si128(
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, shut)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, brace))),
                    _mm_or_si128(_mm_cmpeq_epi8(v, t),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, f), _mm_cmpeq_epi8(v, n))));
                const int mask = _mm_movemask_epi8(m);
                if (mask) {
                    q += __builtin_ctz(unsigned(mask));
                    break;
                }
                q += 16;
            }
#endif
            while (q < end && kSkip.v[uint8_t(*q)])
                ++q;
            if (q == end) break;
        }
        const char c = *q;
        if (c == '[') {
            ++depth;
            maxDepth = std::max(maxDepth, depth);
            if (depth == 2) {
                ++width;
                ++col2;
            } else if (depth == 3) {
                ++col3;
                if (col2 == 1) ++height;
            }
            ++q;
        } else if (c == ']') {
            --depth;
            ++q;
            if (depth == 0) {
                close = q;
                break;
            }
        } else if (IsNumberStart(c)) {
            if (depth == 1) return false;
            if (depth == 2 && col2 == 1) ++height;
            if (depth == 3 && col3 == 1) ++planes;
            ++q;
            while (q < end && IsNumberChar(*q))
                ++q;
        } else if (c == '"' || c == 't' || c == 'f' || c == 'n' || c == '{') {
            return false;
        } else {
            ++q;
        }
    }
    if (!close || maxDepth > 3) return false;
    if (maxDepth < 3)
        planes = 1;
    else if (planes == 0)
        return false;
    Rest.assign(Data, key);
    Rest += "\"Value\":0";
    Rest.append(close, end);
    if (width == 0 || height == 0) {
        Width = Height = 0;
        Planes = int32_t(planes);
        return true;
    }
    if (width * height * planes > 2147483647) return false;
    if ((planes != 1 && planes != 3) || width * height * planes > kAlpacaMaxImageElements)
        InvalidDimensions(width, height, planes);

    // Second pass. Every element takes at least two characters (a digit and a separator); a
    // shape the text cannot hold is irregular, and the pass then runs without an output to
    // find the column that breaks it, so nothing is allocated for it.
    const int64_t total = width * height * planes;
    uint16_t* out = nullptr;
    if (total <= int64_t(close - open) / 2) {
        GrowSamples(Samples, size_t(total));
        out = Samples.data();
    }
    if (planes == 1)
        ReadColumns<1>(open, close, width, height, out);
    else
        ReadColumns<3>(open, close, width, height, out);
    Width = int32_t(width);
    Height = int32_t(height);
    Planes = int32_t(planes);
    return true;
}

namespace {
[[noreturn]] void NotAnArray() {
    throw EAlpacaError(aeMalformed, Translate("imagearray: Value is not an array"));
}
[[noreturn]] void EmptyImage() {
    throw EAlpacaError(aeMalformed, Translate("imagearray: empty image"));
}

int32_t ElementType(const json& Reply) {
    auto t = Reply.find("Type");
    return t != Reply.end() && t->is_number_integer() ? t->get<int32_t>() : 2;
}

uint16_t TreeSample(const json& v, size_t Column) {
    if (v.is_number_integer())
        return ClampInt(v.is_number_unsigned() ? int64_t(std::min<uint64_t>(v.get<uint64_t>(), 65535))
                                               : v.get<int64_t>());
    if (v.is_number_float()) return ClampReal(v.get<double>());
    NotRegular(int64_t(Column));
}
} // namespace

void DecodeJsonImageArrayTree(const json& Reply, std::vector<uint16_t>& Samples, TAlpacaImageInfo& Info) {
    auto it = Reply.find("Value");
    if (it == Reply.end() || !it->is_array()) NotAnArray();
    const json& value = *it;
    Info.ImageElementType = Info.TransmissionElementType = ElementType(Reply);
    const size_t width = value.size();
    if (width == 0 || !value[0].is_array()) EmptyImage();
    const size_t height = value[0].size();
    if (height == 0) EmptyImage();
    size_t planes = 1;
    auto rank = Reply.find("Rank");
    if (rank != Reply.end() && rank->is_number_integer() && rank->get<int64_t>() == 3) {
        if (!value[0][0].is_array()) NotAnArray();
        planes = value[0][0].size();
    }
    if ((planes != 1 && planes != 3) ||
        int64_t(width) * int64_t(height) * int64_t(planes) > kAlpacaMaxImageElements)
        InvalidDimensions(int64_t(width), int64_t(height), int64_t(planes));
    // The shape is checked in full before the sample array grows, so a reply whose first column
    // claims more than the others hold allocates nothing.
    for (const auto& column : value) {
        if (!column.is_array() || column.size() != height) NotAnArray();
        if (planes == 3)
            for (const auto& e : column)
                if (!e.is_array() || e.size() != 3) NotAnArray();
    }
    GrowSamples(Samples, width * height * planes);
    for (size_t x = 0; x < width; ++x) {
        const json& column = value[x];
        for (size_t y = 0; y < height; ++y) {
            if (planes == 1)
                Samples[y * width + x] = TreeSample(column[y], x);
            else
                for (size_t p = 0; p < 3; ++p)
                    Samples[(y * width + x) * 3 + p] = TreeSample(column[y][p], x);
        }
    }
    Info.Width = int32_t(width);
    Info.Height = int32_t(height);
    Info.Planes = int32_t(planes);
}

void TAlpacaDevice::GetImageArray(const std::string& Method, std::vector<uint16_t>& Samples,
                                  TAlpacaImageInfo& Info) {
    Info = TAlpacaImageInfo{};
    TImageBytesStream stream(Samples, Info);
    const int32_t status =
        Exchange("GET", Method, std::string(), "application/imagebytes, application/json;q=0.5", &stream);
    const char* body = FBody.Bytes();
    const size_t size = FBody.Size;
    Info.ByteCount = int64_t(size);
    if (status == 200 &&
        AsciiLowerCase(LastContentType).find("application/imagebytes") != std::string::npos) {
        Info.UsedImageBytes = true;
        if (stream.Finish()) {
            Info.Width = stream.Layout().W;
            Info.Height = stream.Layout().H;
            Info.Planes = stream.Layout().P;
        } else {
            DecodeImageBytes(body, size, Samples, Info);
        }
        return;
    }
    if (status == 200) {
        int32_t w = 0, h = 0, p = 0;
        std::string rest;
        if (DecodeJsonImageArray(body, size, Samples, w, h, p, rest)) {
            json reply = CheckReply(status, rest, Method);
            Info.ImageElementType = Info.TransmissionElementType = ElementType(reply);
            if (w == 0) EmptyImage();
            Info.Width = w;
            Info.Height = h;
            Info.Planes = p;
            return;
        }
    }
    json reply = CheckReply(status, std::string(body, size), Method);
    DecodeJsonImageArrayTree(reply, Samples, Info);
}
