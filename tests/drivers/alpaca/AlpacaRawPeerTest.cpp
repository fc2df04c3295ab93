// The Alpaca client against a raw peer that does what no well-behaved server does: replies whose
// length lies, error replies with odd messages, broken status lines, metadata with absurd
// dimensions, and kept-alive connections closed or reset just as the next request arrives.
#include <gtest/gtest.h>

#include <cstring>

#include "AlpacaTestServer.h"
#include "alpaca/uAlpacaClient.h"
#include "alpaca/uAlpacaDevices.h"
#include "uIniFiles.h"

using nlohmann::json;
using zorvtest::MakeImageBytes;
using zorvtest::RawAlpacaValue;
using zorvtest::RawHttpReply;
using zorvtest::TRawHttpServer;
using zorvtest::TRawReply;
using zorvtest::TRawRequest;

namespace {

struct TOutcome {
    int32_t Number = 0; // 0: no error
    std::string Message;
};

template <typename F> TOutcome Outcome(F&& Call) {
    try {
        Call();
    } catch (const EAlpacaError& e) {
        return {e.ErrorNumber, e.what()};
    }
    return {};
}

std::string Int32At(std::string Body, int Index, int32_t Value) {
    char bytes[4];
    std::memcpy(bytes, &Value, 4);
    return Body.replace(size_t(4 * Index), 4, bytes, 4);
}

// The metadata block of an ImageBytes error reply, DataStart 44.
std::string ErrorHeader(int32_t Number) {
    return Int32At(MakeImageBytes(1, 1, 1, 8, {0}).substr(0, 44), 1, Number);
}

// Serves Reply to every request.
TRawHttpServer::THandler Always(TRawReply Reply) {
    return [Reply](const TRawRequest&) { return Reply; };
}

TRawReply Bytes(std::string B, TRawReply::TEnd End = TRawReply::reKeepOpen) {
    TRawReply r;
    r.Bytes = std::move(B);
    r.End = End;
    return r;
}

TOutcome DownloadFrom(TRawHttpServer& Server, int32_t IoTimeoutMs = 30000) {
    TAlpacaDevice dev("127.0.0.1", Server.Port(), "camera", 0);
    dev.Http->SetIoTimeoutMs(IoTimeoutMs);
    std::vector<uint16_t> samples;
    TAlpacaImageInfo info;
    return Outcome([&] { dev.GetImageArray("imagearray", samples, info); });
}

} // namespace

// The message of an ImageBytes error reply comes from the bytes that arrived, never from the
// length the peer announced.
TEST(AlpacaRawPeer, ImageBytesErrorRepliesWhateverTheirLengthClaims) {
    const std::string head = ErrorHeader(0x402);
    const std::string msg = "Camera is busy";
    struct Case {
        const char* name;
        std::string body; // what is sent
        int64_t length;   // Content-Length announced (-1: the body's)
        TRawReply::TEnd end;
        int32_t number;
        std::string text; // start of the message
    } cases[] = {
        {"length larger, then closed", head + msg + std::string(6, 'x'), 400000000, TRawReply::reClose,
         aeTransfer, "127.0.0.1:"},
        {"length larger, left open", head + msg + std::string(6, 'x'), 400000000, TRawReply::reKeepOpen,
         aeTransfer, "127.0.0.1:"},
        {"length equal", head + msg, -1, TRawReply::reKeepOpen, 0x402, "imagearray: Camera is busy (0x402)"},
        {"length smaller", head + msg, 44 + 6, TRawReply::reKeepOpen, 0x402, "imagearray: Camera (0x402)"},
        {"no message", head, -1, TRawReply::reKeepOpen, 0x402, "imagearray:  (0x402)"},
        {"DataStart beyond the body", Int32At(head, 4, 1 << 30) + msg, -1, TRawReply::reKeepOpen, 0x402,
         "imagearray:  (0x402)"},
        {"too short", head.substr(0, 20), -1, TRawReply::reKeepOpen, aeMalformed,
         "ImageBytes: response is too short"},
    };
    for (const auto& c : cases) {
        TRawHttpServer server(
            Always(Bytes(RawHttpReply(200, "application/imagebytes", c.body, c.length), c.end)));
        // Only the reply that never ends waits for the time-out; the others answer at once.
        const bool open = c.end == TRawReply::reKeepOpen && c.length > int64_t(c.body.size());
        const TOutcome o = DownloadFrom(server, open ? 400 : 30000);
        EXPECT_EQ(o.Number, c.number) << c.name;
        EXPECT_EQ(o.Message.rfind(c.text, 0), 0u) << c.name << ": " << o.Message;
    }
}

