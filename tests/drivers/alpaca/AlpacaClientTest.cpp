// The Alpaca HTTP client against the test server: envelope and transaction numbers, time-outs,
// faults of the peer, and the three image decoders.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AlpacaTestServer.h"
#include "alpaca/uAlpacaClient.h"

using nlohmann::json;
using zorvtest::MakeImageBytes;
using zorvtest::MakeJsonImage;
using zorvtest::TAlpacaTestServer;

namespace {

// Builds the full path of a member of telescope 0, under which the test server keeps its prepared
// replies.
std::string P(const std::string& member) {
    return TAlpacaTestServer::Path("telescope", 0, member);
}

// Runs the call and returns the number of the EAlpacaError it raises, with its text in message if
// wanted. A call that raises nothing is recorded as a failure and returns 0. Exceptions of other
// types pass through and fail the test.
int32_t ErrorOf(const std::function<void()>& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const EAlpacaError& e) {
        if (message) *message = e.what();
        return e.ErrorNumber;
    }
    ADD_FAILURE() << "no EAlpacaError raised";
    return 0;
}

// A free port: bound once, then released.
int UnusedPort() {
    // The server is destroyed on return, which frees its port.
    TAlpacaTestServer s;
    return s.Port();
}

} // namespace

TEST(AlpacaClient, EnvelopeTransactionNumbersAndParameterOrder) {
    TAlpacaTestServer server;
    server.SetValue(P("tracking"), true);
    server.SetValue(P("rightascension"), 5.25);
    server.SetValue(P("name"), nullptr);
    server.SetValue(P("supportedactions"), json::array({"a", "b"}));
    // The capital letter is deliberate: device types and member names are put into lower case for
    // the URL, as the checks on DeviceType and on the path of the second request show.
    TAlpacaDevice dev("127.0.0.1", server.Port(), "Telescope", 0);
    EXPECT_EQ(dev.DeviceType, "telescope");
    EXPECT_EQ(dev.BaseUrl(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1/telescope/0/");
    EXPECT_GE(dev.ClientID, 1);
    EXPECT_LE(dev.ClientID, 65000);

    EXPECT_TRUE(dev.GetBool("tracking"));
    EXPECT_DOUBLE_EQ(dev.GetFloat("RightAscension"), 5.25);
    EXPECT_EQ(dev.GetString("name"), ""); // null is the empty text
    EXPECT_EQ(dev.GetStringList("supportedactions"), (std::vector<std::string>{"a", "b"}));
    dev.PutFloat("moveaxis", "Rate", 0.5);
    // Several parameters go in as one ready-made query text, and the client adds its own ID and
    // transaction number to them.
    dev.Put("slewtocoordinatesasync", "RightAscension=1.5&Declination=-20");

    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (size_t i = 0; i < reqs.size(); ++i) {
        // Transaction numbers start at 1 and rise by one with each request, GET and PUT alike, so
        // six calls end at 6.
        EXPECT_EQ(reqs[i].Params["ClientTransactionID"], std::to_string(i + 1));
        EXPECT_EQ(reqs[i].Params["ClientID"], std::to_string(dev.ClientID));
        EXPECT_EQ(reqs[i].Accept, "application/json");
    }
    EXPECT_EQ(reqs[1].Path, "/api/v1/telescope/0/rightascension");
    EXPECT_EQ(reqs[4].Method, "PUT");
    EXPECT_EQ(reqs[4].Params["Rate"], "0.5");
    EXPECT_EQ(reqs[5].Params["Declination"], "-20");
    EXPECT_EQ(dev.TransactionID, 6);
}

TEST(AlpacaClient, FailuresCarryTheirNumbersAndTexts) {
    TAlpacaTestServer server;
    TAlpacaDevice dev("127.0.0.1", server.Port(), "telescope", 0);
    std::string msg;

    server.SetError(P("park"), 1024, "Park is not implemented");
    // The number is returned in decimal, while the text shows the same value in hexadecimal: 1024
    // is 0x400.
    EXPECT_EQ(ErrorOf([&] { dev.Put("park"); }, &msg), 1024);
    EXPECT_EQ(msg, "park: Park is not implemented (0x400)");

    server.SetHttpStatus(P("slewing"), 404, "<html>" + std::string(1000, 'x') + "</html>");
    EXPECT_EQ(ErrorOf([&] { dev.GetBool("slewing"); }, &msg), aeHttpStatus);
    // Only the first 300 characters of an error page are quoted: the 6 of the opening tag and 294
    // of the thousand x.
    EXPECT_EQ(msg, "slewing: HTTP 404 <html>" + std::string(294, 'x'));
    server.SetHttpStatus(P("slewing"), 500, "boom");
    EXPECT_EQ(ErrorOf([&] { dev.GetBool("slewing"); }, &msg), aeHttpStatus);
    EXPECT_EQ(msg, "slewing: HTTP 500 boom");

    struct Case {
        const char* body;
        const char* text;
    } malformed[] = {
        {"{\"Value\": tru", "athome: invalid JSON - "},
        {"[1,2]", "athome: response is not a JSON object"},
        {"{\"ErrorNumber\":0}", "athome: Value is missing"},
        {"{\"Value\":\"yes\",\"ErrorNumber\":0}", "athome: Value has the wrong type"},
    };
    // Only the start of each text is compared, because the JSON parser's own wording follows the
    // first one. A missing Value is an error even when ErrorNumber is 0.
    for (const auto& c : malformed) {
        server.SetRaw(P("athome"), c.body, "application/json");
        EXPECT_EQ(ErrorOf([&] { dev.GetBool("athome"); }, &msg), aeMalformed) << c.body;
        EXPECT_EQ(msg.rfind(c.text, 0), 0u) << msg;
    }
    // The connection still works after every failure.
    server.SetValue(P("athome"), false);
    EXPECT_FALSE(dev.GetBool("athome"));
}

TEST(AlpacaClient, RefusedConnectionNamesHostPortAndMethod) {
    const int port = UnusedPort();
    TAlpacaDevice dev("127.0.0.1", port, "camera", 0);
    std::string msg;
    EXPECT_EQ(ErrorOf([&] { dev.GetInt("cameraxsize"); }, &msg), aeTransfer);
    // The text after the prefix comes from the failed connection and can differ between systems,
    // so it is left out of the comparison.
    EXPECT_EQ(msg.rfind("127.0.0.1:" + std::to_string(port) + " - cameraxsize: ", 0), 0u) << msg;
}

TEST(AlpacaClient, LongCommandsGetTheLongTimeoutForThatRequestOnly) {
    TAlpacaTestServer server;
    TAlpacaDevice dev("127.0.0.1", server.Port(), "telescope", 0);
    // Every delay below is 700 ms against a time-out of 300 ms, so a request succeeds only if it
    // was given the longer limit. PUT park and PUT connected get it; the two GET requests do not.
    dev.Http->SetIoTimeoutMs(300);
    server.SetDelay(P("park"), 700);
    server.SetDelay(P("connected"), 700);
    server.SetValue(P("tracking"), true);
    server.SetDelay(P("tracking"), 700);
    EXPECT_NO_THROW(dev.Put("park"));
    // The longer limit must be taken back after the request, or a later short query to a dead
    // server would block for as long as a park may take.
    EXPECT_EQ(dev.Http->IoTimeoutMs(), 300);
    EXPECT_NO_THROW(dev.PutBool("connected", "Connected", true));
    EXPECT_EQ(ErrorOf([&] { dev.GetBool("connected"); }), aeTransfer); // a GET keeps the short time-out
    EXPECT_EQ(ErrorOf([&] { dev.GetBool("tracking"); }), aeTransfer);
    EXPECT_EQ(dev.Http->IoTimeoutMs(), 300);
}

// A kept-alive connection that the server closed while idle is replaced before the request
// goes out; a request that timed out or got part of its reply is never sent again.
TEST(AlpacaClient, RequestsAreSentExactlyOnce) {
    TAlpacaTestServer server(1);
    TAlpacaDevice dev("127.0.0.1", server.Port(), "focuser", 0);
    const std::string fp = TAlpacaTestServer::Path("focuser", 0, "position");
    server.SetValue(fp, 100);
    EXPECT_EQ(dev.GetInt("position"), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600)); // the server drops the idle link
    EXPECT_EQ(dev.GetInt("position"), 100);
    // Two calls, two requests: replacing the dropped connection sent nothing twice.
    EXPECT_EQ(server.RequestsOf("position").size(), 2u);

    // Time-out of a move: not repeated.
    dev.Http->SetIoTimeoutMs(200);
    // The 500 ms delay outlasts the 200 ms time-out. The server has the move by then, so repeating
    // it could move the focuser a second time.
    server.SetDelay(TAlpacaTestServer::Path("focuser", 0, "move"), 500);
    EXPECT_EQ(ErrorOf([&] { dev.PutInt("move", "Position", 5); }), aeTransfer);
    // Part of the reply arrived, then the connection broke: not repeated either.
    server.SetTruncated(fp, "{\"Value\":100,\"ErrorNumber\":0,\"ErrorMessage\":\"\"}", "application/json",
                        10);
    // The limit is raised again so that the next failure comes from the cut reply and not from
    // another time-out.
    dev.Http->SetIoTimeoutMs(2000);
    EXPECT_EQ(ErrorOf([&] { dev.GetInt("position"); }), aeTransfer);
    // Gives the delayed move, and a wrongly repeated one, time to be recorded before the requests
    // are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(server.RequestsOf("move").size(), 1u);
    // Two successful reads and the cut one make three.
    EXPECT_EQ(server.RequestsOf("position").size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// ImageBytes

TEST(AlpacaImageBytes, ColumnMajorWireOrderBecomesRowOrder) {
    // 3 x 2, row order 1 2 3 / 4 5 6; on the wire 1 4 2 5 3 6.
    const std::vector<double> img = {1, 2, 3, 4, 5, 6};
    // MakeImageBytes takes the samples in row order and writes them in column order, so decoding
    // has to return the same list.
    std::string body = MakeImageBytes(3, 2, 1, 8, img);
    std::vector<uint16_t> s;
    TAlpacaImageInfo info;
    DecodeImageBytes(body.data(), body.size(), s, info);
    EXPECT_EQ(info.Width, 3);
    EXPECT_EQ(info.Height, 2);
    EXPECT_EQ(info.Planes, 1);
    EXPECT_EQ(info.TransmissionElementType, 8);
    // Only the samples of the image are compared, 3 x 2 x 1 = 6. The length of the buffer is not
    // checked, so callers should rely on the dimensions in info.
    EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.begin() + 6), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));

    // Larger than one tile of the transposition, and three planes.
    const int W = 130, H = 70;
    std::vector<double> big(size_t(W) * H * 3);
    // The 130 x 70 x 3 = 27300 samples stay below 60000, so each has its own value and a misplaced
    // one cannot go unnoticed.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = double(i % 60000);
    body = MakeImageBytes(W, H, 3, 8, big);
    DecodeImageBytes(body.data(), body.size(), s, info);
    ASSERT_EQ(info.Planes, 3);
    for (size_t i = 0; i < big.size(); ++i)
        ASSERT_EQ(s[i], uint16_t(big[i])) << i;
}

