// links: zorv_ridaro_app zorv_ridaro_model zorv_drivers
// The sky simulator's Alpaca server: the ImageBytes download of a 6248 x 4176 frame by the
// project's client beside raw loopback TCP of the same bytes; the JSON image text beside
// std::to_chars of the samples into one buffer; small GETs from 16 concurrent clients beside
// Debian's cpp-httplib server answering the same body; telescope reads while a 3 s render
// and full-size downloads run, beside the same reads with the camera idle; the ImageBytes
// download by curl (a separate process) beside curl fetching the same number of bytes from a raw
// loopback server; and the telescope's latency (p99) during a 61 Mpx render of the sky camera
// with 200 clients polling the camera, beside the same reads with the camera idle.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/ridaro/app/RidAroTestCamera.h"
#include "RidAroAlpaca.h"
#include "RidAroAlpacaDevices.h"
#include "RidAroBenchRig.h"
#include "RidAroSimState.h"
#include "RidAroSkyCamera.h"
#include "alpaca/uAlpacaClient.h"

namespace {

constexpr int32_t kW = 6248, kH = 4176;
constexpr size_t kImageBytes = 44 + 2 * size_t(kW) * size_t(kH);

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point T) {
    return std::chrono::duration<double, std::milli>(Clock::now() - T).count();
}

// Fresh connection, one request, read until the server closes; the number of bytes read.
size_t RawRequest(uint16_t Port, const std::string& Request, std::vector<char>& Buffer) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return 0;
    }
    ::send(s, Request.data(), Request.size(), MSG_NOSIGNAL);
    size_t got = 0;
    for (;;) {
        if (Buffer.size() - got < 65536) Buffer.resize(Buffer.size() * 2 + 65536);
        const ssize_t n = ::recv(s, Buffer.data() + got, Buffer.size() - got, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(s);
    return got;
}

// The baseline of the download: a server that answers each fresh connection's first byte with
// Size bytes and closes; with a Head, an HTTP server that reads the request up to its blank line
// and answers with the head and the bytes.
class TRawServer {
public:
    explicit TRawServer(size_t Size, std::string Head = std::string())
        : FHead(std::move(Head)), FData(Size, 'x') {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        ::listen(FListen, 16);
        FThread = std::thread([this] {
            for (;;) {
                const int c = ::accept(FListen, nullptr, nullptr);
                if (c < 0 || FStop.load()) {
                    if (c >= 0) ::close(c);
                    return;
                }
                std::string req;
                char buf[4096];
                while (FHead.empty() ? req.empty() : req.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(c, buf, FHead.empty() ? 1 : sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, size_t(n));
                }
                if (!req.empty()) {
                    ::send(c, FHead.data(), FHead.size(), MSG_NOSIGNAL);
                    size_t off = 0;
                    while (off < FData.size()) {
                        const ssize_t n = ::send(c, FData.data() + off, FData.size() - off, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        off += size_t(n);
                    }
                }
                if (!FHead.empty()) {
                    ::shutdown(c, SHUT_WR);
                    while (::recv(c, buf, sizeof buf, 0) > 0) {
                    }
                }
                ::close(c);
            }
        });
    }
    ~TRawServer() {
        FStop = true;
        std::vector<char> b(16);
        RawRequest(FPort, "x\r\n\r\n", b);
        FThread.join();
        ::close(FListen);
    }
    uint16_t Port() const { return FPort; }

private:
    std::string FHead, FData;
    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

void BM_RawLoopbackImageSize(benchmark::State& state) {
    TRawServer server(kImageBytes);
    std::vector<char> buffer(kImageBytes + 65536);
    for (auto _ : state)
        benchmark::DoNotOptimize(RawRequest(server.Port(), "x", buffer));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageBytes));
}
BENCHMARK(BM_RawLoopbackImageSize)->Unit(benchmark::kMillisecond)->UseRealTime();

// The download right after an exposure: the image is taken from the camera (a free render),
// then sent; and the repeat of the same image.
void ImageBytesDownload(benchmark::State& state, bool AfterExposure) {
    TRig rig(kW, kH);
    TAlpacaDevice cam("127.0.0.1", rig.Port, "camera", 0);
    cam.PutBool("connected", "Connected", true);
    std::vector<uint16_t> samples;
    TAlpacaImageInfo info;
    cam.Put("startexposure", "Duration=0&Light=true");
    cam.GetImageArray("imagearray", samples, info); // the first fill of the frame
    for (auto _ : state) {
        if (AfterExposure) {
            state.PauseTiming();
            cam.Put("startexposure", "Duration=0&Light=true");
            state.ResumeTiming();
        }
        cam.GetImageArray("imagearray", samples, info);
    }
    if (!info.UsedImageBytes || info.Width != kW) state.SkipWithError("not an ImageBytes image of the frame");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageBytes));
    state.counters["renders"] = double(rig.Control->Renders.load());
}
void BM_ImageBytesAfterExposure(benchmark::State& state) {
    ImageBytesDownload(state, true);
}
void BM_ImageBytesRepeat(benchmark::State& state) {
    ImageBytesDownload(state, false);
}
BENCHMARK(BM_ImageBytesAfterExposure)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageBytesRepeat)->Unit(benchmark::kMillisecond)->UseRealTime();

