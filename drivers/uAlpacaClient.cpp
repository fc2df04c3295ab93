/*
 * Sends Alpaca requests over HTTP and turns the replies into plain values or 16-bit images. Get
 * and Put run through Request, which returns the HTTP status and fills a body buffer, and
 * CheckReply then turns bad status, bad JSON and device errors into EAlpacaError. GetImageArray
 * picks one of three decoders, for binary ImageBytes, for a direct scan of JSON text, or for a
 * parsed JSON tree; each writes row-major interleaved samples. The connection, body buffer and
 * transaction counter of a device are shared by its calls without a lock here, so requests must
 * run one at a time.
 */
#include "uAlpacaClient.h"

#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <random>

#include "uTranslate.h"

static_assert(std::endian::native == std::endian::little, "the ImageBytes decoder reads little-endian data in place");

using nlohmann::json;

// std::to_chars gives the shortest text that reads back as the same double and ignores the locale,
// so the decimal mark is a point. Small values may use an exponent: 0.00001 becomes 1e-05. The
// shortest form of a double fits easily into 64 characters.
std::string AlpacaFormatFloat(double Value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, Value);
    return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------------------------------------
// TAlpacaHttp

TAlpacaHttp::TAlpacaHttp(const std::string& Host, int32_t Port)
    : FClient(std::make_unique<httplib::Client>(Host, Port)) {
    FClient->set_keep_alive(true);
    // A redirect is therefore returned as its own status, which CheckReply rejects because it is
    // not 200.
    FClient->set_follow_location(false);
    FClient->set_tcp_nodelay(true);
    SetConnectTimeoutMs(3000);
    SetIoTimeoutMs(30000);
}

TAlpacaHttp::~TAlpacaHttp() = default;

void TAlpacaHttp::SetConnectTimeoutMs(int32_t Ms) {
    FConnectTimeoutMs = Ms;
    // The client takes whole seconds plus microseconds: 3500 ms becomes 3 s and 500000 us.
    FClient->set_connection_timeout(Ms / 1000, (Ms % 1000) * 1000);
}

void TAlpacaHttp::SetIoTimeoutMs(int32_t Ms) {
    // Remembered so that Request can raise the timeout for one call and put the old value back.
    FIoTimeoutMs = Ms;
    FClient->set_read_timeout(Ms / 1000, (Ms % 1000) * 1000);
    FClient->set_write_timeout(Ms / 1000, (Ms % 1000) * 1000);
}

bool TAlpacaHttp::ShouldCloseConnection(const httplib::Response& Reply) {
    return AsciiSameText(TrimText(Reply.get_header_value("Connection")), "close") || Reply.version == "HTTP/1.0";
}

// A server may close a keep-alive connection while it is idle. Finding that out before sending
// lets the client open a new connection instead of losing the request on a dead one.
void TAlpacaHttp::DropIfClosedByPeer() {
    const auto sock = FClient->socket();
    if (sock == INVALID_SOCKET) return;
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return; // nothing pending: the connection is idle and open
    char c;
    // MSG_PEEK leaves the byte in the socket and MSG_DONTWAIT keeps the test from blocking. A
    // result of 0 means that the peer has ended the stream.
    const ssize_t n = ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // End of stream, an error, or bytes nobody asked for: the connection cannot carry a request.
    if (n == 0 || n > 0 || (p.revents & (POLLERR | POLLHUP))) CloseConnection();
}

void TAlpacaHttp::CloseConnection() { FClient->stop(); }

// ---------------------------------------------------------------------------------------------
// TAlpacaDevice

TAlpacaDevice::TAlpacaDevice(const std::string& AHost, int32_t APort, const std::string& ADeviceType,
                             int32_t ADeviceNumber)
    : Host(AHost), Port(APort), DeviceType(AsciiLowerCase(ADeviceType)), DeviceNumber(ADeviceNumber) {
    // A random ID lets a server tell apart several clients that talk to it at the same time.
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
// PUTs that a server may answer only after hardware has moved or connected; Request gives them a
// longer timeout. The comparison is exact, so the name must already be in lower case.
bool IsLongPut(const std::string& LowerMethod) {
    static const char* const names[] = {"park", "unpark", "findhome", "connected", "connect", "disconnect"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return LowerMethod == n; });
}
} // namespace

