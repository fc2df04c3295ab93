// The simulator's server against outside peers: curl for exact bodies and raw requests, numpy
// reading an ImageBytes body that curl fetched.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "RidAroTestSupport.h"
#include "TestSupport.h"

using namespace ridtest;

namespace {

// Starts a simulator server for each test and queries it from separate programs, so that its
// replies are judged by something other than the project's own client code. The fixture's Curl
// appends the status and content type to the body, which lets a test compare a whole reply as one
// string. The test of exact bodies depends on the order of its requests, because the server
// numbers them. The numpy test restarts the server with its own frame size and checks the file
// that curl saved.
constexpr const char* kCurl = "/usr/bin/curl";

struct TCurlInterop : ::testing::Test {
    TServerRig Rig;
    uint16_t Port = 0;
    void SetUp() override {
        ZORV_REQUIRE_PROGRAM(kCurl);
        ASSERT_TRUE(Rig.Start()) << Rig.Server->LastError;
        Port = Rig.Port();
    }
    std::string Url(const std::string& Path) const {
        return fmt::format("http://127.0.0.1:{}{}", Port, Path);
    }
    // curl's body, then a line with the status and the content type.
    std::string Curl(std::vector<std::string> Args) {
        // The output is compared as a whole, so -s keeps the progress display out of it.
        // --max-time ends a request that hangs.
        std::vector<std::string> argv = {kCurl, "-s", "--max-time",
                                         "60",  "-w", "\n%{http_code} %{content_type}"};
        argv.insert(argv.end(), Args.begin(), Args.end());
        const auto r = zorvtest::RunProgram(argv);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }
};

} // namespace

TEST_F(TCurlInterop, ExactBodies) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The order matters: the first four replies carry the transaction numbers 1 to 4, and the
    // status at the end reports 8 requests, counting itself and the refused ones. It says
    // "Connected":true because the second case connected the wheel. Position 5 is one past the
    // last of five slots and is refused with an error number inside a reply of HTTP 200.
    const std::vector<Case> cases = {
        {{Url("/management/apiversions?ClientTransactionID=7")},
         "{\"Value\":[1],\"ClientTransactionID\":7,\"ServerTransactionID\":1,\"ErrorNumber\":0,"
         "\"ErrorMessage\":\"\"}"
         "\n200 application/json"},
        {{"-X", "PUT", "-d", "Connected=true&ClientTransactionID=8", Url("/api/v1/filterwheel/0/connected")},
         "{\"ClientTransactionID\":8,\"ServerTransactionID\":2,\"ErrorNumber\":0,\"ErrorMessage\":\"\"}"
         "\n200 application/json"},
        {{Url("/api/v1/FilterWheel/0/FocusOffsets?ClientTransactionID=9")},
         "{\"Value\":[0,30,15,-20,60],\"ClientTransactionID\":9,\"ServerTransactionID\":3,\"ErrorNumber\":0,"
         "\"ErrorMessage\":\"\"}\n200 application/json"},
        {{"-X", "PUT", "--data-urlencode", "Position=5", Url("/api/v1/filterwheel/0/position")},
         "{\"ClientTransactionID\":0,\"ServerTransactionID\":4,\"ErrorNumber\":1025,"
         "\"ErrorMessage\":\"invalid filter position\"}\n200 application/json"},
        {{Url("/api/v1/camera/1/name")}, "unknown device camera/1\n404 text/plain"},
        {{"--path-as-is", Url("/api/v1/camera/0/name/")},
         "unknown request /api/v1/camera/0/name/\n404 text/plain"},
        {{Url("/zorvridaro/quit")}, "{\"Value\":false}\n405 application/json"},
        {{"-X", "DELETE", Url("/zorvridaro/status")},
         fmt::format("{{\"Server\":\"ZorvRidAro\",\"Port\":{},\"Requests\":8,\"Connected\":true}}\n200 "
                     "application/json",
                     Port)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Curl(c.args), c.out) << c.args.back();
    // The GET on quit in the list was answered with 405 and must not have set the flag; the PUT
    // below does.
    EXPECT_FALSE(Rig.Server->QuitRequested.load());
    EXPECT_EQ(Curl({"-X", "PUT", Url("/zorvridaro/quit")}), "{\"Value\":true}\n200 application/json");
    EXPECT_TRUE(Rig.Server->QuitRequested.load());
}

TEST_F(TCurlInterop, HeadersOfAReply) {
    const auto r =
        zorvtest::RunProgram({kCurl, "-s", "-i", "--max-time", "60", Url("/api/v1/camera/0/name")});
    EXPECT_NE(r.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Connection: close\r\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Content-Length: "), std::string::npos) << r.output;
}

// numpy reads the ImageBytes body as eleven little-endian int32 and column-major uint16 samples
// and finds the test frame.
TEST_F(TCurlInterop, NumpyReadsImageBytesFetchedByCurl) {
    ZORV_REQUIRE_PYTHON("numpy");
    // The frame size is set while the server is stopped, and the port is read again because the
    // new start may get another one. Unequal sides make exchanged axes show up.
    Rig.Server->Stop();
    Rig.Control->Width = 123;
    Rig.Control->Height = 45;
    ASSERT_TRUE(Rig.Start());
    Port = Rig.Port();
    HttpPut(Port, "/api/v1/camera/0/connected", "Connected=true");
    HttpPut(Port, "/api/v1/camera/0/startexposure", "Duration=0&Light=true");
    zorvtest::TempDir dir;
    const std::string file = dir.file("image.bin");
    // -o sends the body to the file, so only the trailer with status and type is left in the
    // output.
    EXPECT_EQ(Curl({"-H", "Accept: application/imagebytes", "-o", file,
                    Url("/api/v1/camera/0/imagearray?ClientTransactionID=77")}),
              "\n200 application/imagebytes");
    // Element 3 of the header, the server's transaction number, is left out of the comparison. The
    // samples take 2 * 123 * 45 = 11070 bytes and are read as 123 columns of 45, then transposed
    // into rows.
    const auto py = zorvtest::RunPython(R"(
import sys
import numpy as np
data = open(sys.argv[1], "rb").read()
head = np.frombuffer(data[:44], dtype="<i4")
assert list(head[[0, 1, 2, 4, 5, 6, 7, 8, 9, 10]]) == [1, 0, 77, 44, 2, 8, 2, 123, 45, 0], head
assert len(data) == 44 + 2 * 123 * 45
img = np.frombuffer(data[44:], dtype="<u2").reshape(123, 45).T   # columns first in the stream
y, x = np.mgrid[0:45, 0:123]
expect = ((x * 31 + y * 1009 + 7) & 0xFFFF).astype(np.uint16)
assert (img == expect).all()
print("frame ok")
)",
                                        {file});
    EXPECT_EQ(py.exitCode, 0) << py.output;
    EXPECT_NE(py.output.find("frame ok"), std::string::npos) << py.output;
}