const TQXFrame& FullFrame() {
    static const std::unique_ptr<TQXFrame> frame = [] {
        auto f = std::make_unique<TQXFrame>();
        f->SetSize(kW, kH, 1);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x)
                f->Row(y)[x] = ridtest::KnownSample(x, y);
        return f;
    }();
    return *frame;
}

// Baseline of the JSON image: every sample through std::to_chars into one buffer, in the
// order the reply writes them.
void BM_ToCharsSamplesBaseline(benchmark::State& state) {
    const TQXFrame& f = FullFrame();
    std::string out(size_t(kW) * size_t(kH) * 6 + 64, '\0');
    for (auto _ : state) {
        char* p = out.data();
        for (int32_t x = 0; x < kW; ++x)
            for (int32_t y = 0; y < kH; ++y) {
                p = std::to_chars(p, p + 5, f.Data[size_t(y) * kW + x]).ptr;
                *p++ = ',';
            }
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ToCharsSamplesBaseline)->Unit(benchmark::kMillisecond);

// Produces a reply body into a sink that takes its pieces without copying.
size_t DrainBody(TRidAroBody& Body) {
    size_t n = 0;
    Body.Write([&n](const char* D, size_t S) {
        benchmark::DoNotOptimize(D);
        n += S;
        return true;
    });
    return n;
}

std::shared_ptr<const TQXFrame> SharedFullFrame() {
    auto frame = std::make_shared<TQXFrame>();
    frame->Assign(FullFrame());
    return frame;
}

void BM_ImageJsonText(benchmark::State& state) {
    const auto frame = SharedFullFrame();
    for (auto _ : state)
        benchmark::DoNotOptimize(DrainBody(*ImageJsonBody(frame, 1, 1)));
}
BENCHMARK(BM_ImageJsonText)->Unit(benchmark::kMillisecond);

// Small GETs: 16 clients, a fresh connection per request.
constexpr int kClients = 16, kPerClient = 64;
const std::string kSmallRequest =
    "GET /management/apiversions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

void SmallGets(benchmark::State& state, uint16_t Port) {
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([Port] {
                std::vector<char> b(4096);
                for (int i = 0; i < kPerClient; ++i)
                    if (RawRequest(Port, kSmallRequest, b) == 0) std::abort();
            });
        for (auto& t : clients)
            t.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kClients * kPerClient);
}

