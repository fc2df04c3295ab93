/*
 * Turns command-line words into a request record and log lines, and checks both without starting
 * the program. Each run registers the options on an empty record, walks the parameter list and
 * leaves the record and the collected log to be read. The cases cover values given as the next
 * word or after "=", values missing at the end of the line, and words that are refused with a
 * message.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/uShellOptions.h"

namespace {

struct TRun {
    TCommandRequests R;
    std::vector<std::string> Log;
    explicit TRun(const std::vector<std::string>& Params) {
        TCommandLine line;
        RegisterShellOptions(line, R, [this](const std::string& T) { Log.push_back(T); });
        line.Walk(Params);
    }
};

} // namespace

TEST(ShellOptions, CenterCoordinates) {
    // The minus of "-5:23" belongs to the whole value: -(5 + 23/60) = -5.383, not -5 + 0.383.
    // Though it starts with a dash, the word is still taken as the second value and not as an
    // option.
    TRun ok({"-center", "5:35:17", "-5:23"});
    EXPECT_TRUE(ok.R.Center);
    EXPECT_NEAR(ok.R.CenterRA, 5 + 35 / 60.0 + 17 / 3600.0, 1e-9);
    EXPECT_NEAR(ok.R.CenterDec, -(5 + 23 / 60.0), 1e-9);
    TRun bad({"-center", "25", "0", "-solve"});
    EXPECT_FALSE(bad.R.Center);
    ASSERT_EQ(bad.Log.size(), 1u);
    EXPECT_EQ(bad.Log[0], "Invalid -center coordinates: 25 0");
    EXPECT_TRUE(bad.R.Solve); // both values consumed, the walk goes on
}

TEST(ShellOptions, CaptureDirAndPaths) {
    const std::string cwd = std::filesystem::current_path().string();
    struct TCase {
        std::vector<std::string> Params;
        std::string Want;
    } cases[] = {
        {{"-capturedir="}, ""},
        {{"-capturedir"}, ""}, // the last parameter: no value, ignored
        {{"-capturedir", "/tmp/a/../b/"}, "/tmp/b"},
        {{"-capturedir=/tmp//c/."}, "/tmp/c"},
        {{"-capturedir", "rel"}, cwd + "/rel"},
    };
    // Paths are made absolute and tidied, so "/tmp/a/../b/" loses its ".." and its last slash. An
    // accepted folder is logged once, an empty one leaves no line.
    for (const auto& c : cases) {
        TRun r(c.Params);
        EXPECT_EQ(r.R.CaptureFolder, c.Want) << c.Params.back();
        EXPECT_EQ(r.Log.size(), c.Want.empty() ? 0u : 1u);
    }
    TRun t({"-inditrace", "/tmp/x/../indi.log"});
    EXPECT_EQ(t.R.IndiTrace, "/tmp/indi.log");
    EXPECT_EQ(t.Log.at(0), "INDI protocol log: /tmp/indi.log");
}

TEST(ShellOptions, RequestsRefusalsAndUnknown) {
    TRun r({"-simbits", "8", "-live", "-bogus", "-sequence=/s/a.seq", "-stack", "-goto", "M 42", "-refine",
            "-simnodso", "-profile", "P", "-simsky"});
    EXPECT_TRUE(r.R.Live);
    EXPECT_TRUE(r.R.Stack);
    EXPECT_EQ(r.R.SequenceFile, "/s/a.seq");
    EXPECT_EQ(r.R.GotoName, "M 42");
    EXPECT_TRUE(r.R.Refine);
    EXPECT_EQ(r.R.Profile, "P");
    // "-bogus" adds no line of its own; the three lines all come from the "-sim" words.
    ASSERT_EQ(r.Log.size(), 3u);
    EXPECT_EQ(r.Log[0].rfind("Parameter -simbits ignored: the sky simulator is ZorvRidAro", 0), 0u);
    EXPECT_EQ(r.Log[1].rfind("Parameter -simnodso ignored", 0), 0u);
    EXPECT_EQ(r.Log[2].rfind("Parameter -simsky ignored", 0), 0u); // last, without its value
}

TEST(ShellOptions, DeviceSpecifications) {
    TCommandRequests r;
    r.MakeDevice = [](int32_t Kind, const std::string& Spec) -> std::unique_ptr<TAstroDevice> {
        (void)Kind;
        return Spec == "bad" ? nullptr : std::unique_ptr<TAstroDevice>();
    };
    std::vector<std::string> log;
    TCommandLine line;
    RegisterShellOptions(line, r, [&](const std::string& T) { log.push_back(T); });
    line.Walk({"-wheel", "bad", "-focuser"});
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Unknown parameter -wheel: bad");
    EXPECT_FALSE(r.Given[1]);
    EXPECT_FALSE(r.Given[2]); // the last parameter, without its value
}