// Returns whatever HTTP status arrives and throws aeTransfer only when no complete reply was
// received, so the caller must pass status and body to CheckReply. Response is emptied first and
// may hold part of a body after a throw.
int32_t TAlpacaDevice::Request(const std::string& HttpMethod, const std::string& Method, const std::string& Params,
                               std::string& Response, const std::string& Accept) {
    ++TransactionID;
    const std::string lower = AsciiLowerCase(Method);
    const int32_t savedTimeout = Http->IoTimeoutMs();
    // Raises the timeout to 180 s only if the present one is shorter; a longer one set by the
    // caller stays.
    const bool raised = HttpMethod == "PUT" && IsLongPut(lower) && savedTimeout < 180000;
    if (raised) Http->SetIoTimeoutMs(180000);
    // The destructor restores the timeout on every way out, including the throws below.
    struct Restore {
        TAlpacaHttp& h;
        bool on;
        int32_t ms;
        ~Restore() {
            if (on) h.SetIoTimeoutMs(ms);
        }
    } restore{*Http, raised, savedTimeout};

    std::string query = fmt::sprintf("ClientID=%d&ClientTransactionID=%d", ClientID, TransactionID);
    // The caller's parameters come first, for example BinX=2&ClientID=17&ClientTransactionID=5.
    if (!Params.empty()) query = Params + "&" + query;
    const std::string path = fmt::sprintf("/api/v1/%s/%d/%s", DeviceType, DeviceNumber, lower);

    Response.clear();
    LastContentType.clear();
    try {
        httplib::Request req;
        req.method = HttpMethod;
        req.headers = {{"Accept", Accept}};
        // GET carries the parameters in the URL, PUT carries the same text as a form body.
        if (HttpMethod == "GET") {
            req.path = path + "?" + query;
        } else {
            req.path = path;
            req.body = query;
            req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
        }
        // The body is received into the caller's buffer, so a reused buffer keeps its capacity.
        req.response_handler = [&Response](const httplib::Response& r) {
            // With a missing or unreadable Content-Length from_chars reports an error, nothing is
            // reserved, and the buffer grows as data arrives.
            const std::string len = r.get_header_value("Content-Length");
            uint64_t n = 0;
            auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
            (void)p;
            // Reserving trusts the announced length only up to a bound; beyond it the buffer grows.
            if (ec == std::errc() && n > Response.capacity()) Response.reserve(size_t(std::min<uint64_t>(n, 1ull << 30)));
            return true;
        };
        req.content_receiver = [&Response](const char* data, size_t n, uint64_t, uint64_t) {
            Response.append(data, n);
            return true;
        };
        Http->DropIfClosedByPeer();
        httplib::Response res;
        httplib::Error err = httplib::Error::Success;
        if (!Http->Client().send(req, res, err)) {
            // After a failed exchange the stream may still hold part of a reply, which the next
            // request would read as its own. Closing it forces a new connection.
            Http->CloseConnection();
            throw EAlpacaError(aeTransfer, fmt::sprintf("%s:%d - %s: %s", Host, Port, Method, httplib::to_string(err)));
        }
        // Kept for GetImageArray, which chooses the decoder by the type the server really sent.
        LastContentType = res.get_header_value("Content-Type");
        if (TAlpacaHttp::ShouldCloseConnection(res)) Http->CloseConnection();
        return res.status;
    } catch (const EAlpacaError&) {
        Http->CloseConnection();
        throw;
    } catch (const std::exception& e) {
        // Other exceptions are wrapped as aeTransfer, so callers need to handle only EAlpacaError;
        // the one thrown above passes through unchanged.
        Http->CloseConnection();
        throw EAlpacaError(aeTransfer, fmt::sprintf("%s:%d - %s: %s", Host, Port, Method, e.what()));
    }
}

