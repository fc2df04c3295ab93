#include "AlpacaTestServer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace zorvtest {

using nlohmann::json;

namespace {

// Folds A to Z and leaves other bytes alone, so the result doesn't depend on the locale. Paths,
// members and header names are compared in this form.
std::string Lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The value of a PUT parameter as the member table keeps it.
json ParamValue(const std::string& text) {
    // Two spellings of each boolean are taken; "TRUE" falls through and stays text.
    if (text == "true" || text == "True") return true;
    if (text == "false" || text == "False") return false;
    try {
        size_t used = 0;
        const double d = std::stod(text, &used);
        // The whole text has to be a number: "5abc" stops after one character and stays a string.
        // "5" becomes the integer 5, while "5.0" and "1e3" stay floating point because of how they
        // are written.
        if (used == text.size()) {
            if (std::floor(d) == d && text.find_first_of(".eE") == std::string::npos) return int64_t(d);
            return d;
        }
    } catch (...) {
    }
    // Empty or non-numeric text makes stod throw and ends up here as a plain string.
    return text;
}

} // namespace

// Binds before the thread starts, so FPort is known by the time the constructor returns. The
// handler captures this, so the object has to stay at its address while the server runs.
TAlpacaTestServer::TAlpacaTestServer(int KeepAliveTimeoutSec) : FServer(std::make_unique<httplib::Server>()) {
    FServer->set_keep_alive_timeout(KeepAliveTimeoutSec);
    FServer->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        TRecordedRequest rec;
        rec.Method = req.method;
        rec.Path = Lower(req.path);
        rec.Member = rec.Path.substr(rec.Path.rfind('/') + 1);
        // A parameter name sent twice keeps the last value. Names keep the case the client used,
        // so a test can check it.
        for (const auto& [k, v] : req.params)
            rec.Params[k] = v;
        rec.Accept = req.get_header_value("Accept");
        // The transaction id is matched in any case and echoed in the JSON reply; a missing or
        // non-numeric one gives 0.
        int64_t clientTid = 0;
        for (const auto& [k, v] : req.params)
            if (Lower(k) == "clienttransactionid") clientTid = std::atoll(v.c_str());

        TMemberRule rule;
        bool hasRule = false;
        {
            // The rule is copied out under the lock, so the delay and the reply run without it and
            // a test can read the log or change rules meanwhile. The request is logged before any
            // delay, so it is visible while its reply is still pending.
            std::lock_guard<std::mutex> lock(FLock);
            FRequests.push_back(rec);
            auto it = FRules.find(rec.Path);
            if (it != FRules.end()) {
                rule = it->second;
                hasRule = true;
            }
            // A PUT stores the parameter named like the last path segment: "BinX=2" sent to
            // ".../binx" makes later GETs return 2. A path set to fail or to answer with raw
            // content keeps its rule as it is. The store touches just the value, so a delay set on
            // the path survives.
            if (req.method == "PUT" &&
                (!hasRule || (rule.ErrorNumber == 0 && rule.HttpStatus == 0 && !rule.HasRaw))) {
                for (const auto& [k, v] : req.params)
                    if (Lower(k) == rec.Member) {
                        FRules[rec.Path].HasValue = true;
                        FRules[rec.Path].Value = ParamValue(v);
                    }
            }
        }
        if (rule.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.DelayMs));
        // The order of these tests is the precedence between rules: HTTP status, then truncation,
        // chunking, raw body and at last the JSON reply.
        if (rule.HttpStatus != 0) {
            res.status = rule.HttpStatus;
            res.set_content(rule.RawBody, "text/html");
            return;
        }
        // Zero counts as a truncation as well: the length is announced and no body byte follows.
        if (rule.TruncateAt >= 0) {
            // The provider runs after this handler has returned and its copy of the rule is gone,
            // so the lambda shares ownership of the body.
            auto body = std::make_shared<std::string>(rule.RawBody);
            const size_t send = size_t(std::min<int64_t>(rule.TruncateAt, int64_t(body->size())));
            // The full size is announced but sending stops early: with a body of 100 bytes and
            // TruncateAt 40, the client is promised 100 and gets 40. A TruncateAt beyond the body
            // is capped and delivers it whole.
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
            res.set_chunked_content_provider(
                rule.RawContentType, [body](size_t offset, httplib::DataSink& sink) {
                    // Sends up to 1000 bytes per call, so 2500 bytes go out as 1000, 1000 and 500.
                    // The call after that finds nothing left and ends the chunked body.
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
    // The pattern matches any path, so unknown members also reach the handler, are logged and get
    // an Alpaca error instead of a 404.
    FServer->Get(".*", handler);
    FServer->Put(".*", handler);
    FPort = FServer->bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer->listen_after_bind(); });
    // Returns once the server is running, so a test can connect straight away.
    while (!FServer->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TAlpacaTestServer::~TAlpacaTestServer() {
    // Stopping makes listen_after_bind return, which the join below waits for.
    FServer->stop();
    if (FThread.joinable()) FThread.join();
}

std::string TAlpacaTestServer::Path(const std::string& Type, int Number, const std::string& Member) {
    return "/api/v1/" + Lower(Type) + "/" + std::to_string(Number) + "/" + Lower(Member);
}

// Resets the rule for a path and returns it for filling, so settings of an earlier rule, its delay
// included, don't leak into the new one. The caller must hold FLock and keep it while using the
// reference.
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

void TAlpacaTestServer::SetRaw(const std::string& Path, const std::string& Body,
                               const std::string& ContentType) {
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

void TAlpacaTestServer::SetChunked(const std::string& Path, const std::string& Body,
                                   const std::string& ContentType) {
    std::lock_guard<std::mutex> lock(FLock);
    TMemberRule& r = Fresh(Path);
    r.Chunked = true;
    r.RawBody = Body;
    r.RawContentType = ContentType;
}

// Changes the delay alone and keeps the rest of the rule. Call it after SetValue, SetError and the
// like, since those start from an empty rule and would drop the delay.
void TAlpacaTestServer::SetDelay(const std::string& Path, int32_t DelayMs) {
    std::lock_guard<std::mutex> lock(FLock);
    FRules[Lower(Path)].DelayMs = DelayMs;
}

void TAlpacaTestServer::Clear(const std::string& Path) {
    std::lock_guard<std::mutex> lock(FLock);
    FRules.erase(Lower(Path));
}

// Gives what a test set or a PUT stored last, and a null JSON value if the path has no rule or its
// rule holds no value.
json TAlpacaTestServer::ValueOf(const std::string& Path) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FRules.find(Lower(Path));
    return it != FRules.end() && it->second.HasValue ? it->second.Value : json();
}

// Returns a copy, so the caller can walk it while further requests are logged.
std::vector<TRecordedRequest> TAlpacaTestServer::Requests() {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
}

// Matches the last path segment in any case, across all device types and numbers.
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
// Copies the value's bytes in the host's byte order, without padding between values.
template <typename T> void Append(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}
} // namespace

// Builds a header of eleven 32-bit integers followed by the pixels. RowMajor must hold Width *
// Height * Planes values, and each must fit the element type chosen by TransmissionType; fractions
// are cut off for integer types.
std::string MakeImageBytes(int32_t Width, int32_t Height, int32_t Planes, int32_t TransmissionType,
                           const std::vector<double>& RowMajor, int32_t ImageType) {
    std::string out;
    // The 44 is the size of this header, 11 * 4 bytes, and so the offset of the first pixel. A
    // single plane is described as rank 2 with a third dimension of 0, more planes as rank 3.
    const int32_t header[11] = {1,
                                0,
                                0,
                                0,
                                44,
                                ImageType,
                                TransmissionType,
                                Planes == 1 ? 2 : 3,
                                Width,
                                Height,
                                Planes == 1 ? 0 : Planes};
    for (int32_t h : header)
        Append(out, h);
    // The input runs row by row but the output runs column by column, with y changing faster than
    // x. For a width of 3 and a height of 2 with one plane, the input indices are written in the
    // order 0, 3, 1, 4, 2, 5.
    for (int32_t x = 0; x < Width; ++x)
        for (int32_t y = 0; y < Height; ++y)
            for (int32_t p = 0; p < Planes; ++p) {
                const double v = RowMajor[(size_t(y) * Width + x) * Planes + p];
                // A type outside 1 to 9 appends nothing, which leaves a header without pixels.
                switch (TransmissionType) {
                case 1:
                    Append(out, int16_t(v));
                    break;
                case 2:
                    Append(out, int32_t(v));
                    break;
                case 3:
                    Append(out, double(v));
                    break;
                case 4:
                    Append(out, float(v));
                    break;
                case 5:
                    // Converting a negative double straight to an unsigned type is undefined, so
                    // it goes through int64_t and wraps: -1 becomes the largest uint64_t.
                    Append(out, uint64_t(int64_t(v)));
                    break;
                case 6:
                    Append(out, uint8_t(v));
                    break;
                case 7:
                    Append(out, int64_t(v));
                    break;
                case 8:
                    Append(out, uint16_t(v));
                    break;
                case 9:
                    // The detour through int64_t holds the full unsigned range, so 4294967295
                    // survives and -1 wraps to it.
                    Append(out, uint32_t(int64_t(v)));
                    break;
                }
            }
    return out;
}

// Nests the pixels as Value[x][y], or Value[x][y][plane] for more than one plane, from the same
// row-major input as MakeImageBytes. Values are cut to integers, so 2.7 becomes 2.
std::string MakeJsonImage(int32_t Width, int32_t Height, int32_t Planes,
                          const std::vector<double>& RowMajor) {
    json value = json::array();
    for (int32_t x = 0; x < Width; ++x) {
        json column = json::array();
        for (int32_t y = 0; y < Height; ++y) {
            const size_t at = (size_t(y) * Width + x) * Planes;
            if (Planes == 1) {
                column.push_back(int64_t(RowMajor[at]));
            } else {
                json px = json::array();
                for (int32_t p = 0; p < Planes; ++p)
                    px.push_back(int64_t(RowMajor[at + p]));
                column.push_back(px);
            }
        }
        value.push_back(column);
    }
    json reply = {{"Type", 2},
                  {"Rank", Planes == 1 ? 2 : 3},
                  {"Value", value},
                  {"ClientTransactionID", 0},
                  {"ServerTransactionID", 0},
                  {"ErrorNumber", 0},
                  {"ErrorMessage", ""}};
    return reply.dump();
}

// ---------------------------------------------------------------------------------------------
// TRawHttpServer

namespace {

// A socket of that type bound to 127.0.0.1 and an ephemeral port.
int BindLoopback(int Type, int& Port) {
    const int s = ::socket(AF_INET, Type, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    return s;
}

// Waits until the socket is readable or the server stops; false when it stops.
bool WaitReadable(int Socket, const std::atomic<bool>& Stop) {
    // Polls in slices of 20 ms, so a stop is noticed soon even if the peer stays silent. An
    // interrupted poll is retried, while another poll failure also gives false. A hang-up counts
    // as readable, and the recv that follows reports it.
    while (!Stop) {
        pollfd p{Socket, POLLIN, 0};
        const int r = ::poll(&p, 1, 20);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

void SendAllRaw(int Socket, const char* Data, size_t Size) {
    while (Size > 0) {
        // A send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; a SIGPIPE would end the test process by default.
        const ssize_t n = ::send(Socket, Data, Size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return; // the client went away; what it got is what it gets
        }
        Data += n;
        Size -= size_t(n);
    }
}

// "a=1&b=2" into Params.
void ParseParams(const std::string& Text, std::map<std::string, std::string>& Params) {
    size_t at = 0;
    while (at < Text.size()) {
        size_t amp = Text.find('&', at);
        if (amp == std::string::npos) amp = Text.size();
        const std::string pair = Text.substr(at, amp - at);
        const size_t eq = pair.find('=');
        if (!pair.empty())
            Params[pair.substr(0, eq)] = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        at = amp + 1;
    }
}

} // namespace

// One thread accepts, and each connection gets a thread that runs Serve. The port is bound and
// listening before the accept thread starts, so a test can connect as soon as the constructor
// returns.
TRawHttpServer::TRawHttpServer(THandler Handler) : FHandler(std::move(Handler)) {
    FListen = BindLoopback(SOCK_STREAM | SOCK_CLOEXEC, FPort);
    ::listen(FListen, 16);
    FAccept = std::thread([this] {
        while (WaitReadable(FListen, FStop)) {
            // Threads of connections that have ended are joined, so a long run keeps none.
            for (auto it = FServing.begin(); it != FServing.end();) {
                if (it->Done) {
                    it->Thread.join();
                    it = FServing.erase(it);
                } else {
                    ++it;
                }
            }
            const int s = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) continue;
            // Without Nagle's algorithm the pieces of a reply leave as they are written instead of
            // being held back and merged.
            const int on = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const int index = FConnections++;
            // The new thread keeps a reference to this element, so FServing needs a container
            // whose elements stay in place when others are added or erased.
            TConnection& c = FServing.emplace_back();
            c.Thread = std::thread([this, s, index, &c] {
                Serve(s, index);
                {
                    // The count changes under FLock so that WaitIdle can't miss the wake-up
                    // between testing its condition and going to sleep.
                    std::lock_guard<std::mutex> lock(FLock);
                    ++FEnded;
                }
                FEndedChanged.notify_all();
                // Done comes last because the accept thread may join this thread and erase its
                // element as soon as it sees the flag.
                c.Done = true;
            });
        }
    });
}

TRawHttpServer::~TRawHttpServer() {
    // Ends the waits in WaitReadable, within about one poll slice. A handler call or a paced reply
    // under way still runs to its end before the joins return.
    FStop = true;
    // The accept thread starts no thread once it has ended, so it is joined first.
    FAccept.join();
    for (auto& c : FServing)
        c.Thread.join();
    ::close(FListen);
}

std::vector<TRawRequest> TRawHttpServer::Requests() {
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests;
}

// An empty Method counts requests of any method; Member is matched in any case.
int TRawHttpServer::CountOf(const std::string& Method, const std::string& Member) {
    std::lock_guard<std::mutex> lock(FLock);
    int n = 0;
    for (const auto& r : FRequests)
        if ((Method.empty() || r.Request.Method == Method) && r.Request.Member == Lower(Member)) ++n;
    return n;
}

// Blocks until the accepted connections have ended, and returns at once if there were none. A
// kept-open connection ends when the client closes it, so the client has to let go of its
// connections first.
void TRawHttpServer::WaitIdle() {
    std::unique_lock<std::mutex> lock(FLock);
    FEndedChanged.wait(lock, [this] { return FEnded == FConnections; });
}

void TRawHttpServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(FLock);
    FRequests.clear();
}

// Handles the requests of one connection in turn and closes the socket on the way out. Bytes read
// past the end of a request stay in the buffer, so pipelined requests are answered in order.
void TRawHttpServer::Serve(int Socket, int Connection) {
    std::string in;
    char buf[16384];
    for (int index = 0;; ++index) {
        // One request: the head up to the blank line, then Content-Length bytes of body.
        size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            // Gives up on a head that is still unfinished after more than 64 KiB. This and a
            // closed connection or a stop leave headEnd at npos, which ends the connection below.
            if (in.size() > 65536 || !WaitReadable(Socket, FStop)) break;
            const ssize_t n = ::recv(Socket, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
        }
        if (headEnd == std::string::npos) break;
        const std::string head = in.substr(0, headEnd);
        size_t contentLength = 0;
        TRawRequest raw;
        raw.Connection = Connection;
        raw.IndexOnConnection = index;
        TRecordedRequest& rec = raw.Request;
        const size_t lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        rec.Method = line.substr(0, sp1);
        // The target lies between the first and the last space. If the line has a single space,
        // the length wraps round to npos and the rest of the line is taken, so "GET /a" still
        // gives "/a".
        std::string target = sp1 == std::string::npos ? std::string() : line.substr(sp1 + 1, sp2 - sp1 - 1);
        const size_t q = target.find('?');
        if (q != std::string::npos) ParseParams(target.substr(q + 1), rec.Params);
        rec.Path = Lower(target.substr(0, q));
        rec.Member = rec.Path.substr(rec.Path.rfind('/') + 1);
        // Here at points to the line break before a header, hence the + 2 to reach its name. Lines
        // without a colon are skipped, and without a Content-Length the body counts as empty.
        for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
            const size_t next = head.find("\r\n", at + 2);
            const std::string h =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            const size_t colon = h.find(':');
            if (colon != std::string::npos) {
                const std::string name = Lower(h.substr(0, colon));
                std::string value = h.substr(colon + 1);
                while (!value.empty() && value.front() == ' ')
                    value.erase(0, 1);
                if (name == "content-length") contentLength = size_t(std::atoll(value.c_str()));
                if (name == "accept") rec.Accept = value;
            }
            at = next;
        }
        while (in.size() < headEnd + 4 + contentLength) {
            if (!WaitReadable(Socket, FStop)) break;
            const ssize_t n = ::recv(Socket, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
        }
        // A request whose body was cut short is neither logged nor passed to the handler.
        if (in.size() < headEnd + 4 + contentLength) break;
        // The body is read as form parameters whatever its content type, and wins over a query
        // parameter of the same name.
        ParseParams(in.substr(headEnd + 4, contentLength), rec.Params);
        in.erase(0, headEnd + 4 + contentLength);
        {
            // Logged before the handler runs, so a client that has its reply also finds the
            // request in the log. The lock is released first, so the handler may call Requests or
            // CountOf. Connections run in parallel, so a handler must guard any state of its own.
            std::lock_guard<std::mutex> lock(FLock);
            FRequests.push_back(raw);
        }

        const TRawReply reply = FHandler(raw);
        size_t at = 0;
        // Sends the listed sizes with a pause after each, then the remainder in one go: 10 bytes
        // with pieces 3 and 4 go out as 3, 4 and 3. Without pieces the whole reply is sent at
        // once, and a piece of 0 is merely a pause.
        for (size_t piece : reply.Pieces) {
            if (at >= reply.Bytes.size()) break;
            const size_t n = std::min(piece, reply.Bytes.size() - at);
            SendAllRaw(Socket, reply.Bytes.data() + at, n);
            at += n;
            if (reply.PauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.PauseMs));
        }
        if (at < reply.Bytes.size()) SendAllRaw(Socket, reply.Bytes.data() + at, reply.Bytes.size() - at);
        if (reply.End == TRawReply::reReset) {
            const linger l{1, 0}; // closing with a zero linger time sends a reset
            ::setsockopt(Socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        // Any ending but reKeepOpen closes the connection here; otherwise the loop waits for the
        // next request.
        if (reply.End != TRawReply::reKeepOpen) break;
    }
    ::close(Socket);
}

// A negative ContentLength announces the real body size. Other values are announced as given, so a
// body of 10 bytes with 50 leaves the client waiting for 40 more. ExtraHeaders goes directly
// before the blank line, so each header in it must end with its own line break.
std::string RawHttpReply(int Status, const std::string& ContentType, const std::string& Body,
                         int64_t ContentLength, const std::string& ExtraHeaders) {
    const int64_t length = ContentLength < 0 ? int64_t(Body.size()) : ContentLength;
    return "HTTP/1.1 " + std::to_string(Status) + (Status == 200 ? " OK" : " Error") +
           "\r\nContent-Type: " + ContentType + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           ExtraHeaders + "\r\n" + Body;
}

// Wraps a value in a successful Alpaca reply. The transaction ids are fixed at 0 and don't echo
// those of the request.
std::string RawAlpacaValue(const json& Value) {
    json reply = {{"Value", Value},
                  {"ClientTransactionID", 0},
                  {"ServerTransactionID", 0},
                  {"ErrorNumber", 0},
                  {"ErrorMessage", ""}};
    return RawHttpReply(200, "application/json", reply.dump());
}

// ---------------------------------------------------------------------------------------------

TDiscoveryResponder::TDiscoveryResponder(std::vector<std::string> Replies) : FReplies(std::move(Replies)) {
    FSocket = BindLoopback(SOCK_DGRAM, FPort);
    // A receive timeout of 50 ms lets the loop look at FStop even when no datagram arrives.
    timeval tv{0, 50000};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    FThread = std::thread([this] {
        char buf[2048];
        while (!FStop) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                ::recvfrom(FSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0) continue;
            // Just the exact text counts; a longer or shorter datagram is dropped without a reply.
            if (std::string(buf, size_t(n)) != "alpacadiscovery1") continue;
            // Counted before the replies go out, so a client that has received one finds its query
            // included.
            ++FReceived;
            // Every entry goes back to the sender as a datagram of its own, so one query can draw
            // several answers, or none if the list is empty.
            for (const auto& r : FReplies)
                ::sendto(FSocket, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
}

TDiscoveryResponder::~TDiscoveryResponder() {
    FStop = true;
    // The thread uses the socket until it ends, so the join has to come before the close.
    if (FThread.joinable()) FThread.join();
    ::close(FSocket);
}

} // namespace zorvtest