TEST(AlpacaImageBytes, EveryElementTypeIsConvertedAndClamped) {
    struct Case {
        int32_t type;
        std::vector<double> in;
        std::vector<uint16_t> out;
    } cases[] = {
        {1, {-5, 300}, {0, 300}},     {2, {-1, 70000}, {0, 65535}},
        {3, {12.5, 13.5}, {12, 14}}, // ties to even
        {4, {-0.5, 1e9}, {0, 65535}}, {5, {7, 70000}, {7, 65535}},
        {6, {0, 255}, {0, 255}},      {7, {-9, 65535}, {0, 65535}},
        {8, {0, 65535}, {0, 65535}},  {9, {65536, 2}, {65535, 2}},
    };
    // Each case is an image of two samples. Whatever the wire type, values below 0 become 0 and
    // values above 65535 become 65535; they must not wrap, as 70000 would to 4464.
    for (const auto& c : cases) {
        std::string body = MakeImageBytes(2, 1, 1, c.type, c.in);
        std::vector<uint16_t> s;
        TAlpacaImageInfo info;
        DecodeImageBytes(body.data(), body.size(), s, info);
        EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.begin() + 2), c.out) << "type " << c.type;
    }
}

TEST(AlpacaImageBytes, BrokenMetadataIsRefused) {
    const std::string good = MakeImageBytes(3, 2, 1, 8, {1, 2, 3, 4, 5, 6});
    // Copies the good reply and overwrites one 32-bit field of its header. The index counts fields
    // of 4 bytes, so index 4 changes bytes 16 to 19.
    auto withInt = [&](int index, int32_t v) {
        std::string b = good;
        std::memcpy(&b[size_t(4 * index)], &v, 4);
        return b;
    };
    std::string withError = withInt(1, 0x402) + "";
    // An error reply has no pixels: its text follows directly after the 44-byte header, so the
    // samples are cut off first.
    withError.resize(44);
    withError += "Camera is busy";
    struct Case {
        std::string body;
        int32_t number;
        std::string text;
    } cases[] = {
        {good.substr(0, 43), aeMalformed, "ImageBytes: response is too short"},
        {withError, 0x402, "imagearray: Camera is busy (0x402)"},
        {withInt(0, 2), aeMalformed, "ImageBytes: unsupported metadata version 2"},
        {withInt(6, 10), aeMalformed, "ImageBytes: unknown element type 10"},
        {withInt(8, 0), aeMalformed, "ImageBytes: invalid dimensions 0x2x1"},
        {withInt(9, 200000000), aeMalformed, "ImageBytes: invalid dimensions 3x200000000x1"},
        {withInt(4, 12), aeMalformed, "ImageBytes: incomplete data (0 of 12 B)"},
        {good.substr(0, good.size() - 1), aeMalformed, "ImageBytes: incomplete data (11 of 12 B)"},
    };
    // The good reply is 44 bytes of header and 6 x 2 = 12 bytes of samples, so 43 bytes is one
    // short of a header. A data start of 12 lies inside the header, so no sample bytes count as
    // present. The height of 200000000 gives 600 million elements, above the limit.
    for (const auto& c : cases) {
        std::vector<uint16_t> s;
        TAlpacaImageInfo info;
        std::string msg;
        EXPECT_EQ(ErrorOf([&] { DecodeImageBytes(c.body.data(), c.body.size(), s, info); }, &msg), c.number);
        EXPECT_EQ(msg, c.text);
        EXPECT_TRUE(s.empty()) << c.text; // nothing allocated for a refused reply
    }
}

