// The PHD2 client against the scripted event server: the requests on the wire, the events and
// responses it reads into its snapshot, samples and log, settling as the sequencer sees it, the
// end of a connection, connect failures and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <sstream>

#include "../core/DecimalCommaLocale.h"
#include "Phd2Fixture.h"
#include "TestSupport.h"

using namespace phd2test;
using zorvtest::TPhd2Double;

namespace {

// Stops before the id, so a test appends the id it expects, as in kGuideLine + "3}". Numbers carry
// three decimals and a point.
const std::string kGuideLine =
    "{\"method\":\"guide\",\"params\":{\"settle\":{\"pixels\":1.500,\"time\":10.000,"
    "\"timeout\":60.000},\"recalibrate\":false},\"id\":";
const std::string kDitherLine =
    "{\"method\":\"dither\",\"params\":{\"amount\":3.000,\"raOnly\":false,\"settle\":{"
    "\"pixels\":1.500,\"time\":10.000,\"timeout\":60.000}},\"id\":";

std::string Ev(const std::string& Name, const std::string& Members = "") {
    return TPhd2Double::EventLine(Name, Members);
}

// 17 significant digits bring a double back exactly, so samples can later be compared with the
// values sent.
std::string GuideStep(double Ra, double Dec) {
    std::ostringstream s;
    s.precision(17);
    s << "\"Frame\":1,\"RADistanceRaw\":" << Ra << ",\"DECDistanceRaw\":" << Dec;
    return Ev("GuideStep", s.str());
}

} // namespace

TEST(Phd2Wire, RequestsByteForByteWithIdsRisingAcrossReconnects) {
    // Under a locale with a decimal comma, a number written by locale rules would come out as
    // 1,500 and break the JSON.
    DecimalCommaLocale loc;
    REQUIRE_DECIMAL_COMMA(loc);
    TPhd2Link link;
    // No periodic poll between the requests, however slowly the machine runs them.
    link.Client->PollIntervalMs = std::numeric_limits<int32_t>::max();
    link.Double.SetEquipment(true);
    // The double never reports the end of settling.
    link.Double.SetSettle(TPhd2Double::smNever);
    link.Connect();
    link.Client->Guide(1.5, 10, 60, false);
    link.Client->Dither(3, 1.5, 10, 60, false);
    // Accounts for two lines, set_connected and then get_connected, which asks for the state that
    // resulted.
    link.Client->SetEquipmentConnected(true);
    link.Client->StopCapture();
    link.Client->Disconnect();
    // The ids go on at 8 after the reconnection instead of starting again at 1, so a response
    // cannot be taken for that of an earlier request.
    link.Connect();
    // Two requests from each connect, one each for guide, dither and stop, and two for the
    // equipment make 9.
    ASSERT_TRUE(link.Double.WaitReceived(9, 60000));
    const std::vector<std::string> want = {"{\"method\":\"get_connected\",\"id\":1}",
                                           "{\"method\":\"get_pixel_scale\",\"id\":2}",
                                           kGuideLine + "3}",
                                           kDitherLine + "4}",
                                           "{\"method\":\"set_connected\",\"params\":[true],\"id\":5}",
                                           "{\"method\":\"get_connected\",\"id\":6}",
                                           "{\"method\":\"stop_capture\",\"id\":7}",
                                           "{\"method\":\"get_connected\",\"id\":8}",
                                           "{\"method\":\"get_pixel_scale\",\"id\":9}"};
    EXPECT_EQ(link.Double.Received(), want);
    EXPECT_EQ(TPhd2Client::FormatNumber(60), "60.000");
    // -0.0625 is exact in binary and lies halfway between -0.062 and -0.063. The tie goes to the
    // even digit.
    EXPECT_EQ(TPhd2Client::FormatNumber(-0.0625), "-0.062");
}

