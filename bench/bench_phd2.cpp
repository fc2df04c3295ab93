// links: zorv_astrometry
// PHD2 event stream: 100k recorded lines (70 % GuideStep) through the client's line splitter and
// handling, beside a bare nlohmann::json::parse of the same lines; the same stream over loopback;
// splitting 64 MiB with over-long lines beside memchr over the same bytes; GetStatus latency from
// another thread during the flood; and the time from a SettleDone written to Settling false in
// the snapshot, beside the one-way time of the same line over the same loopback.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "uPhd2Client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the 100,000 lines on the first call and shares them afterwards. The fixed seed makes
// every call of a run, and repeated runs of one build, use the same mix.
const std::vector<std::string>& Lines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> v;
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> d(-1.5, 1.5);
        // The longest line, a GuideStep, takes a little over 300 characters. snprintf would cut
        // anything that did not fit, which would leave broken JSON.
        char buf[512];
        for (int i = 0; i < 100000; ++i) {
            // k runs from 0 to 99: below 70 is a GuideStep, the next 15 values are Settling, the
            // next 10 AppState, and the last 5 are replies to requests.
            const int k = int(rng() % 100);
            if (k < 70)
                std::snprintf(
                    buf, sizeof(buf),
                    "{\"Event\":\"GuideStep\",\"Timestamp\":1766700000.%03d,\"Host\":\"obs\",\"Inst\":1,"
                    "\"Frame\":%d,\"Time\":1.2,\"Mount\":\"EQMOD\",\"dx\":%.3f,\"dy\":%.3f,"
                    "\"RADistanceRaw\":%.3f,\"DECDistanceRaw\":%.3f,\"RADistanceGuide\":0.2,"
                    "\"DECDistanceGuide\":0.1,\"RADuration\":120,\"RADirection\":\"East\","
                    "\"StarMass\":12345,\"SNR\":42.5,\"HFD\":2.1,\"AvgDist\":0.4}",
                    i % 1000, i, d(rng), d(rng), d(rng), d(rng));
            else if (k < 85)
                std::snprintf(
                    buf, sizeof(buf),
                    "{\"Event\":\"Settling\",\"Timestamp\":1766700000.5,\"Host\":\"obs\",\"Inst\":1,"
                    "\"Distance\":%.2f,\"Time\":3.0,\"SettleTime\":10.0,\"StarLocked\":true}",
                    std::fabs(d(rng)));
            else if (k < 95)
                std::snprintf(
                    buf, sizeof(buf),
                    "{\"Event\":\"AppState\",\"Timestamp\":1766700000.5,\"Host\":\"obs\",\"Inst\":1,"
                    "\"State\":\"Guiding\"}");
            else
                std::snprintf(buf, sizeof(buf), "{\"jsonrpc\":\"2.0\",\"result\":1.234,\"id\":%d}", i);
            v.emplace_back(buf);
        }
        return v;
    }();
    return lines;
}

// The same lines joined into one text, each ended by CR LF as on the wire. It is built once and
// shared by the benchmarks.
const std::string& Stream() {
    static const std::string s = [] {
        std::string all;
        for (const auto& l : Lines())
            all += l + "\r\n";
        return all;
    }();
    return s;
}

// Feeds the text in pieces of 4096 bytes, as socket reads might deliver it, so lines are often
// split between two calls. A text of 10,000 bytes goes in as 4096, 4096 and 1808.
void FeedAll(TPhd2Client& C, const std::string& S) {
    for (size_t i = 0; i < S.size(); i += 4096)
        C.FeedBytes(S.data() + i, std::min<size_t>(4096, S.size() - i));
}

void Phd2_FeedInMemory(benchmark::State& state) {
    TPhd2Client c;
    const std::string& s = Stream();
    std::vector<std::string> log;
    for (auto _ : state) {
        FeedAll(c, s);
        // The log is fetched and dropped in each pass, so handing it over is part of the figure.
        c.TakeLog(log);
        log.clear();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Lines().size()));
}
BENCHMARK(Phd2_FeedInMemory)->Unit(benchmark::kMillisecond);

void Baseline_JsonParse(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& l : Lines()) {
            // The parsed value is destroyed at the end of each step, so freeing it is timed as
            // well.
            auto j = nlohmann::json::parse(l);
            benchmark::DoNotOptimize(j);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Lines().size()));
}
BENCHMARK(Baseline_JsonParse)->Unit(benchmark::kMillisecond);