// Checks from the outside in: HTTP status, JSON syntax, object, then the device's ErrorNumber.
// Only a reply that passes them all is returned, parsed.
json TAlpacaDevice::CheckReply(int32_t Status, const std::string& Response, const std::string& Context) {
    if (Status != 200) {
        // Limits the quoted body to 300 bytes, so that a whole HTML error page does not end up in
        // the message.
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
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("%s: response is not a JSON object"), Context));
    // A missing or non-numeric ErrorNumber counts as 0, which means success.
    int64_t number = 0;
    auto it = j.find("ErrorNumber");
    if (it != j.end() && it->is_number()) number = it->get<int64_t>();
    if (number != 0) {
        std::string message;
        auto m = j.find("ErrorMessage");
        if (m != j.end() && m->is_string()) message = m->get<std::string>();
        // The number is shown in hexadecimal, the usual notation for ASCOM codes: 1024 appears as
        // 0x400.
        throw EAlpacaError(int32_t(number), fmt::sprintf("%s: %s (0x%x)", Context, message, int32_t(number)));
    }
    return j;
}

json TAlpacaDevice::Get(const std::string& Method, const std::string& Params) {
    const int32_t status = Request("GET", Method, Params, FBody, "application/json");
    json reply = CheckReply(status, FBody, Method);
    auto it = reply.find("Value");
    // A reply without an error but also without Value cannot answer a GET, so it counts as
    // malformed.
    if (it == reply.end()) throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("%s: Value is missing"), Method));
    return std::move(*it);
}

void TAlpacaDevice::Put(const std::string& Method, const std::string& Params) {
    const int32_t status = Request("PUT", Method, Params, FBody, "application/json");
    // The parsed reply is dropped; the call is made for the exceptions it throws.
    CheckReply(status, FBody, Method);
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

// Accepts a whole number or a floating-point one, which is rounded: 2.6 gives 3, and in the
// default rounding mode 2.5 gives 2. Values outside 32 bits are rejected rather than cut off.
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
    // A null string is treated as empty, not as a type error.
    if (v.is_null()) return std::string();
    if (!v.is_string()) WrongType(Method);
    return v.get<std::string>();
}