// A parser independent of the client reads the lines. Python gets each object as a list of pairs,
// so the order of the members can be checked, which a plain dictionary comparison would ignore.
TEST(Phd2WireInterop, PythonJsonReadsEveryRequestWithItsMemberOrder) {
    ZORV_REQUIRE_PYTHON("json");
    TPhd2Link link;
    link.Double.SetEquipment(true);
    link.Connect();
    link.Client->Guide(0.1, 0, 600, true);
    // The double refuses a dither while it is not guiding, so guiding must have begun and settled
    // first.
    ASSERT_TRUE(WaitUntil([&] { return link.Status().AppState == "Guiding" && !link.Status().Settling; }));
    link.Client->Dither(12.345678, 20, 300, 5, true);
    link.Client->SetEquipmentConnected(false);
    link.Client->StopCapture();
    // Two requests from the connect, then guide, dither, set_connected with its get_connected, and
    // stop_capture.
    ASSERT_TRUE(link.Double.WaitReceived(7));
    zorvtest::TempDir tmp;
    std::string all;
    for (const auto& l : link.Double.Received())
        all += l + "\n";
    zorvtest::WriteFileBytes(tmp.file("lines.txt"), all);
    // The script expects 12.345678 to arrive as 12.346, rounded to three decimals, and the ids to
    // rise without a repeat. A failed assertion ends Python with a non-zero exit code.
    const auto r = zorvtest::RunPython(R"(
import json, sys
ids = []
for line in open(sys.argv[1], encoding='utf-8', errors='strict'):
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    keys = [k for k, _ in pairs]
    d = dict(pairs)
    assert keys in (['method', 'id'], ['method', 'params', 'id']), keys
    assert isinstance(d['id'], int)
    ids.append(d['id'])
    p = d.get('params')
    if d['method'] == 'guide':
        assert [k for k, _ in p] == ['settle', 'recalibrate'] and dict(p)['recalibrate'] is True
        s = dict(p)['settle']
        assert [k for k, _ in s] == ['pixels', 'time', 'timeout'] and dict(s) == {'pixels': 0.1, 'time': 0.0, 'timeout': 600.0}
    if d['method'] == 'dither':
        assert [k for k, _ in p] == ['amount', 'raOnly', 'settle'] and dict(p)['amount'] == 12.346
        assert dict(p)['raOnly'] is True
    if d['method'] == 'set_connected':
        assert p == [False]
assert ids == sorted(ids) and len(set(ids)) == len(ids), ids
print(len(ids))
)",
                                       {tmp.file("lines.txt")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// Streams of PHD2 lines, sent in the chunks given, and what the client makes of them.
struct TStreamCase {
    const char* Name;
    // Each chunk is sent on its own, so lines can be split or joined without regard to where they
    // end.
    std::vector<std::string> Chunks;
    std::string AppState;
    // Counts star-lost events and not runs of them: four events in two runs give 4 here but two
    // log lines.
    int32_t StarLost;
    size_t Samples;
    std::vector<std::string> Log; // beyond the greeting; a trailing '*' matches a prefix
};

TEST(Phd2Client, StreamsBecomeStatusSamplesAndLog) {
    const std::string step = GuideStep(0.5, -0.25);
    // Twice the client's limit of 1048576 bytes for one line.
    const std::string big(2 * 1048576, 'x');
    // "Stopped" is the state right after connecting, so it means that a stream changed nothing. A
    // guide step whose offsets are not numbers still sets "Guiding" and counts as a sample. An
    // error response to an unknown id is logged with an empty method name, and one whose error is
    // not an object gets the plain text "error". After a malformed or overlong line the next one
    // must still be read. Each control character becomes one blank, so nothing from the peer can
    // steer a terminal that shows the log.
    const std::vector<TStreamCase> cases = {
        {"two events in one segment",
         {Ev("LoopingExposures") + Ev("StarLost", "\"Status\":\"no star\"")},
         "LostLock",
         1,
         0,
         {"PHD2: star lost: no star"}},
        {"one event split in three",
         {step.substr(0, 7), step.substr(7, 30), step.substr(37)},
         "Guiding",
         0,
         1,
         {}},
        {"blank and carriage-return lines", {"\r\n", "   \t \r\n", "\r"}, "Stopped", 0, 0, {}},
        {"a run of star-lost events logs once per run",
         {Ev("StarLost", "\"Status\":\"a\"") + Ev("StarLost", "\"Status\":\"b\"") +
              Ev("StarLost", "\"Status\":\"c\""),
          step, Ev("StarLost", "\"Status\":\"d\"")},
         "LostLock",
         4,
         1,
         {"PHD2: star lost: a", "PHD2: star lost: d"}},
        {"states", {Ev("Paused")}, "Paused", 0, 0, {}},
        {"resumed", {Ev("Paused") + Ev("Resumed")}, "Guiding", 0, 0, {}},
        {"app state", {Ev("AppState", "\"State\":\"Selected\"")}, "Selected", 0, 0, {}},
        {"looping stopped", {Ev("LoopingExposures") + Ev("LoopingExposuresStopped")}, "Stopped", 0, 0, {}},
        {"calibration",
         {Ev("StartCalibration") + Ev("CalibrationComplete") +
          Ev("CalibrationFailed", "\"Reason\":\"no motion\"")},
         "Calibrating",
         0,
         0,
         {"PHD2: calibration", "PHD2: calibration done", "PHD2: calibration failed: no motion"}},
        {"unknown events and members of the wrong kind",
         {Ev("ConfigurationChange") + Ev("AppState", "\"State\":5") +
          Ev("GuideStep", "\"RADistanceRaw\":\"x\",\"DECDistanceRaw\":null")},
         "Guiding",
         0,
         1,
         {}},
        {"responses to ids never sent",
         {"{\"jsonrpc\":\"2.0\",\"error\":{\"code\":1,\"message\":\"boom\"},\"id\":777}\r\n"
          "{\"error\":\"flat\",\"id\":\"778\"}\r\n{\"result\":true,\"id\":779}\r\n"},
         "Stopped",
         0,
         0,
         {"PHD2: : boom", "PHD2: : error"}},
        {"non-objects and objects without event or id",
         {"[1,2]\r\n42\r\n\"text\"\r\n{\"jsonrpc\":\"2.0\"}\r\n"},
         "Stopped",
         0,
         0,
         {}},
        {"malformed json and invalid utf-8",
         {"{\"Event\":\r\n", "{\"Event\":\"Alert\",\"Type\":\"x\",\"Msg\":\"\xC3\x28\"}\r\n", step},
         "Guiding",
         0,
         1,
         {"PHD2: message error: *", "PHD2: message error: *"}},
        {"control characters in the peer's texts are blanked",
         {Ev("Alert", "\"Type\":\"warn\\u0000\",\"Msg\":\"a\\u001b[2Jb\\u0007\"") +
          Ev("CalibrationFailed", "\"Reason\":\"no\\u0000motion\\u001b\"") +
          Ev("StarLost", "\"Status\":\"\\u001b[31mlow SNR\"")},
         "LostLock",
         1,
         0,
         {"PHD2: warn : a [2Jb ", "PHD2: calibration failed: no motion ", "PHD2: star lost:  [31mlow SNR"}},
        {"a 2 MiB line is skipped and the next line counts",
         {"{\"Event\":\"" + big + "\"}\r\n", step},
         "Guiding",
         0,
         1,
         {"PHD2: message error: line longer than 1048576 bytes – skipped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPhd2Link link;
        link.Connect();
        // Connecting has already logged its own lines. Clearing them lets the expected list start
        // with the stream.
        link.Log.Lines.clear();
        for (const auto& chunk : c.Chunks) {
            link.Double.Send(chunk);
            // The pause makes it likely that the reader gets each chunk by itself instead of
            // several joined together.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The stream is handled in order, so once the sync line is in the log everything sent
        // before it has been processed.
        link.Sync();
        link.Log.Lines.pop_back(); // the sync line
        const TPhd2Status s = link.Status();
        EXPECT_EQ(s.AppState, c.AppState);
        EXPECT_EQ(s.StarLostCount, c.StarLost);
        TPhd2Samples samples;
        link.Client->GetSamples(samples, 1000);
        EXPECT_EQ(samples.size(), c.Samples);
        EXPECT_TRUE(s.Connected);
        // Must stop the test on a mismatch, because the loop below uses the same index in both
        // lists.
        ASSERT_EQ(link.Log.Lines.size(), c.Log.size()) << ::testing::PrintToString(link.Log.Lines);
        for (size_t i = 0; i < c.Log.size(); ++i) {
            const std::string& w = c.Log[i];
            // Drops the '*' and compares only the start, since the rest of such a message is the
            // parser's own wording.
            if (!w.empty() && w.back() == '*')
                EXPECT_EQ(link.Log.Lines[i].rfind(w.substr(0, w.size() - 1), 0), 0u) << link.Log.Lines[i];
            else
                EXPECT_EQ(link.Log.Lines[i], w);
            // A character takes at most four bytes in UTF-8, so 200 of them need up to 800. With
            // 21 for the text in front the bound is 821 bytes.
            EXPECT_LE(link.Log.Lines[i].size(), 6 + 15 + 200 * 4u); // cut to 200 characters
        }
    }
}

TEST(Phd2RmsInterop, RmsIsTheStandardDeviationOfTheNewestFifty) {
    ZORV_REQUIRE_PYTHON("numpy");
    TPhd2Link link;
    link.Connect();
    // The fixed seed repeats the same offsets on each run.
    std::mt19937 rng(7);
    std::normal_distribution<double> nd(0, 0.4);
    std::vector<std::pair<double, double>> sent;
    // Sends all steps as one chunk and waits until they are handled. The running total serves as
    // sync text, so each call waits for a marker of its own.
    auto send = [&](int Count) {
        std::string chunk;
        for (int i = 0; i < Count; ++i) {
            // Offsets far from zero: a root mean square about zero would be about 5 and 3.
            sent.emplace_back(5 + nd(rng), -3 + 0.5 * nd(rng));
            chunk += GuideStep(sent.back().first, sent.back().second);
        }
        link.Double.Send(chunk);
        link.Sync(std::to_string(sent.size()));
    };
    send(4);
    // Four samples are too few and give NaN instead of a misleading figure. The fifth, sent below,
    // brings the first value.
    EXPECT_TRUE(std::isnan(link.Status().RmsRa));
    EXPECT_TRUE(std::isnan(link.Status().RmsDec));
    send(1);
    EXPECT_FALSE(std::isnan(link.Status().RmsRa));
    // Makes 60 samples in all, so the newest fifty are those from index 10 on and the first ten
    // must no longer count.
    send(55);
    const TPhd2Status s = link.Status();
    zorvtest::TempDir tmp;
    std::ostringstream csv;
    csv.precision(17);
    for (size_t i = sent.size() - 50; i < sent.size(); ++i)
        csv << sent[i].first << "," << sent[i].second << "\n";
    zorvtest::WriteFileBytes(tmp.file("s.csv"), csv.str());
    // With ddof=0 numpy divides by the number of samples, 50, and not by 49. The two differ by
    // about one percent, far more than the tolerance of one millionth.
    const auto r =
        zorvtest::RunPython("import numpy, sys\n"
                            "a = numpy.loadtxt(sys.argv[1], delimiter=',')\n"
                            "print('%.17g %.17g' % (numpy.std(a[:,0], ddof=0), numpy.std(a[:,1], ddof=0)))\n",
                            {tmp.file("s.csv")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    double ra = 0, dec = 0;
    std::istringstream(r.output) >> ra >> dec;
    EXPECT_NEAR(s.RmsRa, ra, ra * 1e-6);
    EXPECT_NEAR(s.RmsDec, dec, dec * 1e-6);
    EXPECT_LT(s.RmsRa, 1.0);
    // Brings the total to 601, one more than the client keeps.
    send(541);
    TPhd2Samples all, newest;
    link.Client->GetSamples(all, 10000);
    // A smaller limit returns the newest samples, still with the oldest of them first, so the last
    // entry is the last step sent.
    link.Client->GetSamples(newest, 120);
    ASSERT_EQ(all.size(), 600u);
    EXPECT_DOUBLE_EQ(all.front().Ra, sent[1].first); // the first of 601 was dropped
    ASSERT_EQ(newest.size(), 120u);
    EXPECT_DOUBLE_EQ(newest.back().Dec, sent.back().second);
}

// Settling as the sequencer reads it from the snapshot after asking to start guiding.
TEST(Phd2Client, SettlingEndsRightOnEveryPath) {
    // Settling, Ok and Error are what the snapshot must show in the end. Script prepares the
    // double before the connection, and After acts once the guide request has arrived.
    struct TCase {
        const char* Name;
        std::function<void(TPhd2Link&)> Script; // before the guide request
        std::function<void(TPhd2Link&)> After;  // after it
        bool Settling, Ok;
        std::string Error;
    };
    // A failure reported by the double, an error response and a lost connection each leave their
    // text in Error. A stop asked for by the client ends settling without success but also without
    // an error text, and a double that never settles leaves the flag up.
    const std::vector<TCase> cases = {
        {"settled", nullptr, nullptr, false, true, ""},
        {"not settled at the limit", [](TPhd2Link& l) { l.Double.SetSettle(TPhd2Double::smFail); }, nullptr,
         false, false, "timed-out waiting for guider to settle"},
        {"never settles", [](TPhd2Link& l) { l.Double.SetSettle(TPhd2Double::smNever); }, nullptr, true,
         false, ""},
        {"error response", [](TPhd2Link& l) { l.Double.SetMethodError("guide", 1, "no star selected"); },
         nullptr, false, false, "no star selected"},
        {"no equipment", [](TPhd2Link& l) { l.Double.SetEquipment(false); }, nullptr, false, false,
         "cannot guide while equipment is not connected"},
        {"connection dropped", [](TPhd2Link& l) { l.Double.SetSettle(TPhd2Double::smNever); },
         [](TPhd2Link& l) { l.Double.CloseFin(); }, false, false, "PHD2 closed the connection"},
        {"stopped", [](TPhd2Link& l) { l.Double.SetSettle(TPhd2Double::smNever); },
         [](TPhd2Link& l) { l.Client->StopCapture(); }, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPhd2Link link;
        link.Double.SetEquipment(true);
        if (c.Script) c.Script(link);
        link.Connect();
        link.Client->Guide(1.5, 10, 60, false);
        // A double that answers at once may end the settling before this look.
        if (c.Settling || c.After) {
            // The flag must be up as soon as Guide returns. If it waited for the double's answer,
            // a sequencer looking right away would take the old state for a finished settling.
            EXPECT_TRUE(link.Status().Settling);
        }
        // The request must have reached the double first, or the close or the stop in After could
        // overtake it.
        ASSERT_TRUE(link.Double.WaitFor("\"guide\""));
        if (c.After) c.After(link);
        if (c.Settling) {
            ASSERT_TRUE(WaitUntil([&] { return link.Status().AppState == "Guiding"; }));
            // Gives guide steps time to arrive, so the check for an empty sample list below has
            // something to prove.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return !link.Status().Settling; }));
        }
        const TPhd2Status s = link.Status();
        EXPECT_EQ(s.Settling, c.Settling);
        EXPECT_EQ(s.SettleOk, c.Ok);
        EXPECT_EQ(s.SettleError, c.Error);
        if (c.Settling) {
            // Guide steps during settling move the state but add no sample.
            TPhd2Samples samples;
            link.Client->GetSamples(samples, 100);
            EXPECT_TRUE(samples.empty());
            EXPECT_TRUE(std::isnan(s.RmsRa));
        }
    }
}

TEST(Phd2Client, DitherErrorEndsSettlingAndOtherErrorsAreOnlyLogged) {
    TPhd2Link link;
    link.Double.SetEquipment(true);
    // Makes the client's own get_connected fail, which has nothing to do with settling and so must
    // end up in the log only.
    link.Double.SetMethodError("get_connected", 1, "busy");
    link.Connect();
    ASSERT_TRUE(link.Log.Until("PHD2: get_connected: busy"));
    // Does not throw: the request is written, and the refusal comes back later as a response,
    // because the double is not guiding.
    link.Client->Dither(3, 1.5, 10, 60, false);
    ASSERT_TRUE(link.Log.Until("PHD2: dither: cannot dither if not guiding"));
    const TPhd2Status s = link.Status();
    EXPECT_FALSE(s.Settling);
    EXPECT_FALSE(s.SettleOk);
    EXPECT_EQ(s.SettleError, "cannot dither if not guiding");
    EXPECT_TRUE(s.Connected);
}

TEST(Phd2Client, EquipmentAndPixelScaleFollowThePoll) {
    TPhd2Link link;
    // A short interval, so that the test need not wait long for the next poll.
    link.Client->PollIntervalMs = 100;
    link.Connect();
    EXPECT_FALSE(link.Status().EquipmentConnected);
    EXPECT_EQ(link.Status().PixelScale, 0); // null until known
    // The scale changes only after the connection is up, so a later request has to bring it.
    link.Double.SetPixelScale(1.25);
    link.Client->SetEquipmentConnected(true);
    ASSERT_TRUE(
        WaitUntil([&] { return link.Status().EquipmentConnected && link.Status().PixelScale == 1.25; }));
    EXPECT_EQ(link.Status().Version, "2.6.13dev1");
}

TEST(Phd2Client, EndOfTheConnection) {
    // FIN is an orderly close and RST a reset. Both must leave the same state and differ only in
    // the text.
    for (bool rst : {false, true}) {
        SCOPED_TRACE(rst ? "RST" : "FIN");
        TPhd2Link link;
        link.Double.SetEquipment(true);
        link.Double.SetSettle(TPhd2Double::smNever);
        link.Connect();
        link.Client->Guide(1.5, 10, 60, false);
        ASSERT_TRUE(WaitUntil([&] { return link.Status().AppState == "Guiding"; }));
        rst ? link.Double.CloseRst() : link.Double.CloseFin();
        // 104 is ECONNRESET on Linux.
        const std::string end = rst ? "connection error 104" : "PHD2 closed the connection";
        ASSERT_TRUE(link.Log.Until("PHD2: " + end));
        const TPhd2Status s = link.Status();
        EXPECT_FALSE(s.Connected);
        EXPECT_FALSE(s.Settling);
        EXPECT_FALSE(s.SettleOk);
        EXPECT_EQ(s.SettleError, end);
        // Empty rather than "Stopped", since without a connection the state of PHD2 is not known.
        EXPECT_EQ(s.AppState, "");
        // Leaves time for a reconnection, which would raise the number of accepted connections
        // above 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(link.Double.Accepts(), 1); // no reconnection
        EXPECT_THROW(link.Client->Request("get_connected"), EPhd2Error);
    }
}

TEST(Phd2Client, RequestsWhileDisconnectedSendNothing) {
    TPhd2Link link;
    try {
        link.Client->Dither(3, 1.5, 10, 60, false);
        FAIL();
    } catch (const EPhd2Error& e) {
        EXPECT_STREQ(e.what(), "PHD2 is not connected");
    }
    // The error is thrown to the caller and also kept in the snapshot, so code that only watches
    // the settling learns of it too.
    EXPECT_EQ(link.Status().SettleError, "PHD2 is not connected");
    link.Client->Disconnect(); // harmless
    EXPECT_TRUE(link.Double.Received().empty());
}

TEST(Phd2Client, NonFiniteNumbersAreRefusedBeforeAnythingIsWritten) {
    TPhd2Link link;
    link.Double.SetEquipment(true);
    link.Connect();
    EXPECT_THROW(link.Client->Guide(std::nan(""), 10, 60, false), EPhd2Error);
    // A refused request must not leave the flag up, as no event would ever come to take it down.
    EXPECT_FALSE(link.Status().Settling);
    EXPECT_FALSE(link.Status().SettleError.empty());
    // The quotient is 5e299, which is still finite, so this expects numbers far out of range to be
    // refused as well as NaN.
    EXPECT_THROW(link.Client->Dither(0.5 / 1e-300, 1.5, 10, 60, false), EPhd2Error);
    link.Client->StopCapture();
    ASSERT_TRUE(link.Double.WaitFor("stop_capture"));
    // get_connected and get_pixel_scale from the connect, then stop_capture. Neither refused call
    // may have written even part of a line.
    EXPECT_EQ(link.Double.Received().size(), 3u); // the poll and the stop only
}

TEST(Phd2Client, ConnectFailures) {
    uint16_t closedPort;
    {
        // The double lives only inside these braces. Afterwards nothing listens on its port, and a
        // connect there is refused.
        TPhd2Double gone;
        closedPort = gone.Port();
    }
    TPhd2Client c;
    try {
        c.Connect("127.0.0.1", closedPort, 3000);
        FAIL();
    } catch (const EPhd2Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PHD2 127.0.0.1:" + std::to_string(closedPort) +
                      " not available (is it running with the server enabled?) – Connection refused");
    }
    EXPECT_FALSE(c.Status().Connected);
    zorvtest::TFullBacklog full;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(c.Connect("127.0.0.1", full.Port(), 300), EPhd2Error);
    // The limit given is 300 ms. Five seconds leave room for a slow machine and still catch a
    // connect that ignores its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // "localhost" reaches the double on 127.0.0.1 even when ::1 comes first.
    TPhd2Double d;
    // The same client is used again, so the two failures before must not have left it unable to
    // connect.
    c.Connect("localhost", d.Port(), 3000);
    EXPECT_TRUE(c.Status().Connected);
}

TEST(Phd2Client, PendingRequestsAreCapped) {
    TPhd2Link link;
    // Unanswered requests stay pending, which is what lets the list grow up to its cap.
    link.Double.DropResponses("get_pixel_scale");
    link.Connect(); // ids 1, 2
    for (int i = 0; i < 300; ++i)
        link.Client->Request("get_pixel_scale"); // ids 3..302; 3..46 fall out
    ASSERT_TRUE(link.Double.WaitReceived(302));
    // With ids up to 46 dropped, 47 to 302 remain, which is 256 requests. Id 302 still finds its
    // method name, while id 3 has lost it and is logged with an empty one.
    link.Double.Send(
        "{\"error\":{\"message\":\"old\"},\"id\":3}\r\n{\"error\":{\"message\":\"new\"},\"id\":302}\r\n");
    ASSERT_TRUE(link.Log.Until("PHD2: get_pixel_scale: new"));
    // No wait is needed here: the old response came first in the same chunk, so it was handled
    // before the new one.
    EXPECT_TRUE(link.Log.Has("PHD2: : old"));
}

TEST(Phd2Client, SnapshotLogAndSamplesAnswerWhileALineIsHandled) {
    // Declared before the link, so that its reader has ended before they go.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    // Lets only the first line block. A second pass through the hook would set the promise again,
    // which throws.
    std::atomic<bool> armed{true};
    TPhd2Link link;
    link.Connect();
    // Set only after connecting, so that none of the connection's first lines uses up the single
    // block.
    link.Client->LineParsedHook = [&] {
        if (!armed.exchange(false)) return;
        entered.set_value();
        releaseFuture.wait();
    };
    link.Double.Send(GuideStep(1, 1));
    // From here on the reader is known to stand inside the hook, in the middle of handling a line.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Runs in a thread of its own, so calls that hang show up as a timeout below instead of
    // stopping the whole test.
    auto probe = std::async(std::launch::async, [&] {
        TPhd2Status s;
        TPhd2Samples samples;
        std::vector<std::string> log;
        link.Client->GetStatus(s);
        link.Client->GetSamples(samples, 10);
        link.Client->TakeLog(log);
        return s.Connected;
    });
    // Checks without leaving the test, because the release below must follow in any case. Without
    // it the reader would wait for ever, and so would the probe if it depends on the reader.
    EXPECT_EQ(probe.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    release.set_value();
    EXPECT_TRUE(probe.get());
}

TEST(Phd2Client, BlockedWritesFailCleanlyAndTheReaderGoesOn) {
    TPhd2Link link;
    // No periodic poll between the requests, however slowly the machine runs them.
    link.Client->PollIntervalMs = std::numeric_limits<int32_t>::max();
    link.Double.SetEquipment(true);
    link.Double.SetSettle(TPhd2Double::smNever);
    link.Connect();
    link.Client->Guide(1.5, 10, 60, false);
    ASSERT_TRUE(link.Double.WaitFor("\"guide\""));
    // Once the double stops reading, the buffers of the connection fill up and the client's writes
    // come to a halt.
    link.Double.SetReading(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Fill the peer's buffers until a request cannot be written within 3 s.
    const std::string pad(4000, ' ');
    bool failed = false;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000 && !failed; ++i) {
        try {
            link.Client->Request("get_connected", "{\"pad\":\"" + pad + "\"}");
        } catch (const EPhd2Error& e) {
            EXPECT_STREQ(e.what(), "PHD2: write failed");
            failed = true;
        }
    }
    ASSERT_TRUE(failed);
    // Leaves ample time for filling the buffers and for the write limit, but not for a write that
    // blocks without end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    // The reader's own poll now fails too; it is logged and reading goes on.
    link.Client->PollIntervalMs = 50;
    ASSERT_TRUE(WaitUntil(
        [&] {
            link.Log.Take();
            for (const auto& l : link.Log.Lines)
                if (l.find("poll failed") != std::string::npos) return true;
            return false;
        },
        20000));
    // Makes polls rare again, so that they hardly get in the way of the steps that follow.
    link.Client->PollIntervalMs = 5000;
    link.Double.SetReading(true);
    // The settling begun by Guide above is still open, since the double never ends it by itself.
    // This event can only take effect if the reader survived the failed writes.
    link.Double.SendEvent("SettleDone", "\"Status\":0");
    ASSERT_TRUE(WaitUntil([&] { return !link.Status().Settling; }, 20000));
    EXPECT_TRUE(link.Status().SettleOk);
    // A write that ran out of time must not count as the end of the connection.
    EXPECT_TRUE(link.Status().Connected);
    // The torn line is lost, the next request arrives whole.
    link.Client->StopCapture();
    ASSERT_TRUE(link.Double.WaitFor("stop_capture", 20000));
    bool whole = false;
    // The line must begin with the method. If the request were simply added to the torn one, the
    // text would stand in the middle of a line and this would not match.
    for (const auto& l : link.Double.Received())
        if (l.rfind("{\"method\":\"stop_capture\",\"id\":", 0) == 0) whole = true;
    EXPECT_TRUE(whole);
}

TEST(Phd2Client, SettleDoneStatusIsSuccessWhenItsNumberIsZero) {
    // The value is compared as a number, so 0.0 and -0.0 are success too. The string "0" and null
    // are not numbers and count as failure, although both end the settling.
    const struct {
        const char* Status;
        bool Ok;
    } cases[] = {{"0", true},    {"0.0", true},    {"-0.0", true}, {"1", false},
                 {"1.0", false}, {"\"0\"", false}, {"null", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        TPhd2Link link;
        link.Double.SetEquipment(true);
        // With a double that never settles by itself, only the event sent below can end the
        // settling.
        link.Double.SetSettle(TPhd2Double::smNever);
        link.Connect();
        link.Client->Guide(1.5, 10, 60, false);
        // Wait for the request first: an event sent before it would belong to no settling.
        ASSERT_TRUE(link.Double.WaitFor("\"guide\""));
        link.Double.SendEvent("SettleDone", std::string("\"Status\":") + c.Status);
        ASSERT_TRUE(WaitUntil([&] { return !link.Status().Settling; }));
        EXPECT_EQ(link.Status().SettleOk, c.Ok);
    }
}
