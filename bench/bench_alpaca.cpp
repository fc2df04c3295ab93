// links: zorv_drivers
// Alpaca image download of a full 6248 x 4176 UInt16 frame over loopback, as ImageBytes and as
// JSON, each beside a raw TCP transfer of the same number of bytes; and the fast JSON scanner
// beside a full nlohmann::json parse of the same body.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/uAlpacaClient.h"

namespace {

// Both bodies are built once from the same seeded pixels and then only read, so the rows differ in
// transport and decoding, not in data. A row starts its own loopback server thread if it needs
// one, makes its requests from the benchmark thread, and sets its throughput to body size times
// iterations. The raw TCP rows give the floor for a transfer; the later rows split an ImageBytes
// download into transfer alone and decoding alone. A body must outlive the server that sends it,
// and a client of the raw server must close its socket before that server is destroyed.
constexpr int32_t kW = 6248, kH = 4176;

std::vector<uint16_t> Pixels() {
    std::vector<uint16_t> px(size_t(kW) * kH);
    // The fixed seed gives both bodies the same pixels. Uniform values over the full range also
    // make the JSON long: about 85 of 100 numbers have five digits.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(0, 65535);
    for (auto& v : px) v = uint16_t(d(rng));
    return px;
}

const std::string& ImageBytesBody() {
    // The static is filled on the first call, which the benchmarks make before their timed loop.
    // It lives until the program exits, so a server may keep a reference to it.
    static const std::string body = [] {
        const auto px = Pixels();
        std::string out(44 + px.size() * 2, '\0');
        // Eleven 32-bit values make the 44 bytes of the ImageBytes header. The fifth is the offset
        // of the pixels, so it must change together with the 44 in the allocation and in the pixel
        // pointer. The two 8s name UInt16 as the element type, and 2 is the rank before width and
        // height.
        const int32_t h[11] = {1, 0, 0, 0, 44, 8, 8, 2, kW, kH, 0};
        std::memcpy(out.data(), h, 44);
        auto* d = reinterpret_cast<uint16_t*>(out.data() + 44);
        size_t i = 0;
        // Alpaca sends the array column by column, while px is stored row by row. Pixel x=1, y=0
        // is px[1] but lands at index 4176 of the body, after the whole first column.
        for (int32_t x = 0; x < kW; ++x)
            for (int32_t y = 0; y < kH; ++y) d[i++] = px[size_t(y) * kW + x];
        return out;
    }();
    return body;
}

const std::string& JsonBody() {
    static const std::string body = [] {
        const auto px = Pixels();
        std::string out = "{\"Type\":2,\"Rank\":2,\"Value\":[";
        // A sample takes at most five digits and a comma, so seven bytes each leave room for the
        // brackets and the envelope, and the string does not grow while it is filled.
        out.reserve(size_t(kW) * kH * 7);
        char buf[16];
        for (int32_t x = 0; x < kW; ++x) {
            // Each column becomes one inner array, the same order as in the binary body. Only
            // columns after the first are preceded by a comma.
            out += x ? ",[" : "[";
            for (int32_t y = 0; y < kH; ++y) {
                if (y) out += ',';
                const int n = std::snprintf(buf, sizeof buf, "%u", unsigned(px[size_t(y) * kW + x]));
                out.append(buf, size_t(n));
            }
            out += ']';
        }
        out += "],\"ClientTransactionID\":1,\"ServerTransactionID\":1,\"ErrorNumber\":0,\"ErrorMessage\":\"\"}";
        return out;
    }();
    return body;
}

// An HTTP server that hands out one prepared body without copying it per request.
class TImageServer {
public:
    // The handler keeps a reference to Body, so the string must outlive the server. Binding
    // happens before the thread starts, so the port is known at once. The constructor returns only
    // when the server is running, so neither a first request nor an early stop can come ahead of
    // it.
    TImageServer(const std::string& Body, const char* ContentType) {
        FServer.set_tcp_nodelay(true);
        FServer.Get(".*", [&Body, ContentType](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(Body.size(), ContentType,
                                     [&Body](size_t offset, size_t length, httplib::DataSink& sink) {
                                         sink.write(Body.data() + offset, length);
                                         return true;
                                     });
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        while (!FServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TImageServer() {
        // The stop makes listen_after_bind return; without it the join would wait forever.
        FServer.stop();
        FThread.join();
    }
    int Port() const { return FPort; }

private:
    httplib::Server FServer;
    std::thread FThread;
    int FPort = 0;
};

// The baseline: one byte asks, the server sends Size bytes over a kept-open TCP connection.
class TRawServer {
public:
    // The socket is bound and listening before the thread starts, so a client can connect even if
    // accept has not been reached yet. Port 0 lets the system choose one, and getsockname reads it
    // back.
    explicit TRawServer(size_t Size) : FData(Size, 'x') {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        ::listen(FListen, 1);
        FThread = std::thread([this] {
            // One connection is served per object. The loop ends when recv returns 0, which is
            // when the client has closed its end.
            const int c = ::accept(FListen, nullptr, nullptr);
            char req;
            while (::recv(c, &req, 1, 0) == 1) {
                size_t off = 0;
                while (off < FData.size()) {
                    // A send may take only part of the data, so off moves on by what was accepted.
                    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
                    // that would end the program.
                    const ssize_t n = ::send(c, FData.data() + off, FData.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += size_t(n);
                }
            }
            ::close(c);
        });
    }
    ~TRawServer() {
        // The join returns only after the client has closed its connection, which RawLoopback does
        // before its server goes out of scope.
        FThread.join();
        ::close(FListen);
    }
    int Port() const { return FPort; }

private:
    std::string FData;
    int FListen = -1;
    int FPort = 0;
    std::thread FThread;
};

void RawLoopback(benchmark::State& state, size_t size) {
    TRawServer server(size);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(server.Port()));
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buf(size);
    for (auto _ : state) {
        ::send(s, "g", 1, 0);
        size_t got = 0;
        // TCP delivers the answer in pieces. Reading exactly size bytes before the next request
        // keeps two answers from running into each other.
        while (got < size) {
            const ssize_t n = ::recv(s, buf.data() + got, size - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    ::close(s);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The two callers differ only in the body and in the Content-Type it is sent with.
void Download(benchmark::State& state, const std::string& body, const char* type) {
    TImageServer server(body, type);
    TAlpacaDevice dev("127.0.0.1", server.Port(), "camera", 0);
    std::vector<uint16_t> samples;
    TAlpacaImageInfo info;
    // As in a run of frames, the buffers have grown with the first one.
    dev.GetImageArray("imagearray", samples, info);
    for (auto _ : state) {
        dev.GetImageArray("imagearray", samples, info);
        benchmark::DoNotOptimize(samples.data());
    }
    // Checking the last frame turns a wrong or failed reply into an error row instead of a
    // misleadingly fast one.
    if (info.Width != kW || info.Height != kH) state.SkipWithError("wrong image size");
    // The rate counts body bytes, not pixels. JSON needs nearly six bytes for a pixel and
    // ImageBytes two, so compare the two formats by time per frame.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void Alpaca_ImageBytes_Download(benchmark::State& state) {
    Download(state, ImageBytesBody(), "application/imagebytes");
}
void RawTcp_ImageBytesSize(benchmark::State& state) { RawLoopback(state, ImageBytesBody().size()); }
void Alpaca_Json_Download(benchmark::State& state) { Download(state, JsonBody(), "application/json"); }
void RawTcp_JsonSize(benchmark::State& state) { RawLoopback(state, JsonBody().size()); }

void Json_FastScanner(benchmark::State& state) {
    const std::string& body = JsonBody();
    // The vector lives outside the loop so that memory gained in one pass can serve the next.
    std::vector<uint16_t> samples;
    int32_t w, h, p;
    std::string rest;
    for (auto _ : state) {
        DecodeJsonImageArray(body.data(), body.size(), samples, w, h, p, rest);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void Json_NlohmannParse(benchmark::State& state) {
    const std::string& body = JsonBody();
    for (auto _ : state) {
        // The document is created and destroyed in each pass, so the time includes freeing its 26
        // million values.
        nlohmann::json j = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

} // namespace

// Part of the work is done in the server's thread, which the CPU time of the benchmark thread
// would leave out. Hence the rows with a server that are registered here use wall time; those
// without one keep the default.
BENCHMARK(RawTcp_ImageBytesSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Alpaca_ImageBytes_Download)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawTcp_JsonSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Alpaca_Json_Download)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Json_FastScanner)->Unit(benchmark::kMillisecond);
BENCHMARK(Json_NlohmannParse)->Unit(benchmark::kMillisecond)->Iterations(2);

namespace {
void ImageBytes_DecodeOnly(benchmark::State& state) {
    const std::string& body = ImageBytesBody();
    std::vector<uint16_t> samples;
    TAlpacaImageInfo info;
    for (auto _ : state) {
        DecodeImageBytes(body.data(), body.size(), samples, info);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
void Httplib_TransferOnly(benchmark::State& state) {
    const std::string& body = ImageBytesBody();
    TImageServer server(body, "application/octet-stream");
    httplib::Client cli("127.0.0.1", server.Port());
    // Without keep-alive each request would open a new connection, and the row would measure that
    // as well.
    cli.set_keep_alive(true);
    std::string got;
    for (auto _ : state) {
        // Clearing keeps the capacity, so after the first pass the appends copy without
        // reallocating.
        got.clear();
        cli.Get("/x", [&](const char* d, size_t n) {
            got.append(d, n);
            return true;
        });
        benchmark::DoNotOptimize(got.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
} // namespace
BENCHMARK(ImageBytes_DecodeOnly)->Unit(benchmark::kMillisecond);
// The receiver only counts the bytes, so the difference to Httplib_TransferOnly is the cost of
// collecting them in a string.
void Httplib_TransferNoCopy(benchmark::State& state) {
    const std::string& body = ImageBytesBody();
    TImageServer server(body, "application/octet-stream");
    httplib::Client cli("127.0.0.1", server.Port());
    cli.set_keep_alive(true);
    size_t got = 0;
    for (auto _ : state) {
        got = 0;
        cli.Get("/x", [&](const char*, size_t n) {
            got += n;
            return true;
        });
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
void OwnHttp_TransferOnly(benchmark::State& state) {
    const std::string& body = ImageBytesBody();
    TImageServer server(body, "application/octet-stream");
    TAlpacaHttp http("127.0.0.1", server.Port());
    TAlpacaReply reply;
    TAlpacaBody got;
    // One exchange before the timed loop keeps the costs of a first call out of the result.
    http.Exchange("GET", "/x", "*/*", "", "", reply, got);
    for (auto _ : state) {
        http.Exchange("GET", "/x", "*/*", "", "", reply, got);
        benchmark::DoNotOptimize(got.Bytes());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(OwnHttp_TransferOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Httplib_TransferNoCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Httplib_TransferOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