// ---------------------------------------------------------------------------------------------
// JSON image arrays

namespace {
struct JsonResult {
    bool handled;
    int32_t w, h, p;
    std::vector<uint16_t> samples;
    std::string rest;
};
// Runs the fast scanner and trims the buffer to the samples of the image, so whole vectors can be
// compared. If the scanner declines, the samples are left untrimmed and only handled should be
// looked at.
JsonResult Scan(const std::string& body) {
    JsonResult r{};
    r.handled = DecodeJsonImageArray(body.data(), body.size(), r.samples, r.w, r.h, r.p, r.rest);
    if (r.handled) r.samples.resize(size_t(r.w) * r.h * r.p);
    return r;
}
} // namespace

TEST(AlpacaJsonImage, ScannerReadsColumnsIntoRowOrder) {
    auto r = Scan("{\"Type\":2,\"Rank\":2,\"Value\" :\n [[1, 2],[3,4]],\"ErrorNumber\":0}");
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(r.w, 2);
    EXPECT_EQ(r.h, 2);
    EXPECT_EQ(r.p, 1);
    // Each inner array is a column: 1, 2 is the left one and 3, 4 the right, so the rows read 1 3
    // and 2 4.
    EXPECT_EQ(r.samples, (std::vector<uint16_t>{1, 3, 2, 4}));
    // The scanner returns the rest of the document with the array replaced by 0, so the envelope
    // with its error number can be parsed without building a tree for the pixels.
    EXPECT_EQ(json::parse(r.rest), json::parse("{\"Type\":2,\"Rank\":2,\"Value\":0,\"ErrorNumber\":0}"));

    r = Scan("{\"Value\":[[70000,-5,12.6,1e2,-0.4,65535.7]]}");
    ASSERT_TRUE(r.handled);
    // One column of six numbers: those out of range are clamped, 12.6 rounds to 13 and 1e2 is read
    // as 100.
    EXPECT_EQ(r.samples, (std::vector<uint16_t>{65535, 0, 13, 100, 0, 65535}));

    // Three planes: Value[x][y][p].
    r = Scan("{\"Rank\":3,\"Value\":[[[1,2,3],[4,5,6]],[[7,8,9],[10,11,12]]]}");
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(r.p, 3);
    // The three planes of a pixel stay together. The first row holds the pixels 1 2 3 and 7 8 9,
    // from the first entry of each column.
    EXPECT_EQ(r.samples, (std::vector<uint16_t>{1, 2, 3, 7, 8, 9, 4, 5, 6, 10, 11, 12}));

    r = Scan("{\"Value\":[]}");
    // An empty array is accepted with width 0; reporting it as an empty image is left to the
    // caller.
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(r.w, 0);

    // Long columns of every number form: the block reader and the per-character reader must
    // agree wherever one hands over to the other.
    {
        const int w = 3, h = 400;
        std::string body = "{\"Value\":[";
        std::vector<uint16_t> expected(size_t(w) * h);
        for (int x = 0; x < w; ++x) {
            body += x ? ",[" : "[";
            for (int y = 0; y < h; ++y) {
                // The factor 7919 leaves remainder 10 when divided by 11, so any eleven
                // neighbouring values go through all the cases below and every number form meets
                // varying neighbours. The largest product is 1199 x 7919, about 9.5 million, which
                // fits an int.
                const int k = (x * h + y) * 7919;
                std::string text;
                uint16_t v;
                switch (k % 11) {
                case 0:
                    text = "123456789";
                    v = 65535;
                    break; // eight digits and more
                case 1:
                    text = "1234567";
                    v = 65535;
                    break; // seven
                case 2:
                    // This can also give -0, for example at x = 2, y = 100, which must read as 0.
                    text = "-" + std::to_string(k % 100);
                    v = 0;
                    break;
                case 3:
                    text = "2.5e1";
                    v = 25;
                    break;
                case 4:
                    text = " 77";
                    v = 77;
                    break; // a blank in the block
                default:
                    v = uint16_t(k % 65536);
                    text = std::to_string(v);
                    break;
                }
                if (y) body += ',';
                body += text;
                // The text is written column by column, while the expected samples are stored by
                // rows.
                expected[size_t(y) * w + x] = v;
            }
            body += ']';
        }
        body += "]}";
        r = Scan(body);
        ASSERT_TRUE(r.handled);
        ASSERT_EQ(r.samples.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(r.samples[i], expected[i]) << i;
    }

    // Wider than one block of columns, with one and three planes.
    for (int planes : {1, 3}) {
        const int w = 150, h = 7;
        std::vector<double> img(size_t(w) * h * planes);
        for (size_t i = 0; i < img.size(); ++i)
            img[i] = double((i * 37) % 65536);
        r = Scan(MakeJsonImage(w, h, planes, img));
        ASSERT_TRUE(r.handled);
        ASSERT_EQ(r.samples.size(), img.size());
        for (size_t i = 0; i < img.size(); ++i)
            ASSERT_EQ(r.samples[i], uint16_t(img[i])) << planes << " " << i;
    }
}

TEST(AlpacaJsonImage, ScannerDeclinesWhatIsNoNumericImage) {
    for (const char* body :
         {"{\"Value\":5}", "{\"Value\":[1,2]}", "{\"Value\":[[1,\"2\"]]}", "{\"Value\":[[null]]}",
          "{\"Value\":[[{}]]}", "{\"Value\":[[[[1]]]]}", "{\"Value\":[[[]]]}", "{\"Value\":[[1,2],[3"}) {
        // Declining is a plain false and not an exception, so the download can hand the reply to
        // the tree decoder, which names the error. That covers wrong nesting, values that are no
        // numbers, and an array that breaks off.
        EXPECT_FALSE(Scan(body).handled) << body;
    }
}

TEST(AlpacaJsonImage, IrregularArraysAreRefusedWithoutAllocating) {
    std::string msg;
    for (const char* body :
         {"{\"Value\":[[1,2],[3]]}", "{\"Value\":[[1,2],[3,4,5]]}", "{\"Value\":[[1,2],[3,x]]}"}) {
        // The first column sets the height. A later one that is shorter, longer or holds something
        // other than a number raises an error, and its place is counted from 0, so the second
        // column is column 1.
        EXPECT_EQ(ErrorOf([&] { Scan(body); }, &msg), aeMalformed) << body;
        EXPECT_EQ(msg, "imagearray: the JSON array is not a regular image (column 1)") << body;
    }
    // A first column of 10000 values followed by 999 empty ones: no 10-million-sample buffer.
    std::string body = "{\"Value\":[[";
    for (int i = 0; i < 10000; ++i)
        body += "1,";
    // Turns the trailing comma into the bracket that closes the column.
    body.back() = ']';
    for (int i = 0; i < 999; ++i)
        body += ",[]";
    body += "]}";
    std::vector<uint16_t> s;
    int32_t w, h, p;
    std::string rest;
    EXPECT_EQ(ErrorOf([&] { DecodeJsonImageArray(body.data(), body.size(), s, w, h, p, rest); }),
              aeMalformed);
    // The buffer stays empty because the columns are checked before it is sized; the short reply
    // alone would claim 1000 x 10000 samples.
    EXPECT_TRUE(s.empty());
    // More than 500000000 elements claimed: refused like the other decoders.
    body = "{\"Value\":[[";
    for (int i = 0; i < 30000; ++i)
        body += "1,";
    body.back() = ']';
    for (int i = 0; i < 20000; ++i)
        body += ",[]";
    body += "]}";
    EXPECT_EQ(ErrorOf([&] { DecodeJsonImageArray(body.data(), body.size(), s, w, h, p, rest); }, &msg),
              aeMalformed);
    // The width is 1 + 20000 columns, which makes about 600 million elements. The second column is
    // empty as well, but the size check comes first and decides the text.
    EXPECT_EQ(msg, "ImageBytes: invalid dimensions 20001x30000x1");
    EXPECT_TRUE(s.empty());
}

TEST(AlpacaJsonImage, TreeDecoderAgreesAndChecksTheShape) {
    std::vector<double> img(12);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = double(i * 1000);
    for (int planes : {1, 3}) {
        // Both shapes use all 12 samples: 4 x 3 with one plane and 2 x 2 with three.
        const int w = planes == 1 ? 4 : 2, h = planes == 1 ? 3 : 2;
        const std::string body = MakeJsonImage(w, h, planes, img);
        auto fast = Scan(body);
        ASSERT_TRUE(fast.handled);
        std::vector<uint16_t> s;
        TAlpacaImageInfo info;
        DecodeJsonImageArrayTree(json::parse(body), s, info);
        EXPECT_EQ(info.Width, w);
        EXPECT_EQ(info.Planes, planes);
        EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.begin() + w * h * planes), fast.samples);
    }
    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {"{\"Value\":5}", "imagearray: Value is not an array"},
        {"{\"Value\":[]}", "imagearray: empty image"},
        {"{\"Value\":[[]]}", "imagearray: empty image"},
        {"{\"Value\":[[1,2],[3]]}", "imagearray: Value is not an array"},
        {"{\"Rank\":3,\"Value\":[[[1,2],[3,4]]]}", "ImageBytes: invalid dimensions 1x2x2"},
        {"{\"Value\":[[1,null]]}", "imagearray: the JSON array is not a regular image (column 0)"},
    };
    // The dimensions in the fifth text are width, height and planes: 1x2x2 is refused because an
    // image must have one or three planes. The tree decoder words a short column differently from
    // the scanner, so the two texts are not interchangeable.
    for (const auto& c : cases) {
        std::vector<uint16_t> s;
        TAlpacaImageInfo info;
        std::string msg;
        EXPECT_EQ(ErrorOf([&] { DecodeJsonImageArrayTree(json::parse(c.body), s, info); }, &msg),
                  aeMalformed);
        EXPECT_EQ(msg, c.text);
    }
}