TEST(AlpacaRawPeer, PeerMessagesAreCappedAndMadeSafeText) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  Camera is busy \r\n", "Camera is busy"},
        {std::string("cut\0here", 8), "cut"},
        {"bell\a and\ttab", "bell  and tab"},
        {"K\xC3\xBChler \xE2\x80\x93 ok", "K\xC3\xBChler \xE2\x80\x93 ok"},
        {"bad \xC3 \xFF \xC0\xAF \xED\xA0\x80 end", "bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
                                                    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"cut in a sequence \xE2\x80", "cut in a sequence \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AlpacaMessageText(c.in.data(), c.in.size()), c.out) << c.in;

    // A huge message is cut to a few KiB.
    const std::string body = ErrorHeader(7) + std::string(100000, 'm');
    std::vector<uint16_t> s;
    TAlpacaImageInfo info;
    const TOutcome o = Outcome([&] { DecodeImageBytes(body.data(), body.size(), s, info); });
    EXPECT_EQ(o.Number, 7);
    EXPECT_EQ(o.Message, "imagearray: " + std::string(4096, 'm') + " (0x7)");
}

// Dimensions are checked one by one before their product is formed, also at the extremes of
// 32 bits, and nothing is allocated for a refused header.
TEST(AlpacaRawPeer, ImageBytesDimensionsAreCheckedIn64Bits) {
    const std::string good = MakeImageBytes(1, 1, 1, 8, {0});
    auto dims = [&](int32_t rank, int32_t w, int32_t h, int32_t p) {
        return Int32At(Int32At(Int32At(Int32At(good, 7, rank), 8, w), 9, h), 10, p);
    };
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {dims(2, 0, 5, 0), "ImageBytes: invalid dimensions 0x5x1"},
        {dims(2, 65536, 32768, 0), "ImageBytes: invalid dimensions 65536x32768x1"}, // 2^31 elements
        {dims(3, 0x7fffffff, 0x7fffffff, 3), "ImageBytes: invalid dimensions 2147483647x2147483647x3"},
        {dims(3, 0x7fffffff, 1, 1), "ImageBytes: invalid dimensions 2147483647x1x1"},
        {dims(3, -1, -1, 3), "ImageBytes: invalid dimensions -1x-1x3"},
        {dims(3, 2, 2, 2), "ImageBytes: invalid dimensions 2x2x2"},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> s;
        TAlpacaImageInfo info;
        const TOutcome o = Outcome([&] { DecodeImageBytes(c.body.data(), c.body.size(), s, info); });
        EXPECT_EQ(o.Number, aeMalformed);
        EXPECT_EQ(o.Message, c.text);
        EXPECT_TRUE(s.empty());
        // The same header from a peer that announces a body large enough for it.
        TRawHttpServer server(
            Always(Bytes(RawHttpReply(200, "application/imagebytes", c.body, 1 << 30), TRawReply::reClose)));
        const TOutcome fromPeer = DownloadFrom(server);
        EXPECT_NE(fromPeer.Number, 0) << c.text;
    }
}

TEST(AlpacaRawPeer, ConnectionDroppedMidBodyFailsAndTheNextRequestWorks) {
    const std::string image = MakeImageBytes(100, 50, 1, 8, std::vector<double>(5000, 9));
    TRawHttpServer server([&](const TRawRequest& r) {
        if (r.Request.Member == "imagearray") {
            TRawReply drop =
                Bytes(RawHttpReply(200, "application/imagebytes", image).substr(0, 3000), TRawReply::reClose);
            drop.Pieces = {100, 200, 44};
            return drop;
        }
        return Bytes(RawAlpacaValue(3));
    });
    TAlpacaDevice dev("127.0.0.1", server.Port(), "camera", 0);
    std::vector<uint16_t> samples;
    TAlpacaImageInfo info;
    const TOutcome o = Outcome([&] { dev.GetImageArray("imagearray", samples, info); });
    EXPECT_EQ(o.Number, aeTransfer);
    EXPECT_EQ(dev.GetInt("gain"), 3);
    EXPECT_EQ(server.CountOf("GET", "imagearray"), 1); // a partial reply is never asked again
}