std::vector<std::string> TAlpacaDevice::GetStringList(const std::string& Method) {
    json v = Get(Method);
    std::vector<std::string> list;
    // Anything but an array gives an empty list, which TAlpacaCamera takes to mean that there are
    // no named values. Entries that are not strings become their JSON text, so 100 is listed as
    // "100".
    if (!v.is_array()) return list;
    for (const auto& e : v) list.push_back(e.is_string() ? e.get<std::string>() : e.dump());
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
// Runs Read and swaps an error for Default only if DeviceAnswered() holds for it. Other errors are
// rethrown, since a default would hide that the device could not be reached.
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
// Tests whether the property can be read at all; the type of its value does not matter, because
// Get checks only that Value is present.
bool AlpacaCanRead(TAlpacaDevice& Device, const std::string& Method) {
    return Tolerant<bool>([&] {
        Device.Get(Method);
        return true;
    }, false);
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
    // Reusing the array spares an allocation per image. After a larger image the tail still holds
    // old samples, so readers must take the size from TAlpacaImageInfo and not from the vector.
    if (Samples.size() < Count) Samples.resize(Count);
}

// Copies through memcpy because the data start comes from the reply and need not be aligned for T.
template <typename T> inline T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Limits instead of wrapping: a plain cast would turn 70000 into 4464, here it becomes 65535, and
// -5 becomes 0.
inline uint16_t ClampInt(int64_t v) { return v < 0 ? 0 : v > 65535 ? 65535 : uint16_t(v); }

inline uint16_t ClampReal(double v) {
    if (!(v > 0)) return 0; // also NaN
    // Both limits are tested before the cast, because converting an out-of-range double to an
    // integer is undefined in C++.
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

// Column-major wire data (x outer, y, plane inner) -> row-major interleaved samples. Done in
// tiles so that both the reads and the strided writes stay within the cache.
template <typename T>
void Transpose(const uint8_t* src, uint16_t* dst, int32_t W, int32_t H, int32_t P) {
    constexpr int32_t kTile = 64;
    // Bytes in one column: a height of 1000 with 3 planes of 2 bytes gives 6000.
    const size_t colStride = size_t(H) * size_t(P) * sizeof(T);
    for (int32_t y0 = 0; y0 < H; y0 += kTile) {
        const int32_t y1 = std::min(H, y0 + kTile);
        for (int32_t x0 = 0; x0 < W; x0 += kTile) {
            const int32_t x1 = std::min(W, x0 + kTile);
            for (int32_t x = x0; x < x1; ++x) {
                // Source and target of the first sample of this column within the tile. With W =
                // 4, H = 3 and one plane, the pixel x = 2, y = 1 is read at index 2 * 3 + 1 = 7
                // and written at 1 * 4 + 2 = 6.
                const uint8_t* s = src + size_t(x) * colStride + size_t(y0) * P * sizeof(T);
                uint16_t* d = dst + (size_t(y0) * W + x) * P;
                for (int32_t y = y0; y < y1; ++y) {
                    for (int32_t p = 0; p < P; ++p) {
                        if constexpr (std::is_same_v<T, uint16_t>)
                            d[p] = Load<uint16_t>(s);
                        else if constexpr (std::is_same_v<T, uint8_t>)
                            d[p] = *s;
                        else
                            d[p] = Convert<T>(s);
                        s += sizeof(T);
                    }
                    // The source runs on without gaps down the column, while the target has to
                    // jump a full row for each step in y.
                    d += size_t(W) * P;
                }
            }
        }
    }
}

} // namespace

// Decodes a binary ImageBytes reply: a header of eleven 32-bit integers, then the samples from the
// offset given in the header. Header and length are checked in full before the array grows, so a
// rejected reply leaves Samples as it was.
void DecodeImageBytes(const char* Data, size_t Size, std::vector<uint16_t>& Samples, TAlpacaImageInfo& Info) {
    const auto* b = reinterpret_cast<const uint8_t*>(Data);
    if (Size < 44) throw EAlpacaError(aeMalformed, Translate("ImageBytes: response is too short"));
    int32_t h[11];
    for (int i = 0; i < 11; ++i) h[i] = Load<int32_t>(b + 4 * i);
    const int32_t version = h[0], errorNumber = h[1], dataStart = h[4];
    // Tested before the version and the dimensions, because an error reply carries a message
    // instead of an image. The text runs from the data start to the end of the reply.
    if (errorNumber != 0) {
        std::string message;
        if (dataStart >= 44 && size_t(dataStart) < Size) message.assign(Data + dataStart, Size - size_t(dataStart));
        throw EAlpacaError(errorNumber, fmt::sprintf("imagearray: %s (0x%x)", message, errorNumber));
    }
    if (version != 1)
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("ImageBytes: unsupported metadata version %d"), version));
    Info.ImageElementType = h[5];
    Info.TransmissionElementType = h[6];
    int32_t bpe;
    // The transmission type sets the bytes per sample on the wire. It can be narrower than the
    // image element type: a 32-bit integer image may be sent as 16-bit values, 2 bytes each.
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
    // Only rank 3 uses the third dimension; otherwise it is ignored and one plane is assumed.
    const int64_t w = h[8], hh = h[9], p = h[7] == 3 ? h[10] : 1;
    if (w < 1 || hh < 1 || (p != 1 && p != 3) || w * hh * p > kAlpacaMaxImageElements) InvalidDimensions(w, hh, p);
    const int64_t count = w * hh * p;
    const int64_t needed = count * bpe;
    if (dataStart < 44 || size_t(dataStart) > Size)
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("ImageBytes: incomplete data (%d of %d B)"), int64_t(0), needed));
    // An image of 100 x 50 samples with 2 bytes each needs 10000 bytes, so with a data start of 44
    // the reply must have at least 10044. Further bytes are ignored.
    const int64_t available = int64_t(Size) - dataStart;
    if (available < needed)
        throw EAlpacaError(aeMalformed, fmt::sprintf(Translate("ImageBytes: incomplete data (%d of %d B)"), available, needed));
    GrowSamples(Samples, size_t(count));
    Info.Width = int32_t(w);
    Info.Height = int32_t(hh);
    Info.Planes = int32_t(p);
    const uint8_t* src = b + dataStart;
    uint16_t* dst = Samples.data();
    const int32_t W = int32_t(w), H = int32_t(hh), P = int32_t(p);
    // Must list the same types as the switch above, with T as wide as the bpe set there: the
    // length check relies on bpe, and a wider T would read past the end of the reply.
    switch (h[6]) {
    case 1:
        Transpose<int16_t>(src, dst, W, H, P);
        break;
    case 2:
        Transpose<int32_t>(src, dst, W, H, P);
        break;
    case 3:
        Transpose<double>(src, dst, W, H, P);
        break;
    case 4:
        Transpose<float>(src, dst, W, H, P);
        break;
    case 5:
        Transpose<uint64_t>(src, dst, W, H, P);
        break;
    case 6:
        Transpose<uint8_t>(src, dst, W, H, P);
        break;
    case 7:
        Transpose<int64_t>(src, dst, W, H, P);
        break;
    case 8:
        Transpose<uint16_t>(src, dst, W, H, P);
        break;
    case 9:
        Transpose<uint32_t>(src, dst, W, H, P);
        break;
    }
}