TEST(AlpacaImageDownload, ImageBytesJsonAndFaultsFromTheServer) {
    TAlpacaTestServer server;
    TAlpacaDevice dev("127.0.0.1", server.Port(), "camera", 0);
    const std::string path = TAlpacaTestServer::Path("camera", 0, "imagearray");
    const std::vector<double> img = {1, 2, 3, 4, 5, 6};
    std::vector<uint16_t> s;
    TAlpacaImageInfo info;

    const std::string ib = MakeImageBytes(3, 2, 1, 8, img);
    server.SetRaw(path, ib, "application/imagebytes");
    dev.GetImageArray("imagearray", s, info);
    EXPECT_TRUE(info.UsedImageBytes);
    // The count covers the whole reply with its header, here 44 + 12 = 56 bytes.
    EXPECT_EQ(info.ByteCount, int64_t(ib.size()));
    EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.begin() + 6), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(server.RequestsOf("imagearray").back().Accept,
              "application/imagebytes, application/json;q=0.5");

    server.SetRaw(path, MakeJsonImage(3, 2, 1, {6, 5, 4, 3, 2, 1}), "application/json");
    dev.GetImageArray("imagearray", s, info);
    EXPECT_FALSE(info.UsedImageBytes);
    EXPECT_EQ(info.Width, 3);
    EXPECT_EQ(info.ImageElementType, 2);
    EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.begin() + 6), (std::vector<uint16_t>{6, 5, 4, 3, 2, 1}));

    // A JSON array with text in it goes through the tree decoder.
    server.SetRaw(path, "{\"Value\":[[1,\"2\"]],\"ErrorNumber\":0}", "application/json");
    EXPECT_EQ(ErrorOf([&] { dev.GetImageArray("imagearray", s, info); }), aeMalformed);

    std::string msg;
    server.SetRaw(path, "{\"Value\":[[1]],\"ErrorNumber\":1031,\"ErrorMessage\":\"No image\"}",
                  "application/json");
    // The error number decides even though Value holds a valid image; otherwise the caller would
    // get a picture the server did not mean to deliver.
    EXPECT_EQ(ErrorOf([&] { dev.GetImageArray("imagearray", s, info); }, &msg), 1031);
    EXPECT_EQ(msg, "imagearray: No image (0x407)");
    server.SetRaw(path, "{\"Value\":[],\"ErrorNumber\":0}", "application/json");
    EXPECT_EQ(ErrorOf([&] { dev.GetImageArray("imagearray", s, info); }, &msg), aeMalformed);
    EXPECT_EQ(msg, "imagearray: empty image");
    server.SetRaw(path, ib.substr(0, ib.size() - 4), "application/imagebytes");
    // The HTTP reply itself is complete here and only the image inside lacks 4 of its 12 bytes, so
    // it is malformed. The last case below breaks off the transfer itself after 30 bytes and
    // counts as aeTransfer.
    EXPECT_EQ(ErrorOf([&] { dev.GetImageArray("imagearray", s, info); }, &msg), aeMalformed);
    EXPECT_EQ(msg, "ImageBytes: incomplete data (8 of 12 B)");
    server.SetHttpStatus(path, 500, "server fault");
    EXPECT_EQ(ErrorOf([&] { dev.GetImageArray("imagearray", s, info); }), aeHttpStatus);
    server.SetTruncated(path, ib, "application/imagebytes", 30);
    EXPECT_EQ(ErrorOf([&] { dev.GetImageArray("imagearray", s, info); }), aeTransfer);
}

