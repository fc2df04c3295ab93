// links: zorv_ridaro_app zorv_ridaro_model zorv_drivers
// The sky simulator's Alpaca server under the load of real clients, each figure beside a
// baseline that reaches the machine's loopback limit in the same run:
// - 200 pollers in 4 processes (50 connections each, every one connecting anew on a shared
//   50 ms or 500 ms beat, so that their connections arrive as one burst) reading the telescope's
//   position: the p50 and p99 of their requests against ZorvRidAro beside the same pollers
//   against a plain server that answers the same bytes from one thread;
// - curl (a process of its own, as a user runs it) fetching the ImageBytes of a 6248 x 4176 frame
//   from ZorvRidAro, beside curl fetching the same number of bytes from a server that sends one
//   prepared buffer in large blocks and from one that sends it from a memory file with sendfile.
// Each runs quiet and beside a CPU load (one spinning thread per processor in a process of its
// own). The machine may be shared: the load average at the start is printed as a counter.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RidAroBenchRig.h"
#include "alpaca/uAlpacaClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kW = 6248, kH = 4176;
constexpr size_t kImageBytes = 44 + 2 * size_t(kW) * size_t(kH);
constexpr int kPollerProcesses = 4, kPollersEach = 50;
constexpr int kPollSeconds = 4;

double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

void Put(uint16_t Port, const std::string& Path, const std::string& Form) {
    TAlpacaHttp http("127.0.0.1", Port);
    TAlpacaReply reply;
    TAlpacaBody body;
    http.Exchange("PUT", Path, "application/json", "application/x-www-form-urlencoded", Form, reply, body);
}

int Listener(uint16_t& Port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    ::listen(s, 4096);
    return s;
}

// The baseline server: one thread that accepts, reads the request head, answers with Head and
// a prepared body (sent in large blocks, or with sendfile from a memory file), and closes.
class TPlainServer {
public:
    TPlainServer(std::string Head, size_t BodySize, bool SendFile)
        : FHead(std::move(Head)), FSendFile(SendFile) {
        FBody.assign(BodySize, 'x');
        if (SendFile) {
            FFile = int(::memfd_create("bench-body", MFD_CLOEXEC));
            if (FFile < 0 || ::write(FFile, FBody.data(), FBody.size()) != ssize_t(FBody.size()))
                std::abort();
        }
        FListen = Listener(FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~TPlainServer() {
        FStop = true;
        ::shutdown(FListen, SHUT_RDWR);
        FThread.join();
        ::close(FListen);
        if (FFile >= 0) ::close(FFile);
    }
    uint16_t Port() const { return FPort; }

private:
    std::string FHead, FBody;
    bool FSendFile;
    int FFile = -1, FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;

    void Run() {
        char buf[4096];
        while (!FStop.load()) {
            const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (FStop.load()) return;
                continue;
            }
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            ::send(c, FHead.data(), FHead.size(), MSG_NOSIGNAL | (FBody.empty() ? 0 : MSG_MORE));
            if (FSendFile) {
                off_t at = 0;
                while (size_t(at) < FBody.size())
                    if (::sendfile(c, FFile, &at, FBody.size() - size_t(at)) <= 0) break;
            } else {
                size_t off = 0;
                while (off < FBody.size()) {
                    const ssize_t n = ::send(c, FBody.data() + off, FBody.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += size_t(n);
                }
            }
            ::shutdown(c, SHUT_WR);
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        }
    }
};

// One spinning thread per processor in a child process until it is killed.
class TCpuLoad {
public:
    explicit TCpuLoad(bool On) {
        if (!On) return;
        FPid = ::fork();
        if (FPid == 0) {
            const unsigned n = std::max(1u, std::thread::hardware_concurrency());
            std::vector<std::thread> spin;
            for (unsigned i = 0; i + 1 < n; ++i)
                spin.emplace_back([] {
                    for (volatile uint64_t x = 0;; x = x + 1) {
                    }
                });
            for (volatile uint64_t x = 0;; x = x + 1) {
            }
        }
    }
    ~TCpuLoad() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }

private:
    pid_t FPid = -1;
};

// ---- 200 pollers ----------------------------------------------------------------------------

// One request on a fresh connection, read to the server's close; false on failure.
bool FreshRequest(uint16_t Port, const std::string& Request) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(s, Request.data(), Request.size(), MSG_NOSIGNAL) == ssize_t(Request.size());
    char buf[4096];
    size_t got = 0;
    while (ok) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(s);
    return ok && got > 0;
}

// Latencies (ms) of every request of 4 processes x 50 pollers over kPollSeconds; failures count
// as 10 s.
std::vector<float> RunPollers(uint16_t Port, const std::string& Request, int PeriodMs) {
    std::vector<float> all;
    std::vector<std::pair<pid_t, int>> children;
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    for (int p = 0; p < kPollerProcesses; ++p) {
        int fd[2];
        if (::pipe(fd) != 0) std::abort();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fd[0]);
            std::vector<std::vector<float>> ms(kPollersEach);
            std::vector<std::thread> threads;
            for (int t = 0; t < kPollersEach; ++t)
                threads.emplace_back([&, t] {
                    // Every poller wakes on the same beat, as pollers started together do.
                    for (auto beat = start; beat < start + std::chrono::seconds(kPollSeconds);
                         beat += std::chrono::milliseconds(PeriodMs)) {
                        std::this_thread::sleep_until(beat);
                        const auto t0 = Clock::now();
                        const bool ok = FreshRequest(Port, Request);
                        ms[size_t(t)].push_back(
                            ok ? float(std::chrono::duration<double, std::milli>(Clock::now() - t0).count())
                               : 10000.0f);
                    }
                });
            for (auto& t : threads)
                t.join();
            for (const auto& v : ms)
                if (!v.empty() && ::write(fd[1], v.data(), v.size() * sizeof(float)) < 0) break;
            ::_exit(0);
        }
        ::close(fd[1]);
        children.emplace_back(pid, fd[0]);
    }
    for (auto& [pid, fd] : children) {
        float buf[1024];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            all.insert(all.end(), buf, buf + size_t(n) / sizeof(float));
        ::close(fd);
        ::waitpid(pid, nullptr, 0);
    }
    return all;
}