namespace {

inline bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsNumberStart(char c) { return IsDigit(c) || c == '-'; }
// Looser than JSON, since it only finds where a number ends; the second pass of the scanner does
// the strict reading.
inline bool IsNumberChar(char c) { return IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

[[noreturn]] void NotRegular(int64_t Column) {
    throw EAlpacaError(aeMalformed,
                       fmt::sprintf(Translate("imagearray: the JSON array is not a regular image (column %d)"), Column));
}

} // namespace

// Reads the image straight from the JSON text, without building a tree of millions of nodes. False
// means the text is not suited to this scan and the caller should parse it normally; a bad size or
// an irregular shape throws. Rest receives the reply without the array, small enough for
// CheckReply.
bool DecodeJsonImageArray(const char* Data, size_t Size, std::vector<uint16_t>& Samples, int32_t& Width,
                          int32_t& Height, int32_t& Planes, std::string& Rest) {
    static const char kKey[] = "\"Value\"";
    const char* end = Data + Size;
    // The key is 7 characters long with its quotes, so the terminating zero is left out of the
    // search. The first occurrence in the text is used.
    const char* key = std::search(Data, end, kKey, kKey + 7);
    if (key == end) return false;
    const char* p = key + 7;
    while (p < end && IsWs(*p)) ++p;
    if (p == end || *p != ':') return false;
    ++p;
    while (p < end && IsWs(*p)) ++p;
    if (p == end || *p != '[') return false;
    const char* open = p;

    // First pass: shape, and whether the array holds only numbers and arrays.
    int depth = 0, maxDepth = 0;
    // Width counts the columns, while height comes from the first column and planes from the first
    // pixel. For [[1,2,3],[4,5,6]] this gives width 2, height 3 and 6 numbers, with planes set to
    // 1 afterwards.
    int64_t width = 0, height = 0, planes = 0, numbers = 0;
    int col2 = 0, col3 = 0; // how many depth-2 / depth-3 arrays have been opened
    const char* close = nullptr;
    for (const char* q = open; q < end;) {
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
            // A number directly in the outer array means a one-dimensional value, which is no
            // image.
            if (depth == 1) return false;
            ++numbers;
            // In a three-level array the height was already counted from the opening brackets of
            // the pixels, so numbers raise it only at depth 2.
            if (depth == 2 && col2 == 1) ++height;
            if (depth == 3 && col3 == 1) ++planes;
            ++q;
            while (q < end && IsNumberChar(*q)) ++q;
        } else if (c == '"' || c == 't' || c == 'f' || c == 'n' || c == '{') {
            // Strings, literals and objects are no samples; the ordinary parser then decides what
            // is wrong with the reply.
            return false;
        } else {
            ++q;
        }
    }
    // Without a closing bracket the array is cut short, and more than three levels are no image.
    if (!close || maxDepth > 3) return false;
    if (maxDepth < 3)
        planes = 1;
    else if (planes == 0)
        return false;
    // Puts 0 in place of the array: {"Value":[[1]],"ErrorNumber":0} becomes
    // {"Value":0,"ErrorNumber":0}.
    Rest.assign(Data, key);
    Rest += "\"Value\":0";
    Rest.append(close, end);
    // An empty array still counts as decoded, because a device error may come with one. The caller
    // can then report that error from Rest before it complains about an empty image.
    if (width == 0 || height == 0) {
        Width = Height = 0;
        Planes = int32_t(planes);
        return true;
    }
    if (width * height * planes > 2147483647) return false;
    if ((planes != 1 && planes != 3) || width * height * planes > kAlpacaMaxImageElements)
        InvalidDimensions(width, height, planes);