TEST(AlpacaImageDownload, LargeImagesStreamedChunkedAndDirect) {
    TAlpacaTestServer server;
    TAlpacaDevice dev("127.0.0.1", server.Port(), "camera", 0);
    const std::string path = TAlpacaTestServer::Path("camera", 0, "imagearray");
    const int w = 1000, h = 700;
    std::vector<double> img(size_t(w) * h);
    // Because 7919 is odd, any 65536 samples in a row all differ, so a block lost or swapped while
    // streaming shows up.
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = double((i * 7919) % 65536);
    // Type 8 already has the 16-bit form of the result, while type 2 has to be converted. Both are
    // sent with a known length and in chunks, where a piece may end in the middle of a sample.
    for (int32_t type : {8, 2}) {
        const std::string body = MakeImageBytes(w, h, 1, type, img);
        for (bool chunked : {false, true}) {
            if (chunked)
                server.SetChunked(path, body, "application/imagebytes");
            else
                server.SetRaw(path, body, "application/imagebytes");
            std::vector<uint16_t> s;
            TAlpacaImageInfo info;
            dev.GetImageArray("imagearray", s, info);
            ASSERT_EQ(info.Width, w);
            ASSERT_EQ(info.Height, h);
            EXPECT_EQ(info.ByteCount, int64_t(body.size()));
            for (size_t i = 0; i < img.size(); ++i)
                ASSERT_EQ(s[i], uint16_t(img[i])) << type << " " << chunked << " " << i;
        }
    }
    server.SetChunked(TAlpacaTestServer::Path("camera", 0, "name"),
                      "{\"Value\":\"chunked\",\"ErrorNumber\":0}", "application/json");
    // A plain JSON value must be put together from chunks as well, not only an image.
    EXPECT_EQ(dev.GetString("name"), "chunked");
}

TEST(AlpacaClient, ServerAskingToCloseTheConnection) {
    TAlpacaReply r;
    r.Version = "HTTP/1.1";
    // HTTP/1.1 keeps a connection open unless a header says otherwise. The value of that header is
    // compared without regard to case or surrounding blanks.
    EXPECT_FALSE(TAlpacaHttp::ShouldCloseConnection(r));
    r.Headers = {{"connection", " Close "}};
    EXPECT_TRUE(TAlpacaHttp::ShouldCloseConnection(r));
    r.Headers.clear();
    r.Version = "HTTP/1.0";
    // With the headers cleared only the version decides, and HTTP/1.0 closes by default.
    EXPECT_TRUE(TAlpacaHttp::ShouldCloseConnection(r));
}