TEST(AlpacaRawPeer, ErrorNumberMustBeA32BitInteger) {
    struct Case {
        const char* number;
        int32_t expected;
    } cases[] = {
        {"1e300", aeMalformed},
        {"4294967296", aeMalformed},
        {"-2147483649", aeMalformed},
        {"1.5", aeMalformed},
        {"\"12\"", aeMalformed},
        {"null", aeMalformed},
        {"true", aeMalformed},
        {"1024.0", 1024},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-5", -5},
        {"0", 0},
    };
    for (const auto& c : cases) {
        const std::string body =
            std::string("{\"Value\":1,\"ErrorNumber\":") + c.number + ",\"ErrorMessage\":\"m\"}";
        const TOutcome o = Outcome([&] { TAlpacaDevice::CheckReply(200, body, "gain"); });
        EXPECT_EQ(o.Number, c.expected) << c.number;
        if (c.expected == aeMalformed) {
            EXPECT_EQ(o.Message, "gain: ErrorNumber is not a 32-bit integer");
        }
    }
}

TEST(AlpacaRawPeer, StatusLinesThatAreNoHttpAreRefused) {
    const std::string body = "{\"Value\":4,\"ErrorNumber\":0,\"ErrorMessage\":\"\"}";
    const std::string rest =
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    struct Case {
        std::string status;
        bool good;
    } cases[] = {
        {"HTTP/1.1 200 OK", true},  {"HTTP/1.0 200", true},
        {"HTTP/1.1", false},        {"HTTP/1.1200 OK", false},
        {"HTTP/1.1 20 OK", false},  {"HTTP/1.1 2000 OK", false},
        {"HTTP/1.1 abc OK", false}, {"FTP/1.1 200 OK", false},
        {"HTTP/1.1 -20 OK", false}, {"", false},
    };
    for (const auto& c : cases) {
        TRawHttpServer server(Always(Bytes(c.status + rest, TRawReply::reClose)));
        TAlpacaDevice dev("127.0.0.1", server.Port(), "camera", 0);
        int32_t value = 0;
        const TOutcome o = Outcome([&] { value = dev.GetInt("gain"); });
        if (c.good) {
            EXPECT_EQ(o.Number, 0) << c.status << ": " << o.Message;
            EXPECT_EQ(value, 4);
        } else {
            EXPECT_EQ(o.Number, aeTransfer) << c.status;
            EXPECT_NE(o.Message.find("not an HTTP reply"), std::string::npos) << o.Message;
        }
    }
}

// What a broken server makes the client say reaches the user's log: in the user's language, with
// no English word of the reason left over.
TEST(AlpacaRawPeer, BrokenRepliesAreReportedInTheUsersLanguage) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        std::string reply, german, english;
    } cases[] = {
        {"FTP/1.1 200 OK\r\n\r\n", "keine HTTP-Antwort: FTP/1.1", "not an HTTP reply"},
        {ok + "X: " + std::string(70000, 'a') + "\r\n\r\n", "Antwortkopf zu lang", "too long"},
        {ok + "Content-Length: many\r\n\r\n", "ungültige Content-Length", "invalid"},
        {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "ungültige Chunk-Größe", "chunk size"},
        {ok + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}xx\r\n", "ungültiges Chunk-Ende", "chunk end"},
        {ok + "Content-Length: 100\r\n\r\n{\"Value\"", "Verbindung vom Server geschlossen", "closed by"},
    };
    SetLanguage("de");
    for (const auto& c : cases) {
        TRawHttpServer server(Always(Bytes(c.reply, TRawReply::reClose)));
        TAlpacaDevice dev("127.0.0.1", server.Port(), "telescope", 0);
        const TOutcome o = Outcome([&] { dev.GetInt("altitude"); });
        EXPECT_EQ(o.Number, aeTransfer) << o.Message;
        EXPECT_NE(o.Message.find(c.german), std::string::npos) << o.Message;
        EXPECT_EQ(o.Message.find(c.english), std::string::npos) << o.Message;
    }
    // The device's own description, the first thing the log says of a connection.
    EXPECT_EQ(TAlpacaMount("127.0.0.1", 11111, 2).GetDescription(), "Alpaca 127.0.0.1:11111 Nr. 2");
    SetLanguage("en");
}