    // Second pass. When the numbers counted cannot fill the shape the array is irregular, and the
    // pass runs without an output to find the column that breaks it; nothing is allocated.
    const int64_t total = width * height * planes;
    uint16_t* out = nullptr;
    if (numbers == total) {
        GrowSamples(Samples, size_t(total));
        out = Samples.data();
    }
    const int64_t W = width, H = height, P = planes;
    // The column starts at -1 because each opening bracket at depth 2 advances it first; row and
    // plane are the indices of the next sample.
    int64_t col = -1, row = 0, plane = 0;
    depth = 0;
    for (const char* q = open; q < close;) {
        const char c = *q;
        if (c == '[') {
            ++depth;
            if (depth == 2) {
                if (++col >= W) NotRegular(col);
                row = 0;
            } else if (depth == 3) {
                if (row >= H) NotRegular(col);
                plane = 0;
            }
            ++q;
        } else if (c == ']') {
            if (depth == 3) {
                // Closing brackets check for too few entries: a pixel needs P numbers, a column H
                // rows and the image W columns. Too many are caught where an entry starts.
                if (plane != P) NotRegular(col);
                ++row;
            } else if (depth == 2) {
                if (row != H) NotRegular(col);
            } else if (depth == 1) {
                if (col + 1 != W) NotRegular(col);
            }
            --depth;
            ++q;
        } else if (IsNumberStart(c)) {
            // Accepts numbers only at the deepest level and within the counted height and planes,
            // which also keeps the writes to out inside the array.
            if (depth != maxDepth || row >= H || (depth == 3 && plane >= P)) NotRegular(col);
            const char* s = q;
            bool neg = false;
            if (*q == '-') {
                neg = true;
                ++q;
            }
            const char* digits = q;
            uint32_t v = 0;
            while (q < close && IsDigit(*q)) {
                // Digits stop being added once v reaches a million, so a long number cannot
                // overflow 32 bits. For 123456789 v ends at 1234567, still above 65535, and the
                // sample becomes 65535.
                if (v < 1000000) v = v * 10 + uint32_t(*q - '0');
                ++q;
            }
            uint16_t sample;
            // Fractions and exponents are read as a double from the sign onwards: 1.5e3 gives
            // 1500. The whole token must be used up, and a number too large for a double, such as
            // 1e999, is rejected as well.
            if (q < close && (*q == '.' || *q == 'e' || *q == 'E')) {
                while (q < close && IsNumberChar(*q)) ++q;
                double d = 0;
                auto r = std::from_chars(s, q, d);
                if (r.ec != std::errc() || r.ptr != q) NotRegular(col);
                sample = d <= 0 ? 0 : d >= 65535 ? 65535 : uint16_t(std::nearbyint(d));
            } else {
                // A minus sign without digits is not a number. With digits, a negative integer
                // becomes 0.
                if (q == digits) NotRegular(col);
                sample = neg ? 0 : v > 65535 ? 65535 : uint16_t(v);
            }
            if (depth == 2) {
                // The text runs column by column, the output row by row: with W = 2, the sample at
                // column 1, row 2 goes to index 5.
                if (out) out[row * W + col] = sample;
                ++row;
            } else {
                if (out) out[(row * W + col) * P + plane] = sample;
                ++plane;
            }
        } else if (c == ',' || IsWs(c)) {
            ++q;
        } else {
            NotRegular(col);
        }
    }
    if (!out) NotRegular(col < 0 ? 0 : col); // cannot happen: a count mismatch is always a breach
    Width = int32_t(W);
    Height = int32_t(H);
    Planes = int32_t(P);
    return true;
}

