// links: zorv_drivers
// INDI image path: a camera BLOB through the stream splitter, the element parser and the base64
// decoder must run at a fair fraction of a plain memcpy of the same bytes; end to end against
// indiserver's CCD simulator, the time from the end of an exposure to a decoded frame.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "indi/uIndiCamera.h"
#include "indi/uIndiClient.h"
#include "indi/uIndiXml.h"

// One synthetic BLOB element feeds both the splitter, parser and base64 chain and a memcpy, so
// their throughput figures compare directly. The end-to-end case starts its own indiserver, drives
// it through TIndiCamera and reports times it takes by hand. A FITS decode from memory shows how
// much of that time is decoding rather than server and transfer. The server process and its home
// folder live as long as the TServer object, which is declared before the camera and so is
// destroyed after it.
extern char** environ;

namespace {

// A setBLOBVector of about 3.5 MB, as a camera sends it.
const std::string& BlobElement() {
    // Built on the first call and kept, so both users time the same bytes and the random fill
    // stays out of their loops.
    static const std::string element = [] {
        static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::mt19937 rng(1);
        // A whole number of 4-character groups needs no base64 padding; 3500000 characters stand
        // for 2625000 decoded bytes, the value written into the size attribute.
        const size_t chars = 3500000 / 4 * 4;
        std::string b64(chars, 'A');
        // The mask gives 0 to 63, which stays inside the 64-letter alphabet and never picks the
        // terminating zero.
        for (char& c : b64) c = a[rng() & 63];
        return "<setBLOBVector device=\"CCD Simulator\" name=\"CCD1\" state=\"Ok\" timeout=\"60\" "
               "timestamp=\"2026-12-21T18:00:00\">\n    <oneBLOB name=\"CCD1\" size=\"" +
               std::to_string(chars / 4 * 3) + "\" format=\".fits\">\n" + b64 + "\n    </oneBLOB>\n</setBLOBVector>\n";
    }();
    return element;
}

void IndiBlobPipeline(benchmark::State& state) {
    const std::string& in = BlobElement();
    constexpr size_t kChunk = 65536;
    TIndiXmlSplitter splitter;
    std::string element;
    TIndiBytes data;
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); i += kChunk) {
            // The last piece is the remainder. At a little over 3.5 MB the element goes in as 54
            // pieces, and the splitter is drained after each one.
            splitter.Append(in.data() + i, int64_t(std::min(kChunk, in.size() - i)));
            while (splitter.NextElement(element)) {
                auto node = ParseIndiXml(element, true, &splitter.LongestRun()); // as the client's reader parses
                IndiBase64Decode(node->Child(0)->Content(), data);
                node.reset();
                element = std::string();
                benchmark::DoNotOptimize(data.data());
            }
        }
    }
    // The rate counts encoded bytes, markup included, not the smaller decoded size; the memcpy
    // counts the same length.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(IndiBlobPipeline)->Name("INDI BLOB splitter+parser+base64 (64 KiB chunks)")->Unit(benchmark::kMillisecond);