// The server answers the first request of each connection and closes (or resets) the
// connection when the next one arrives. A GET caught by that is sent once more on a fresh
// connection and succeeds; a PUT is never sent twice and fails with its error.
TEST(AlpacaRawPeer, GetsSurviveAServerClosingKeptAliveConnectionsAndNoPutIsSentTwice) {
    for (TRawReply::TEnd end : {TRawReply::reClose, TRawReply::reReset}) {
        TRawHttpServer server([end](const TRawRequest& r) {
            if (r.IndexOnConnection >= 1) return Bytes(std::string(), end);
            return Bytes(
                r.Request.Method == "GET"
                    ? RawAlpacaValue(7)
                    : RawHttpReply(200, "application/json", "{\"ErrorNumber\":0,\"ErrorMessage\":\"\"}"));
        });
        TAlpacaDevice dev("127.0.0.1", server.Port(), "telescope", 0);
        int failedPuts = 0;
        for (int i = 0; i < 12; ++i) {
            if (i % 3 == 2) {
                const TOutcome o = Outcome([&] { dev.PutInt("moveaxis", "Axis", i); });
                if (o.Number != 0) {
                    EXPECT_EQ(o.Number, aeTransfer) << o.Message;
                    ++failedPuts;
                }
            } else {
                EXPECT_EQ(dev.GetInt("rightascension"), 7) << "request " << i << " end " << end;
            }
        }
        // Every PUT followed a GET on a kept-alive connection, so each met the closing server.
        EXPECT_EQ(failedPuts, 4);
        std::map<std::string, int> sent;
        for (const auto& r : server.Requests())
            ++sent[r.Request.Method + " " + r.Request.Params.at("ClientTransactionID")];
        int repeatedGets = 0;
        for (const auto& [key, n] : sent) {
            if (key.rfind("PUT", 0) == 0) {
                EXPECT_EQ(n, 1) << key;
            } else {
                EXPECT_LE(n, 2) << key;
                repeatedGets += n == 2;
            }
        }
        EXPECT_GT(repeatedGets, 0);
        EXPECT_EQ(server.CountOf("PUT", "moveaxis"), 4);
    }
}

TEST(AlpacaRawPeer, OnlyALostKeptAliveConnectionIsRetried) {
    // A fresh connection that breaks is the server's fault: not retried.
    {
        TRawHttpServer server(Always(Bytes(std::string(), TRawReply::reClose)));
        TAlpacaDevice dev("127.0.0.1", server.Port(), "camera", 0);
        EXPECT_EQ(Outcome([&] { dev.GetInt("gain"); }).Number, aeTransfer);
        EXPECT_EQ(server.CountOf("GET", "gain"), 1);
    }
    // Part of the reply came on the reused connection: not retried either.
    {
        TRawHttpServer server([](const TRawRequest& r) {
            if (r.IndexOnConnection == 0) return Bytes(RawAlpacaValue(1));
            return Bytes("HTTP/1.1 200 OK\r\nContent-Le", TRawReply::reClose);
        });
        TAlpacaDevice dev("127.0.0.1", server.Port(), "camera", 0);
        EXPECT_EQ(dev.GetInt("gain"), 1);
        EXPECT_EQ(Outcome([&] { dev.GetInt("gain"); }).Number, aeTransfer);
        EXPECT_EQ(server.CountOf("GET", "gain"), 2);
    }
    // A server that drops every request after the first: the retry goes once, then fails.
    {
        TRawHttpServer server([](const TRawRequest& r) {
            if (r.Connection == 0 && r.IndexOnConnection == 0) return Bytes(RawAlpacaValue(1));
            return Bytes(std::string(), TRawReply::reClose);
        });
        TAlpacaDevice dev("127.0.0.1", server.Port(), "camera", 0);
        EXPECT_EQ(dev.GetInt("gain"), 1);
        EXPECT_EQ(Outcome([&] { dev.GetInt("gain"); }).Number, aeTransfer);
        EXPECT_EQ(server.CountOf("GET", "gain"), 3);
    }
}

// Bytes after a complete reply belong to no request; the next request does not read them as its
// reply but goes out on a fresh connection.
TEST(AlpacaRawPeer, BytesAfterAReplyAreNotTakenForTheNextReply) {
    TRawHttpServer server([](const TRawRequest& r) {
        if (r.Connection == 0) return Bytes(RawAlpacaValue(1) + RawAlpacaValue(666));
        return Bytes(RawAlpacaValue(2));
    });
    TAlpacaDevice dev("127.0.0.1", server.Port(), "camera", 0);
    EXPECT_EQ(dev.GetInt("gain"), 1);
    EXPECT_EQ(dev.GetInt("gain"), 2);
    EXPECT_EQ(server.Connections(), 2);
}
