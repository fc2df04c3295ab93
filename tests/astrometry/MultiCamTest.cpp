/*
 * Checks the synchronised camera run, first its plain helpers (camera list, file names, header
 * cards, spread of the starts) and then whole runs over HTTP on the local machine. MakeRun builds
 * a run from the default options and connects a TLog; a test may then replace Options, Clock,
 * OnLog or Counter, and must do so before RunMultiCamSequence. That call blocks until the run has
 * ended, so stops and server failures come from a second thread or from the log callback.
 * Afterwards the result, the log, the requests the servers received and the files in the folder
 * are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "MultiCamFixture.h"
#include "TestSupport.h"
#include "uAppPaths.h"
#include "uMultiCam.h"

using namespace multicamtest;
namespace fs = std::filesystem;

namespace {

// The run keeps a callback into Log, so the caller's log must live at least as long as the run
// writes to it. Anything not passed here stays at its default, such as the prefix "multi".
std::shared_ptr<TMultiCamRun> MakeRun(const TMultiCamSpecs& Specs, const std::string& Folder, int Count,
                                      double ExposureS, TLog& Log) {
    TMultiCamOptions o = DefaultMultiCamOptions();
    o.Folder = Folder;
    o.Count = Count;
    o.ExposureS = ExposureS;
    auto run = std::make_shared<TMultiCamRun>(Specs, o);
    Log.Attach(*run);
    return run;
}

int CountFiles(const std::string& Folder) {
    int n = 0;
    // Looks at the folder itself only, and at the last extension, so a leftover ending in
    // .fits.tmp is not counted.
    for (const auto& e : fs::directory_iterator(Folder))
        n += e.path().extension() == ".fits";
    return n;
}

} // namespace

TEST(MultiCamSpecs, ParsesListsAndRefusesBadLines) {
    struct TCase {
        std::string Text;
        bool Ok;
        // For an accepted list this field holds the expected first camera, for a refused one the
        // exact message.
        std::string Error; // or the first camera as "ID host port number"
        size_t Count;
    };
    // Entries end at a semicolon or a line break, and comments and blank entries are skipped. A
    // missing port becomes 11111 and a missing number 0. In "::1:8080" the last colon starts the
    // port, so the address may contain colons itself. Ports run from 1 to 65535, hence the two
    // refusals at 0 and 65536.
    const TCase cases[] = {
        {"A=127.0.0.1:11111/0;B=127.0.0.1:11111/1", true, "A 127.0.0.1 11111 0", 2},
        {"SH=scope.local", true, "SH scope.local 11111 0", 1},
        {"# comment\r\n\r\n  X = ::1:8080 / 3 \r\n", true, "X ::1 8080 3", 1},
        {"A=h:11112/2;b=h2", true, "A h 11112 2", 2},
        {"", false, "no camera given", 0},
        {"# only a comment;  ", false, "no camera given", 0},
        {"A 127.0.0.1", false, "\"A 127.0.0.1\": expected ID=host:port/number", 0},
        {"ABCDEFGHIJKLMNOPQ=h", false,
         "\"ABCDEFGHIJKLMNOPQ\": the camera ID may contain only letters, digits, - and _ (at most 16)", 0},
        {"A.B=h", false, "\"A.B\": the camera ID may contain only letters, digits, - and _ (at most 16)", 0},
        {"=h", false, "\"\": the camera ID may contain only letters, digits, - and _ (at most 16)", 0},
        {"a=h;A=h2", false, "camera ID \"A\" used twice", 0},
        {"A=:11111/0", false, "\"A=:11111/0\": invalid address (host:port/number)", 0},
        {"A=h:0", false, "\"A=h:0\": invalid address (host:port/number)", 0},
        {"A=h:65536", false, "\"A=h:65536\": invalid address (host:port/number)", 0},
        {"A=h:port", false, "\"A=h:port\": invalid address (host:port/number)", 0},
        {"A=h/-1", false, "\"A=h/-1\": invalid address (host:port/number)", 0},
    };
    for (const auto& c : cases) {
        TMultiCamSpecs s;
        std::string err;
        EXPECT_EQ(ParseMultiCamSpecs(c.Text, s, err), c.Ok) << c.Text;
        if (c.Ok) {
            ASSERT_EQ(s.size(), c.Count) << c.Text;
            EXPECT_EQ(s[0].ID + " " + s[0].Host + " " + std::to_string(s[0].Port) + " " +
                          std::to_string(s[0].Number),
                      c.Error);
        } else {
            EXPECT_EQ(err, c.Error) << c.Text;
        }
    }
    // A 16-character ID is the longest allowed.
    TMultiCamSpecs s;
    std::string err;
    EXPECT_TRUE(ParseMultiCamSpecs("ABCDEFGHIJKLMNOP=h", s, err)) << err;
}

TEST(MultiCamFiles, NamesAndCards) {
    // The frame number is padded to four digits but never cut, so 12345 keeps all five. A slash at
    // the end of the folder is not doubled.
    EXPECT_EQ(MultiCamFileName("/data/mc", "multi", "A", 1), "/data/mc/multi_A_0001.fits");
    EXPECT_EQ(MultiCamFileName("/data/mc/", "p", "SH", 12345), "/data/mc/p_SH_12345.fits");
    const std::string plain = MultiCamPlainCard("MCSEQ", "3", "frame of the synchronized sequence");
    EXPECT_EQ(plain.size(), 80u);
    // Keyword and "= " take ten characters, and the number is set right in the next twenty, so it
    // ends in column 30. The comment is cut where the 80 characters end.
    EXPECT_EQ(plain.substr(0, 54), "MCSEQ   =                    3 / frame of the synchron");
    const std::string str = MultiCamStringCard("CAMID", "A", "camera ID of the synchronized sequence");
    // A short string starts right after "= " and is filled with blanks up to column 30. With the
    // separator and 38 characters of comment that makes 71, and nine blanks complete the card.
    EXPECT_EQ(str, std::string("CAMID   = 'A'                  / camera ID of the synchronized sequence") +
                       std::string(9, ' '));
    const std::string cards =
        MultiCamCards("A", "Cam", 2, 3, EncodeDateTime(2026, 12, 26, 18, 1, 2, 345), 0.0, 1.25);
    // The block is a plain run of 80-character cards without line breaks, so its length must be an
    // exact multiple of 80.
    ASSERT_EQ(cards.size(), 7u * 80u);
    EXPECT_NE(cards.find("MCSTART = '2026-12-26T18:01:02.345'"), std::string::npos);
    EXPECT_NE(cards.find("MCSPREAD=                0.000 / [ms] spread"), std::string::npos);
    EXPECT_NE(cards.find("MCSPRDHI=                1.250 / [ms] upper bound"), std::string::npos);
}

TEST(MultiCamFiles, SpreadFromScriptedTicks) {
    double s = -1, hi = -1;
    // The spread runs from the first start to the last: 1500 - 1000 = 500 ticks, or 0.5 ms at 1
    // MHz. The upper bound runs from the first start to the last acknowledge: 2500 - 1000 = 1500
    // ticks, or 1.5 ms.
    MultiCamSpread({1000, 1500, 1200}, {1100, 2500, 1300}, 1000000, s, hi);
    EXPECT_DOUBLE_EQ(s, 0.5);
    EXPECT_DOUBLE_EQ(hi, 1.5);
    MultiCamSpread({7, 7}, {7, 7}, 1000000, s, hi);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(hi, 0.0);
    // An acknowledge tick below the last start cannot give a bound under the spread.
    MultiCamSpread({0, 2000}, {1000, 1000}, 1000000, s, hi);
    // The starts lie 2 ms apart while the last acknowledge gives only 1 ms, so the bound is raised
    // to the spread.
    EXPECT_DOUBLE_EQ(hi, s);
}

TEST(MultiCamRun, RefusesBadRequestsBeforeConnecting) {
    zorvtest::TempDir dir;
    TLog log;
    TServers servers(1);
    struct TCase {
        int Count;
        double Exposure;
        std::string Folder;
        std::string Error;
    } cases[] = {
        {0, 1, dir.path().string(), "invalid exposure or count"},
        {1, -1, dir.path().string(), "invalid exposure or count"},
        {1, std::nan(""), dir.path().string(), "invalid exposure or count"},
    };
    for (const auto& c : cases) {
        auto run = MakeRun(servers.Specs(), c.Folder, c.Count, c.Exposure, log);
        const TMultiCamResult r = RunMultiCamSequence(run);
        EXPECT_FALSE(r.Ok);
        EXPECT_EQ(r.Error, c.Error);
    }
    EXPECT_EQ(RunMultiCamSequence(MakeRun({}, dir.path().string(), 1, 1, log)).Error, "no camera");
    // A plain file stands where the parent folder should be, so creating the folder below it must
    // fail whatever rights the test runs with.
    zorvtest::WriteFileBytes(dir.file("plain"), "x");
    const std::string under = dir.file("plain") + "/sub";
    EXPECT_EQ(RunMultiCamSequence(MakeRun(servers.Specs(), under, 1, 0, log)).Error,
              "cannot create the folder " + under);
    // All refusals share this one server. An empty request list shows that the checks ended each
    // run before the first contact.
    EXPECT_TRUE(servers[0].Requests().empty());
}

TEST(MultiCamRun, BiasFramesOnTwoCamerasAndANewPrefixForExistingFiles) {
    zorvtest::TempDir dir;
    TServers servers(2);
    TLog log;
    // Exposure 0 gives bias frames, so the run needs no waiting time for the exposures.
    const TMultiCamResult r = RunMultiCamSequence(MakeRun(servers.Specs(), dir.path().string(), 3, 0, log));
    EXPECT_TRUE(r.Ok) << r.Error << "\n" << log.All();
    EXPECT_EQ(r.Frames, 3);
    EXPECT_EQ(r.Files, 6);
    EXPECT_GE(r.MaxSpreadHiMs, r.MaxSpreadMs);
    EXPECT_GE(r.MeanSpreadMs, 0);
    EXPECT_TRUE(fs::exists(dir.file("multi_B_0003.fits")));
    EXPECT_TRUE(log.Has("A: connecting 127.0.0.1:"));
    EXPECT_TRUE(log.Has("B: Cam1 connected"));
    EXPECT_TRUE(log.Has("frame 3 / 3: 2 cameras, start spread "));
    EXPECT_TRUE(log.Has("synchronized sequence: 3 frames, 6 files, start spread max "));
    EXPECT_EQ(servers[1].RequestsOf("startexposure").size(), 3u);
    // The duration must go out as plain "0", without a decimal point or an exponent.
    EXPECT_EQ(servers[0].RequestsOf("startexposure")[0].Params["Duration"], "0");

    // Two more runs into the same folder: neither replaces a file of another.
    const auto before = zorvtest::ReadFileBytes(dir.file("multi_A_0001.fits"));
    // The second repetition also has to avoid the prefix that the first one chose, or files would
    // be replaced and the total would stay below 6 + 2 x 6 = 18.
    for (int i = 0; i < 2; ++i) {
        TLog again;
        const TMultiCamResult r2 =
            RunMultiCamSequence(MakeRun(servers.Specs(), dir.path().string(), 3, 0, again));
        EXPECT_TRUE(r2.Ok) << r2.Error;
        EXPECT_TRUE(again.Has("files of the prefix exist in the folder - new prefix multi_")) << again.All();
    }
    EXPECT_EQ(CountFiles(dir.path().string()), 18);
    EXPECT_EQ(zorvtest::ReadFileBytes(dir.file("multi_A_0001.fits")), before);
}

TEST(MultiCamRun, CameraThatNeverAnswersEndsTheRunWithoutFiles) {
    zorvtest::TempDir dir;
    TServers servers(1);
    // Accepts and reads every request, answers none.
    zorvtest::TRawHttpServer silent([](const zorvtest::TRawRequest&) { return zorvtest::TRawReply{}; });
    TMultiCamSpecs specs = servers.Specs();
    // The real camera in front connects normally, so the test also shows that one silent camera
    // keeps the others from exposing.
    specs.push_back({"Z", "127.0.0.1", silent.Port(), 0});
    TLog log;
    auto run = MakeRun(specs, dir.path().string(), 2, 0, log);
    // The run waits in hundredfold time, so the 15 s in the log line pass in about 0.15 s.
    run->Clock = std::make_shared<TFastClock>();
    // The list of parked workers is shared by all runs in the process, so the test compares with
    // the count before and not with zero.
    const size_t parked = ParkedMultiCamWorkers().Count();
    const TMultiCamResult r = RunMultiCamSequence(run);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, "Z: no answer");
    EXPECT_EQ(CountFiles(dir.path().string()), 0);
    // The blocked worker is left behind instead of holding the run for minutes.
    EXPECT_EQ(ParkedMultiCamWorkers().Count(), parked + 1);
    EXPECT_TRUE(log.Has("Z: The driver did not respond within 15 s")) << log.All();
}

TEST(MultiCamRun, FaultsOfOneCameraKeepTheOthersFiles) {
    struct TCase {
        std::string Name;
        std::function<void(zorvtest::TAlpacaTestServer&)> Break;
        std::string Error;
    };
    const TCase cases[] = {
        {"refused", [](auto& s) { s.SetError(Cam("startexposure"), 0x40B, "no exposure"); },
         "B: startexposure: no exposure"},
        {"never ready", [](auto& s) { s.SetValue(Cam("imageready"), false); }, "B: image not ready in time"},
        {"broken image",
         [](auto& s) {
             s.SetTruncated(Cam("imagearray"), std::string(200, 'x'), "application/imagebytes", 50);
         },
         "B: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        zorvtest::TempDir dir;
        TServers servers(2);
        c.Break(servers[1]);
        TLog log;
        auto run = MakeRun(servers.Specs(), dir.path().string(), 3, 0, log);
        // Shortens the wait for the image, which the camera that is never ready would otherwise
        // use up in full.
        run->Options.TimeoutS = 1;
        const TMultiCamResult r = RunMultiCamSequence(run);
        EXPECT_FALSE(r.Ok);
        // rfind with position 0 tests only the beginning. For the broken image the rest of the
        // text is left open, and the camera's ID is what counts.
        EXPECT_EQ(r.Error.rfind(c.Error, 0), 0u) << r.Error;
        EXPECT_TRUE(log.Has("B: frame 1: ")) << log.All();
        // A frame counts only when all cameras delivered it, while Files counts each file written.
        // Camera A's file of frame 1 is kept, and no second frame is begun.
        EXPECT_EQ(r.Frames, 0);
        EXPECT_EQ(r.Files, 1);
        EXPECT_TRUE(fs::exists(dir.file("multi_A_0001.fits")));
        EXPECT_FALSE(fs::exists(dir.file("multi_A_0002.fits")));
    }
}

TEST(MultiCamRun, FailedWriteCountsAsTheCamerasFailure) {
    zorvtest::TempDir dir;
    TServers servers(2);
    // A folder with something in it occupies the name of the temporary file. It can be neither
    // opened for writing nor removed like a file, so writing B's frame fails although its exposure
    // went well.
    fs::create_directories(dir.file("multi_B_0001.fits.tmp") + "/block");
    TLog log;
    const TMultiCamResult r = RunMultiCamSequence(MakeRun(servers.Specs(), dir.path().string(), 2, 0, log));
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error.rfind("B: ", 0), 0u) << r.Error;
    EXPECT_EQ(r.Files, 1);
    EXPECT_TRUE(log.Has("B: frame 1: ")) << log.All();
    // One file takes the singular "1 file", and the frame is not counted because B's part is
    // missing.
    EXPECT_TRUE(log.Has("synchronized sequence: 0 frames, 1 file,"));
}

TEST(MultiCamRun, StopDuringAnExposureAbortsIt) {
    zorvtest::TempDir dir;
    TServers servers(2);
    TLog log;
    auto run = MakeRun(servers.Specs(), dir.path().string(), 3, 30, log);
    // RunMultiCamSequence holds the test thread, so the stop has to come from another one. It
    // waits up to 10 s for B's start request, and the 30 s exposure leaves ample time to stop
    // while it is running.
    std::thread stopper([&] {
        for (int i = 0; i < 2000 && servers[1].RequestsOf("startexposure").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        run->RequestStop();
    });
    const TMultiCamResult r = RunMultiCamSequence(run);
    stopper.join();
    // Both cameras were cancelled; the result names the first of the list, and B's end stands only
    // in the log.
    EXPECT_EQ(r.Error, "A: cancelled");
    EXPECT_TRUE(log.Has("B: frame 1: cancelled"));
    // Exactly one abort for each camera: none may be left exposing, and none may be told twice.
    EXPECT_EQ(servers[0].RequestsOf("abortexposure").size(), 1u);
    EXPECT_EQ(servers[1].RequestsOf("abortexposure").size(), 1u);
    EXPECT_EQ(r.Files, 0);
}

TEST(MultiCamRun, StopBetweenFramesAndDuringTheConnection) {
    zorvtest::TempDir dir;
    TServers servers(2);
    TLog log;
    auto run = MakeRun(servers.Specs(), dir.path().string(), 5, 0, log);
    // The callback is stored in the run itself. Capturing the shared pointer would make the run
    // own itself and never be freed, so it gets the plain pointer.
    TMultiCamRun* raw = run.get();
    run->OnLog = [&, raw](const std::string& t) {
        // The stop is requested before the lock is taken, so nothing of the run is called while
        // the log is locked. The frame just reported still counts, which gives 2 frames and 4
        // files.
        if (t.rfind("frame 2 /", 0) == 0) raw->RequestStop();
        std::lock_guard<std::mutex> l(log.Lock);
        log.Lines.push_back(t);
    };
    const TMultiCamResult r = RunMultiCamSequence(run);
    EXPECT_EQ(r.Error, "cancelled");
    EXPECT_EQ(r.Frames, 2);
    EXPECT_EQ(r.Files, 4);

    // A stop while a camera has not answered yet is the user's, not the camera's.
    zorvtest::TRawHttpServer silent([](const zorvtest::TRawRequest&) { return zorvtest::TRawReply{}; });
    TLog log2;
    auto run2 = MakeRun({{"Z", "127.0.0.1", silent.Port(), 0}}, dir.path().string(), 1, 0, log2);
    run2->Clock = std::make_shared<TFastClock>();
    // The very first log line asks for the stop, so it arrives while the silent peer still owes
    // its answer. The error then has no "Z: " in front. This callback replaces the one MakeRun had
    // set, and log2 stays empty.
    run2->OnLog = [raw2 = run2.get()](const std::string&) { raw2->RequestStop(); };
    EXPECT_EQ(RunMultiCamSequence(run2).Error, "cancelled");
}

namespace {

// A camera on a raw HTTP peer that stamps the arrival of every "startexposure" with the
// counter the run uses, so that the spread the cameras saw can be set beside the cards.
struct TStampingCamera {
    std::mutex Lock;
    std::vector<int64_t> Arrivals;
    // Declared last and therefore destroyed first, while the mutex and the list that its handler
    // uses still exist.
    std::unique_ptr<zorvtest::TRawHttpServer> Server;
    explicit TStampingCamera(int Index) {
        // The handler captures this, so a TStampingCamera must stay at its address.
        Server = std::make_unique<zorvtest::TRawHttpServer>([this, Index](const zorvtest::TRawRequest& R) {
            zorvtest::TRawReply reply;
            const std::string& m = R.Request.Member;
            if (m == "startexposure") {
                // The counter is read before the lock is taken, so waiting for the mutex does not
                // make the arrival look later.
                const int64_t t = ReadPerfCounter();
                std::lock_guard<std::mutex> l(Lock);
                Arrivals.push_back(t);
            }
            if (m == "imagearray")
                reply.Bytes =
                    zorvtest::RawHttpReply(200, "application/imagebytes",
                                           zorvtest::MakeImageBytes(6, 4, 1, 8, CameraImage(Index, 6, 4)));
            else if (R.Request.Method == "PUT")
                reply.Bytes = zorvtest::RawAlpacaValue(nullptr);
            else if (m == "name")
                reply.Bytes = zorvtest::RawAlpacaValue("Raw" + std::to_string(Index));
            else if (m == "cameraxsize")
                reply.Bytes = zorvtest::RawAlpacaValue(6);
            else if (m == "cameraysize")
                reply.Bytes = zorvtest::RawAlpacaValue(4);
            else if (m == "maxadu")
                reply.Bytes = zorvtest::RawAlpacaValue(4095);
            else if (m == "imageready" || m == "connected")
                reply.Bytes = zorvtest::RawAlpacaValue(true);
            else {
                // Alpaca reports errors of a device inside a normal 200 reply. Members without a
                // scripted answer come back as not implemented, which the run has to cope with as
                // it would with a simple camera.
                nlohmann::json e = {
                    {"ErrorNumber", 1024}, {"ErrorMessage", "not implemented"}, {"Value", nullptr}};
                reply.Bytes = zorvtest::RawHttpReply(200, "application/json", e.dump());
            }
            return reply;
        });
    }
};

} // namespace

// A request arrives after its start tick and before its acknowledge, so the arrivals of one frame
// cannot lie further apart than first start to last acknowledge. The test checks this against the
// rounded values in the cards.
TEST(MultiCamRun, ArrivalSpreadOfTheStartsStaysWithinTheUpperBound) {
    zorvtest::TempDir dir;
    // Kept by pointer because the vector may move its elements as it grows, while the servers'
    // handlers hold the cameras' addresses.
    std::vector<std::unique_ptr<TStampingCamera>> cams;
    TMultiCamSpecs specs;
    for (int i = 0; i < 3; ++i) {
        cams.push_back(std::make_unique<TStampingCamera>(i));
        specs.push_back({std::string(1, char('A' + i)), "127.0.0.1", cams.back()->Server->Port(), 0});
    }
    TLog log;
    auto run = MakeRun(specs, dir.path().string(), 4, 0.05, log);
    const TMultiCamResult r = RunMultiCamSequence(run);
    ASSERT_TRUE(r.Ok) << r.Error << log.All();
    const double f = double(PerfCounterFrequency());
    for (int k = 0; k < 4; ++k) {
        std::vector<int64_t> a;
        for (auto& c : cams) {
            std::lock_guard<std::mutex> l(c->Lock);
            // One start for each frame and no repeats, so the entry at index k belongs to frame k
            // + 1 on each camera.
            ASSERT_EQ(c->Arrivals.size(), 4u);
            a.push_back(c->Arrivals[size_t(k)]);
        }
        const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
        const double arrivalMs = double(*hi - *lo) * 1000.0 / f;
        // The cards of frame k + 1, as written into camera A's file.
        const std::string head =
            zorvtest::ReadFileBytes(MultiCamFileName(dir.path().string(), "multi", "A", k + 1));
        // Ten characters of keyword and "= " come before the value, which is twenty wide.
        // std::stod skips the blanks in front of the number.
        const double spread = std::stod(head.substr(head.find("MCSPREAD=") + 10, 20));
        const double spreadHi = std::stod(head.substr(head.find("MCSPRDHI=") + 10, 20));
        EXPECT_GE(spread, 0);
        EXPECT_LE(spread, spreadHi);
        // Three decimals in the card: allow their rounding.
        EXPECT_LE(arrivalMs, spreadHi + 0.001) << "frame " << k + 1;
    }
}

TEST(MultiCamRun, ScriptedCounterGivesTheSpreadOfItsTicks) {
    struct TCase {
        // In the third case the first worker starts at 1000 and is acknowledged only at 9000. The
        // bound is then (9000 - 1000) / 1000 = 8 ms although the starts lie 0.2 ms apart, so the
        // last acknowledge need not belong to the last start.
        std::vector<int64_t> Ticks; // start and ack of the first worker to call, then of the second
        std::string Spread, SpreadHi;
    } cases[] = {
        {{5, 5, 5, 5}, "0.000", "0.000"},
        {{1000, 1500, 3000, 4000}, "2.000", "3.000"}, // 1 MHz: starts 2 ms apart, last ack 3 ms after
        {{1000, 9000, 1200, 1300}, "0.200", "8.000"},
    };
    for (const auto& c : cases) {
        zorvtest::TempDir dir;
        TServers servers(1);
        TLog log;
        // Both specifications on one server.
        TMultiCamSpecs specs = servers.Specs();
        specs.push_back({"B", "127.0.0.1", servers[0].Port(), 0});
        auto run = MakeRun(specs, dir.path().string(), 1, 0, log);
        // Each worker's thread gets its own pair of ticks, whatever the order of the calls.
        struct TScript {
            std::mutex Lock;
            std::map<std::thread::id, size_t> Calls;
            size_t Threads = 0;
        };
        // Shared, so that copies of the counter function still use one table of threads and one
        // lock.
        auto script = std::make_shared<TScript>();
        const std::vector<int64_t> ticks = c.Ticks;
        run->Counter = [script, ticks] {
            std::lock_guard<std::mutex> l(script->Lock);
            auto it = script->Calls.find(std::this_thread::get_id());
            // A thread seen for the first time gets the next pair: index 0 for the first, 2 for
            // the second. Its following call then takes the acknowledge tick of the same pair,
            // even if the other worker called in between.
            if (it == script->Calls.end())
                it = script->Calls.emplace(std::this_thread::get_id(), 2 * script->Threads++).first;
            // Calls beyond the script repeat the last tick instead of reading past the end of the
            // vector.
            return ticks[std::min(it->second++, ticks.size() - 1)];
        };
        // At 1 MHz a thousand ticks are one millisecond, so the tick numbers can be read directly
        // as microseconds.
        run->CounterFrequency = 1000000;
        const TMultiCamResult r = RunMultiCamSequence(run);
        ASSERT_TRUE(r.Ok) << r.Error;
        const std::string head = zorvtest::ReadFileBytes(dir.file("multi_B_0001.fits"));
        // The number is set right in twenty columns, so "0.200" has fifteen blanks before it.
        // Searching with the blanks also checks the layout of the card.
        EXPECT_NE(head.find("MCSPREAD= " + std::string(20 - c.Spread.size(), ' ') + c.Spread),
                  std::string::npos)
            << c.Spread;
        EXPECT_NE(head.find("MCSPRDHI= " + std::string(20 - c.SpreadHi.size(), ' ') + c.SpreadHi),
                  std::string::npos)
            << c.SpreadHi;
    }
}

TEST(MultiCamRun, ServerStoppedMidExposureFailsOnlyItsCamera) {
    zorvtest::TempDir dir;
    TServers servers(2);
    TLog log;
    auto run = MakeRun(servers.Specs(), dir.path().string(), 2, 0.5, log);
    // Waits until B has received its start, up to 20 s, and then destroys its server. The
    // connection thus breaks after the start request and within the 0.5 s exposure or soon after
    // it.
    std::thread stopper([&] {
        for (int i = 0; i < 4000 && servers[1].RequestsOf("startexposure").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The slot stays empty from here on, so the checks at the end read only the log and the
        // files and no longer ask servers[1].
        servers.List[1].reset();
    });
    const TMultiCamResult r = RunMultiCamSequence(run);
    // Joined before the first check, because a std::thread destroyed while still joinable ends the
    // whole program.
    stopper.join();
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error.rfind("B: ", 0), 0u) << r.Error;
    EXPECT_TRUE(log.Has("B: frame 1: ")) << log.All();
    // A's exposure was already running and is saved, but the second frame is not begun once a
    // camera has failed.
    EXPECT_EQ(r.Files, 1);
    EXPECT_TRUE(fs::exists(dir.file("multi_A_0001.fits")));
    EXPECT_FALSE(fs::exists(dir.file("multi_B_0001.fits")));
}