// A loopback listener that accepts one client and hands the socket over.
struct TLoopback {
    int Listen = -1;
    uint16_t Port = 0;
    // Binds to port 0, which lets the kernel pick a free port, and reads the chosen number back
    // with getsockname. Parallel runs therefore do not fight over a fixed port.
    TLoopback() {
        Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(Listen, 4);
        socklen_t len = sizeof(a);
        ::getsockname(Listen, reinterpret_cast<sockaddr*>(&a), &len);
        // The socket address holds the port in network byte order, while Connect is given a plain
        // number.
        Port = ntohs(a.sin_port);
    }
    // Closes only the listening socket; a socket returned by Accept belongs to the caller.
    ~TLoopback() { ::close(Listen); }
    // Blocks until a client connects. TCP_NODELAY sends short writes at once instead of holding
    // them until earlier data is acknowledged, which would distort the latency figures.
    int Accept() {
        const int fd = ::accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
    }
};

// send may take only part of the data, so the loop continues from where it stopped. On an error it
// returns silently with the rest unsent. MSG_NOSIGNAL turns a closed peer into an error return
// instead of a signal that would end the process.
void SendAll(int fd, const std::string& S) {
    size_t pos = 0;
    while (pos < S.size()) {
        const ssize_t n = ::send(fd, S.data() + pos, S.size() - pos, MSG_NOSIGNAL);
        if (n <= 0) return;
        pos += size_t(n);
    }
}

// Polls the client's log until the exact line appears, for up to 60 seconds. Other lines are
// discarded, so a caller can wait only for a line it has not already passed. The pause between
// polls can add about 200 microseconds to a measured time.
bool WaitLog(TPhd2Client& C, const std::string& Line) {
    std::vector<std::string> log;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
        C.TakeLog(log);
        if (std::find(log.begin(), log.end(), Line) != log.end()) return true;
        log.clear();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

void Phd2_FeedOverLoopback(benchmark::State& state) {
    TLoopback lb;
    TPhd2Client c;
    int peer = -1;
    // Accept blocks, so it runs on its own thread while this one connects. After the join, peer is
    // set and can be read without a lock.
    std::thread acc([&] { peer = lb.Accept(); });
    c.Connect("127.0.0.1", lb.Port, 3000);
    acc.join();
    int n = 0;
    for (auto _ : state) {
        // A new number in each iteration keeps a line from an earlier pass from being taken for
        // this one.
        const std::string tag = "done " + std::to_string(++n);
        // Sending runs beside WaitLog, so the log is already being emptied while the stream is
        // still arriving.
        std::thread w([&] {
            SendAll(peer, Stream() + "{\"Event\":\"Alert\",\"Type\":\"x\",\"Msg\":\"" + tag + "\"}\r\n");
        });
        // The alert is the last line of the stream, so its entry in the log shows that the client
        // has worked through the lines before it.
        if (!WaitLog(c, "PHD2: x: " + tag)) state.SkipWithError("stream not handled");
        w.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Lines().size()));
    c.Disconnect();
    ::close(peer);
}
BENCHMARK(Phd2_FeedOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 MiB of event lines with a 2 MiB line every 8 MiB, which the splitter skips.
const std::string& BigStream() {
    static const std::string s = [] {
        std::string all;
        const std::string& st = Stream();
        while (all.size() < 64u << 20) {
            if (all.size() % (8u << 20) < st.size())
                all += "{\"Event\":\"" + std::string(2u << 20, 'x') + "\"}\r\n";
            // The last copy is cut where the total reaches 64 MiB, so the text may end in the
            // middle of a line.
            all.append(st, 0, std::min(st.size(), (64u << 20) - all.size()));
        }
        return all;
    }();
    return s;
}

void Phd2_Split64MiB(benchmark::State& state) {
    const std::string& s = BigStream();
    for (auto _ : state) {
        // A new splitter for each pass, so a partial line left at the end of the text does not
        // carry over into the next.
        TPhd2LineSplitter sp;
        size_t lines = 0, skipped = 0;
        // The first callback receives each complete line, and the second is called for a line that
        // was skipped; both only count here.
        for (size_t i = 0; i < s.size(); i += 4096)
            sp.Append(
                s.data() + i, std::min<size_t>(4096, s.size() - i), [&](const char*, size_t) { ++lines; },
                [&] { ++skipped; });
        benchmark::DoNotOptimize(lines);
        // Overwritten in each pass, so it shows the skipped lines of one pass and not a sum.
        state.counters["skipped"] = double(skipped);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}
BENCHMARK(Phd2_Split64MiB)->Unit(benchmark::kMillisecond);

void Baseline_Memchr64MiB(benchmark::State& state) {
    const std::string& s = BigStream();
    for (auto _ : state) {
        size_t lines = 0;
        // Walks the text in the same 4096-byte pieces as the splitter benchmark, so both carry the
        // same loop cost. It counts every newline, including those that end over-long lines.
        for (size_t i = 0; i < s.size(); i += 4096) {
            const char* p = s.data() + i;
            const char* e = p + std::min<size_t>(4096, s.size() - i);
            // memchr returns null when the piece holds no further newline, which ends the loop.
            // Testing p < e first avoids a search over zero bytes after a newline at the very end
            // of a piece.
            while (p < e && (p = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p))))) {
                ++lines;
                ++p;
            }
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}
BENCHMARK(Baseline_Memchr64MiB)->Unit(benchmark::kMillisecond);

// Sorts its own copy and picks the element at P times the count, held to the last one: 1000 values
// at 0.50 give index 500. An empty input gives 0.
double Percentile(std::vector<double> V, double P) {
    if (V.empty()) return 0;
    std::sort(V.begin(), V.end());
    return V[std::min(V.size() - 1, size_t(P * double(V.size())))];
}

void Phd2_GetStatusDuringFlood(benchmark::State& state) {
    TPhd2Client c;
    std::atomic<bool> stop{false};
    // Feeds the stream from memory without pause, so the reads below compete with a client that is
    // constantly handling lines.
    std::thread flood([&] {
        std::vector<std::string> log;
        while (!stop) {
            FeedAll(c, Stream());
            c.TakeLog(log);
            log.clear();
        }
    });
    std::vector<double> us;
    TPhd2Status s;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        c.GetStatus(s);
        // Only the GetStatus call and the clock reads lie inside this interval. Storing the sample
        // falls outside it, so the counters are the figures to read, not the time per iteration.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(s);
    }
    // The feeding thread looks at stop only between whole streams, so the join can take as long as
    // one full pass.
    stop = true;
    flood.join();
    state.counters["p50_us"] = Percentile(us, 0.50);
    state.counters["p99_us"] = Percentile(us, 0.99);
}
// A fixed count gives the percentiles 200,000 samples in every run.
BENCHMARK(Phd2_GetStatusDuringFlood)->Iterations(200000);