void BM_SmallGetRidAro(benchmark::State& state) {
    TRig rig(64, 48);
    SmallGets(state, rig.Port);
}
BENCHMARK(BM_SmallGetRidAro)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallGetHttplibBaseline(benchmark::State& state) {
    httplib::Server server;
    const std::string body =
        "{\"Value\":[1],\"ClientTransactionID\":0,\"ServerTransactionID\":1,\"ErrorNumber\":0,"
        "\"ErrorMessage\":\"\"}";
    server.Get(".*", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SmallGets(state, uint16_t(port));
    server.stop();
    t.join();
}
BENCHMARK(BM_SmallGetHttplibBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Telescope reads, each on a fresh connection; counters give the mean and the worst latency.
void TelescopeReads(benchmark::State& state, bool Loaded) {
    TRig rig(kW, kH);
    std::vector<char> b(65536);
    const std::string ra =
        "GET /api/v1/telescope/0/rightascension HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string put =
        "PUT /api/v1/telescope/0/connected HTTP/1.1\r\nContent-Length: 14\r\n\r\nConnected=true";
    RawRequest(rig.Port, put, b);
    TAlpacaDevice cam("127.0.0.1", rig.Port, "camera", 0);
    cam.PutBool("connected", "Connected", true);
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread load;
        if (Loaded) {
            rig.Control->RenderMs = 3000;
            cam.Put("startexposure", "Duration=0&Light=true");
            load = std::thread([&] {
                std::vector<uint16_t> samples;
                TAlpacaImageInfo info;
                cam.GetImageArray("imagearray", samples, info); // 3 s render, then ImageBytes
                std::vector<char> big(size_t(kW) * kH * 6);
                RawRequest(rig.Port,
                           "GET /api/v1/camera/0/imagearray HTTP/1.1\r\nAccept: application/json\r\n\r\n",
                           big);
                done = true;
            });
        }
        double worst = 0, sum = 0;
        int n = 0;
        const auto start = Clock::now();
        while (Loaded ? !done.load() : MsSince(start) < 2000) {
            const auto t0 = Clock::now();
            RawRequest(rig.Port, ra, b);
            const double ms = MsSince(t0);
            worst = std::max(worst, ms);
            sum += ms;
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (load.joinable()) load.join();
        state.SetIterationTime(sum / 1000.0 / std::max(n, 1));
        state.counters["reads"] = n;
        state.counters["mean_ms"] = sum / std::max(n, 1);
        state.counters["max_ms"] = worst;
    }
}
void BM_TelescopeReadCameraIdle(benchmark::State& state) {
    TelescopeReads(state, false);
}
void BM_TelescopeReadDuringRenderAndDownloads(benchmark::State& state) {
    TelescopeReads(state, true);
}
BENCHMARK(BM_TelescopeReadCameraIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelescopeReadDuringRenderAndDownloads)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

namespace {
// The server's side of the ImageBytes reply alone: the column bands produced into a sink that
// takes them without copying.
void BM_ImageBytesFillOnly(benchmark::State& state) {
    const auto frame = SharedFullFrame();
    for (auto _ : state)
        benchmark::DoNotOptimize(DrainBody(*ImageBytesBody(frame, 1, 1)));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageBytes));
}
BENCHMARK(BM_ImageBytesFillOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

namespace {

// curl as the outside client: a process of its own that writes the body to /dev/null.
bool CurlFetch(uint16_t Port, const std::string& Path) {
    const std::string cmd = "/usr/bin/curl -s -f -o /dev/null -H 'Accept: application/imagebytes' "
                            "'http://127.0.0.1:" +
                            std::to_string(Port) + Path + "'";
    return std::system(cmd.c_str()) == 0;
}

void BM_CurlRawLoopbackImageSize(benchmark::State& state) {
    TRawServer server(kImageBytes,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/imagebytes\r\nContent-Length: " +
                          std::to_string(kImageBytes) + "\r\nConnection: close\r\n\r\n");
    for (auto _ : state)
        if (!CurlFetch(server.Port(), "/")) state.SkipWithError("curl failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageBytes));
}
BENCHMARK(BM_CurlRawLoopbackImageSize)
    ->Name("baseline: curl, raw loopback HTTP of the ImageBytes size")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CurlImageBytes(benchmark::State& state) {
    TRig rig(kW, kH);
    TAlpacaDevice cam("127.0.0.1", rig.Port, "camera", 0);
    cam.PutBool("connected", "Connected", true);
    cam.Put("startexposure", "Duration=0&Light=true");
    std::vector<uint16_t> samples;
    TAlpacaImageInfo info;
    cam.GetImageArray("imagearray", samples, info); // rendered once; curl fetches the served image
    for (auto _ : state)
        if (!CurlFetch(rig.Port, "/api/v1/camera/0/imagearray?ClientID=1&ClientTransactionID=2"))
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageBytes));
}
BENCHMARK(BM_CurlImageBytes)
    ->Name("ridaro: curl, ImageBytes of 6248x4176")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Telescope reads on fresh connections every 5 ms while 200 clients poll the camera state, for
// Ms milliseconds or, with Render, while the sky camera renders a 9576 x 6388 frame (a random
// field: no star catalogue is configured) and the frame is downloaded once.
void TelescopeP99(benchmark::State& state, bool Render) {
    static const bool configured = [] {
        char dir[] = "/tmp/zorv-bench-ridaro-p99-XXXXXX";
        if (::mkdtemp(dir)) ::setenv("ZORV_CONFIG_DIR", dir, 1);
        return true;
    }();
    (void)configured;
    SimWidth = 9576;
    SimHeight = 6388;
    TRidAroServer server(0, SkyCameraFactory());
    server.BindAddress = "127.0.0.1";
    if (!server.Start()) std::abort();
    const uint16_t port = server.Port.load();
    std::vector<char> b(65536);
    RawRequest(port, "PUT /api/v1/telescope/0/connected HTTP/1.1\r\nContent-Length: 14\r\n\r\nConnected=true",
               b);
    RawRequest(port, "PUT /api/v1/camera/0/connected HTTP/1.1\r\nContent-Length: 14\r\n\r\nConnected=true",
               b);
    for (auto _ : state) {
        std::atomic<bool> stop{false}, done{false};
        std::vector<std::thread> pollers;
        for (int i = 0; i < 200; ++i)
            pollers.emplace_back([&] {
                std::vector<char> buf(4096);
                while (!stop.load()) {
                    RawRequest(port, "GET /api/v1/camera/0/camerastate HTTP/1.1\r\nHost: x\r\n\r\n", buf);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        std::thread load;
        if (Render) {
            const std::string form = "Duration=0.01&Light=true";
            RawRequest(port,
                       "PUT /api/v1/camera/0/startexposure HTTP/1.1\r\nContent-Length: " +
                           std::to_string(form.size()) + "\r\n\r\n" + form,
                       b);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            load = std::thread([&] {
                std::vector<char> big(kImageBytes);
                RawRequest(
                    port,
                    "GET /api/v1/camera/0/imagearray HTTP/1.1\r\nAccept: application/imagebytes\r\n\r\n",
                    big);
                done = true;
            });
        }
        std::vector<double> ms;
        const auto start = Clock::now();
        while (Render ? !done.load() : MsSince(start) < 3000) {
            const auto t0 = Clock::now();
            RawRequest(port, "GET /api/v1/telescope/0/rightascension HTTP/1.1\r\nHost: x\r\n\r\n", b);
            ms.push_back(MsSince(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop = true;
        if (load.joinable()) load.join();
        for (auto& t : pollers)
            t.join();
        std::sort(ms.begin(), ms.end());
        const double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
        state.SetIterationTime(p99 / 1000.0);
        state.counters["reads"] = double(ms.size());
        state.counters["p99_ms"] = p99;
        state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
        state.counters["render_s"] = Render ? MsSince(start) / 1000 : 0;
    }
}
void BM_TelescopeP99Idle(benchmark::State& state) {
    TelescopeP99(state, false);
}
void BM_TelescopeP99During61MpxRender(benchmark::State& state) {
    TelescopeP99(state, true);
}
BENCHMARK(BM_TelescopeP99Idle)
    ->Name("baseline: telescope p99, 200 camera pollers, camera idle")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelescopeP99During61MpxRender)
    ->Name("ridaro: telescope p99, 200 camera pollers, 61 Mpx render")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