double Percentile(std::vector<float>& V, double P) {
    if (V.empty()) return 0;
    std::sort(V.begin(), V.end());
    return V[std::min(V.size() - 1, size_t(double(V.size()) * P))];
}

const std::string kPositionRequest =
    "GET /api/v1/telescope/0/rightascension?ClientID=1&ClientTransactionID=2 HTTP/1.1\r\nHost: "
    "127.0.0.1\r\nConnection: close\r\n\r\n";

void Pollers(benchmark::State& state, bool Baseline, int PeriodMs, bool Loaded) {
    const double load = LoadAverage();
    std::unique_ptr<TRig> sim;
    std::unique_ptr<TPlainServer> plain;
    uint16_t port = 0;
    if (Baseline) {
        const std::string body = "{\"Value\":13.5,\"ClientTransactionID\":2,\"ServerTransactionID\":1,"
                                 "\"ErrorNumber\":0,\"ErrorMessage\":\"\"}";
        plain = std::make_unique<TPlainServer>(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
            0, false);
        port = plain->Port();
    } else {
        sim = std::make_unique<TRig>(64, 48);
        Put(sim->Port, "/api/v1/telescope/0/connected", "Connected=true");
        port = sim->Port;
    }
    TCpuLoad cpu(Loaded);
    std::vector<float> ms;
    for (auto _ : state) {
        ms = RunPollers(port, kPositionRequest, PeriodMs);
        state.SetIterationTime(Percentile(ms, 0.99) / 1000.0);
    }
    state.counters["p50_ms"] = Percentile(ms, 0.50);
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
    state.counters["requests"] = double(ms.size());
    state.counters["loadavg"] = load;
}

// ---- ImageBytes by curl ----------------------------------------------------------------------

bool CurlFetch(uint16_t Port, const std::string& Path) {
    const std::string cmd = "/usr/bin/curl -s -f -o /dev/null -H 'Accept: application/imagebytes' "
                            "'http://127.0.0.1:" +
                            std::to_string(Port) + Path + "'";
    return std::system(cmd.c_str()) == 0;
}

// Kind 0: ZorvRidAro; 1: prepared buffer sent in large blocks; 2: the same sent with sendfile.
void CurlImage(benchmark::State& state, int Kind, bool Loaded) {
    const double load = LoadAverage();
    std::unique_ptr<TRig> sim;
    std::unique_ptr<TPlainServer> plain;
    uint16_t port = 0;
    std::string path = "/";
    if (Kind == 0) {
        sim = std::make_unique<TRig>(kW, kH);
        Put(sim->Port, "/api/v1/camera/0/connected", "Connected=true");
        Put(sim->Port, "/api/v1/camera/0/startexposure", "Duration=0&Light=true");
        path = "/api/v1/camera/0/imagearray?ClientID=1&ClientTransactionID=2";
        if (!CurlFetch(sim->Port, path)) state.SkipWithError("curl failed"); // the render
        port = sim->Port;
    } else {
        plain =
            std::make_unique<TPlainServer>("HTTP/1.1 200 OK\r\nContent-Type: application/imagebytes\r\n"
                                           "Content-Length: " +
                                               std::to_string(kImageBytes) + "\r\nConnection: close\r\n\r\n",
                                           kImageBytes, Kind == 2);
        port = plain->Port();
    }
    TCpuLoad cpu(Loaded);
    for (auto _ : state)
        if (!CurlFetch(port, path)) state.SkipWithError("curl failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageBytes));
    state.counters["loadavg"] = load;
}

void Register() {
    for (const bool loaded : {false, true}) {
        const std::string tail = loaded ? ", beside a CPU load" : ", quiet";
        for (const int period : {50, 500}) {
            const std::string beat = std::to_string(period) + " ms";
            benchmark::RegisterBenchmark(("baseline: 200 pollers, plain server, " + beat + tail).c_str(),
                                         [=](benchmark::State& s) { Pollers(s, true, period, loaded); })
                ->Iterations(1)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("ridaro: 200 pollers, telescope position, " + beat + tail).c_str(),
                                         [=](benchmark::State& s) { Pollers(s, false, period, loaded); })
                ->Iterations(1)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        const char* const names[3] = {"ridaro: curl, ImageBytes of 6248x4176",
                                      "baseline: curl, prepared buffer sent in large blocks",
                                      "baseline: curl, prepared buffer sent with sendfile"};
        for (const int kind : {1, 2, 0})
            benchmark::RegisterBenchmark((std::string(names[kind]) + tail).c_str(),
                                         [=](benchmark::State& s) { CurlImage(s, kind, loaded); })
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
}

const bool kRegistered = (Register(), true);

} // namespace