// SettleDone written -> Settling false in the snapshot, beside the one-way time of the same line.
void Phd2_SettleLatency(benchmark::State& state) {
    TLoopback lb;
    TPhd2Client c;
    int peer = -1;
    std::thread acc([&] { peer = lb.Accept(); });
    c.Connect("127.0.0.1", lb.Port, 3000);
    acc.join();
    // Built once beforehand, so making the text is not part of either measurement.
    const std::string line =
        "{\"Event\":\"SettleDone\",\"Timestamp\":1.0,\"Host\":\"h\",\"Inst\":1,\"Status\":0}\r\n";
    std::vector<double> settle, oneWay;
    // A raw pair for the echo baseline.
    TLoopback lb2;
    int rawPeer = -1;
    std::thread acc2([&] { rawPeer = lb2.Accept(); });
    // The plain client end of the second connection, read directly with recv and without
    // TPhd2Client.
    const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(lb2.Port);
    ::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    acc2.join();
    char buf[4096];
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            c.Guide(1.5, 10, 60, false); // Settling true; the peer's socket buffer takes the request
            // Taken before the send, so the sample covers the write, the transfer, the client's
            // handling and the read that sees the result.
            const auto t0 = Clock::now();
            SendAll(peer, line);
            TPhd2Status s;
            // Polls without sleeping, because a pause would add its own length to a latency in
            // microseconds. The 5 second limit ends the wait if Settling stays true, and that time
            // is then recorded as a sample.
            do
                c.GetStatus(s);
            while (s.Settling && Clock::now() - t0 < std::chrono::seconds(5));
            settle.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            const auto e0 = Clock::now();
            // The same thread sends and receives, so this baseline contains no handover to another
            // thread.
            SendAll(rawPeer, line);
            size_t got = 0;
            // TCP keeps no message borders, so a line may arrive in pieces and the bytes are
            // counted until all are in.
            while (got < line.size()) {
                const ssize_t n = ::recv(raw, buf, sizeof(buf), 0);
                if (n <= 0) break;
                got += size_t(n);
            }
            oneWay.push_back(std::chrono::duration<double, std::micro>(Clock::now() - e0).count());
            if (i % 64 == 0) { // drain the requests the peer received
                // MSG_DONTWAIT makes recv fail at once when nothing is left, which ends the loop.
                // Draining happens at i = 0, 64, 128 and so on, so at most 64 requests gather in
                // between.
                while (::recv(peer, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                }
            }
        }
    }
    state.counters["settle_p50_us"] = Percentile(settle, 0.50);
    state.counters["settle_p99_us"] = Percentile(settle, 0.99);
    state.counters["oneway_p50_us"] = Percentile(oneWay, 0.50);
    state.counters["oneway_p99_us"] = Percentile(oneWay, 0.99);
    c.Disconnect();
    ::close(peer);
    ::close(raw);
    ::close(rawPeer);
}
BENCHMARK(Phd2_SettleLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same settles as a 25 ms timer of the sequencer sees them: a thread ticking every 25 ms
// (standing in for the panel's QTimer) reads the snapshot; the figure is SettleDone written to the
// first tick that sees Settling false.
void Phd2_SettleSeenByTick(benchmark::State& state) {
    TLoopback lb;
    TPhd2Client c;
    int peer = -1;
    std::thread acc([&] { peer = lb.Accept(); });
    c.Connect("127.0.0.1", lb.Port, 3000);
    acc.join();
    const std::string line =
        "{\"Event\":\"SettleDone\",\"Timestamp\":1.0,\"Host\":\"h\",\"Inst\":1,\"Status\":0}\r\n";
    // Written only by the tick thread and read here after the join, so it needs no lock.
    std::vector<double> seen;
    // armed marks that a SettleDone is about to be sent and its time is stored; the tick thread
    // clears it once it has taken the sample.
    std::atomic<bool> stop{false}, armed{false};
    std::atomic<int64_t> writtenNs{0};
    std::atomic<int> count{0};
    std::thread tick([&] {
        auto next = Clock::now();
        while (!stop) {
            // Each wake-up time is the previous target plus 25 ms, not the current time plus 25
            // ms, so delays in the loop do not add up to a drift.
            next += std::chrono::milliseconds(25);
            std::this_thread::sleep_until(next);
            TPhd2Status s;
            c.GetStatus(s);
            // Without the armed test, each tick at which no settle is running would add a sample.
            if (armed && !s.Settling) {
                const int64_t now = Clock::now().time_since_epoch().count();
                // Both times are steady-clock counts in nanoseconds, so 12,500,000 becomes 12,500
                // microseconds.
                seen.push_back(double(now - writtenNs.load()) / 1000.0);
                // Cleared before count rises, because the rising count lets the main thread arm
                // the next round. In the other order this store could wipe out the new arming, and
                // that round would wait forever.
                armed = false;
                ++count;
            }
        }
    });
    char buf[4096];
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            // Starts the next settle, then waits for a varying part of the tick period: 1000
            // microseconds for i = 0, 8919 for i = 1 and 8676 for i = 4. The pause stays between
            // 1000 and 24,999 microseconds.
            c.Guide(1.5, 10, 60, false);
            // A random phase against the tick.
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 24000));
            // Read before arming, so a tick that answers at once is still seen as a change.
            const int before = count;
            // Stored before armed is set, so the tick thread cannot pair the new arming with the
            // time of the previous round.
            writtenNs = Clock::now().time_since_epoch().count();
            armed = true;
            SendAll(peer, line);
            while (count == before)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Empties the peer's socket of the requests from Guide in each round, so they do not
            // pile up.
            while (::recv(peer, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            }
        }
    }
    // The tick thread sees this after its current sleep, so the join takes about one tick at most.
    stop = true;
    tick.join();
    state.counters["tick_p50_us"] = Percentile(seen, 0.50);
    state.counters["tick_p99_us"] = Percentile(seen, 0.99);
    c.Disconnect();
    ::close(peer);
}
BENCHMARK(Phd2_SettleSeenByTick)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