void MemcpyBlob(benchmark::State& state) {
    const std::string& in = BlobElement();
    // The vector zeroes its memory here, so the first touch of its pages is not timed.
    std::vector<char> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(MemcpyBlob)->Name("memcpy of the same bytes")->Unit(benchmark::kMillisecond);

// ---- end to end against indiserver

struct TServer {
    // Stays at -1 unless a server was started; the destructor and the benchmark both test for a
    // positive value.
    pid_t pid = -1;
    int port = 0;
    std::filesystem::path home;
    TServer() {
        // Leaving here keeps pid at -1 and home empty, so the destructor has nothing to stop or
        // delete.
        if (!std::filesystem::exists("/usr/bin/indiserver")) return;
        home = std::filesystem::temp_directory_path() / ("zorv-bench-indi-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        // Gives a port from 20000 to 39999; process 45000 gets 25000. Runs side by side collide
        // only if their process ids differ by a multiple of 20000.
        port = 20000 + int(::getpid() % 20000);
        std::vector<std::string> args = {"/usr/bin/indiserver", "-p", std::to_string(port), "-u",
                                         (home / "indiserver.sock").string(), "indi_simulator_ccd"};
        std::vector<char*> argv;
        // These pointers refer into the strings of args, which must stay unchanged until the
        // spawn; the same holds for envp and env.
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        // The inherited HOME is dropped so that the temporary folder is the single entry of that
        // name.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
        env.push_back("HOME=" + home.string());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        // Group 0 makes the child the leader of a new process group whose id is its own pid, so
        // one signal to -pid also reaches the driver process it starts.
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&at, 0);
        if (posix_spawn(&pid, argv[0], &fa, &at, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        // The spawn returns before the server is listening, so the constructor waits a fixed time
        // for it and its driver to come up.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ~TServer() {
        if (pid > 0) {
            ::kill(-pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        // With an error code the removal reports failure without throwing, which a destructor must
        // not do. It runs after the wait, when the server has let go of its socket in this folder.
        std::error_code ec;
        if (!home.empty()) std::filesystem::remove_all(home, ec);
    }
};

// Manual time: from the moment the server reports the exposure done (CCD_EXPOSURE leaves Busy,
// or the image is already queued) to a decoded 1280 x 1024 frame.
void IndiExposureToFrame(benchmark::State& state) {
    TServer server;
    if (server.pid <= 0) {
        state.SkipWithError("indiserver is not installed");
        return;
    }
    TIndiCamera cam("127.0.0.1", server.port, "CCD Simulator");
    try {
        cam.Connect();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    TQXFrame frame;
    for (auto _ : state) {
        cam.StartExposure(0.2, true);
        using clock = std::chrono::steady_clock;
        // The zero time point means that the end of the exposure has not been seen yet.
        clock::time_point done{};
        for (;;) {
            // Starting from Busy means a query that leaves s untouched counts as still exposing.
            // The first pass that sees another state, or a ready image, fixes done; later passes
            // only wait for the image, so its transfer is part of the figure.
            TIndiState s = ipsBusy;
            cam.Client->GetState(cam.Device, "CCD_EXPOSURE", s);
            const bool ready = cam.ImageReady();
            if (done == clock::time_point{} && (s != ipsBusy || ready)) done = clock::now();
            if (ready) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        cam.DownloadFrame(frame);
        const double seconds = std::chrono::duration<double>(clock::now() - done).count();
        state.SetIterationTime(seconds);
        if (frame.Width != 1280 || frame.Height != 1024) state.SkipWithError("unexpected frame size");
    }
    cam.Disconnect();
}
// The count is fixed because the reported time leaves out the 0.2 s exposure; a count chosen from
// the short manual times could make the run very long.
BENCHMARK(IndiExposureToFrame)
    ->Name("indiserver: exposure done -> decoded 1280x1024 frame")
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// Baseline for the end-to-end figure: decoding the same FITS frame from memory alone.
void DecodeFitsOnly(benchmark::State& state) {
    const int w = 1280, h = 1024;
    std::string hdr;
    // FITS header cards are 80 characters wide. The text must not be longer, since the unsigned
    // subtraction would wrap.
    auto card = [&](const std::string& c) { hdr += c + std::string(80 - c.size(), ' '); };
    card("SIMPLE  =                    T");
    card("BITPIX  =                   16");
    card("NAXIS   =                    2");
    card("NAXIS1  =                 1280");
    card("NAXIS2  =                 1024");
    // FITS stores 16-bit samples signed, and this offset moves them to 0..65535. The fill bytes
    // 0x11 0x11 read as 4369 and become 37137.
    card("BZERO   =                32768");
    card("END");
    // Seven cards take 560 bytes; blanks fill the rest of the 2880-byte header block.
    hdr.resize(2880, ' ');
    std::string fits = hdr + std::string(size_t(w) * h * 2, '\x11');
    // Rounds up to whole blocks: 2880 + 2621440 = 2624320 bytes become 912 blocks, or 2626560
    // bytes.
    fits.resize((fits.size() + 2879) / 2880 * 2880, '\0');
    TQXFrame frame;
    for (auto _ : state) {
        DecodeIndiFits(reinterpret_cast<const uint8_t*>(fits.data()), fits.size(), frame);
        benchmark::DoNotOptimize(frame.Data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fits.size()));
}
BENCHMARK(DecodeFitsOnly)->Name("baseline: FITS decode of the same frame from memory")->Unit(benchmark::kMillisecond);

} // namespace