namespace {
[[noreturn]] void NotAnArray() { throw EAlpacaError(aeMalformed, Translate("imagearray: Value is not an array")); }
[[noreturn]] void EmptyImage() { throw EAlpacaError(aeMalformed, Translate("imagearray: empty image")); }

// Without a usable Type the image counts as type 2, a 32-bit integer.
int32_t ElementType(const json& Reply) {
    auto t = Reply.find("Type");
    return t != Reply.end() && t->is_number_integer() ? t->get<int32_t>() : 2;
}

uint16_t TreeSample(const json& v, size_t Column) {
    // Unsigned numbers are limited before the conversion to int64, because one above its range
    // would turn negative and end up as 0 instead of 65535.
    if (v.is_number_integer()) return ClampInt(v.is_number_unsigned() ? int64_t(std::min<uint64_t>(v.get<uint64_t>(), 65535)) : v.get<int64_t>());
    if (v.is_number_float()) return ClampReal(v.get<double>());
    NotRegular(int64_t(Column));
}
} // namespace

// Decodes a reply that is already parsed, for texts the direct scan turned down. Value is indexed
// as [x][y], or [x][y][plane] when Rank is 3.
void DecodeJsonImageArrayTree(const json& Reply, std::vector<uint16_t>& Samples, TAlpacaImageInfo& Info) {
    auto it = Reply.find("Value");
    if (it == Reply.end() || !it->is_array()) NotAnArray();
    const json& value = *it;
    Info.ImageElementType = Info.TransmissionElementType = ElementType(Reply);
    const size_t width = value.size();
    // The first test must come first, since value[0] does not exist in an empty array.
    if (width == 0 || !value[0].is_array()) EmptyImage();
    const size_t height = value[0].size();
    if (height == 0) EmptyImage();
    size_t planes = 1;
    auto rank = Reply.find("Rank");
    // Only Rank 3 makes the planes count. Without it the columns must hold plain numbers, and a
    // nested array ends in NotRegular.
    if (rank != Reply.end() && rank->is_number_integer() && rank->get<int64_t>() == 3) {
        if (!value[0][0].is_array()) NotAnArray();
        planes = value[0][0].size();
    }
    if ((planes != 1 && planes != 3) || int64_t(width) * int64_t(height) * int64_t(planes) > kAlpacaMaxImageElements)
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
                for (size_t p = 0; p < 3; ++p) Samples[(y * width + x) * 3 + p] = TreeSample(column[y][p], x);
        }
    }
    Info.Width = int32_t(width);
    Info.Height = int32_t(height);
    Info.Planes = int32_t(planes);
}

void TAlpacaDevice::GetImageArray(const std::string& Method, std::vector<uint16_t>& Samples, TAlpacaImageInfo& Info) {
    // Cleared first, so a failed download does not leave the size of the previous image behind.
    Info = TAlpacaImageInfo{};
    // Offers both formats and ranks JSON lower with q=0.5; the server still decides which one it
    // sends.
    const int32_t status = Request("GET", Method, std::string(), FBody, "application/imagebytes, application/json;q=0.5");
    Info.ByteCount = int64_t(FBody.size());
    // Searches within the header because a content type may carry parameters after its name.
    if (status == 200 && AsciiLowerCase(LastContentType).find("application/imagebytes") != std::string::npos) {
        Info.UsedImageBytes = true;
        DecodeImageBytes(FBody.data(), FBody.size(), Samples, Info);
        return;
    }
    if (status == 200) {
        int32_t w = 0, h = 0, p = 0;
        std::string rest;
        if (DecodeJsonImageArray(FBody.data(), FBody.size(), Samples, w, h, p, rest)) {
            // Checks the device's error only after the scan, so Samples may already have been
            // overwritten when this throws.
            json reply = CheckReply(status, rest, Method);
            Info.ImageElementType = Info.TransmissionElementType = ElementType(reply);
            if (w == 0) EmptyImage();
            Info.Width = w;
            Info.Height = h;
            Info.Planes = p;
            return;
        }
    }
    // Any status but 200 ends here with an exception, so the tree decoder only sees replies that
    // arrived with 200 and carry no device error.
    json reply = CheckReply(status, FBody, Method);
    DecodeJsonImageArrayTree(reply, Samples, Info);
}
