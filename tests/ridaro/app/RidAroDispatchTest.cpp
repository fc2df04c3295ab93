// Routing, envelope, parameters and JSON writers of the simulator's Alpaca server, run through
// the request handler without a network.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RidAroAlpaca.h"
#include "RidAroTestSupport.h"

using namespace ridtest;

namespace {

// The envelope's ServerTransactionID changes with every reply; tests compare the rest.
std::string WithoutServerId(std::string Body) {
    // The digits after the key become a single #, so `"ServerTransactionID":42,` compares as
    // `"ServerTransactionID":#,`. A body without the key comes back unchanged, which lets
    // plain-text errors pass through the same comparison as envelopes.
    const std::string key = "\"ServerTransactionID\":";
    const size_t at = Body.find(key);
    if (at == std::string::npos) return Body;
    size_t end = at + key.size();
    // The cast matters because std::isdigit is undefined for negative values, and a plain char
    // above 0x7F may be negative. The length is tested first, so a body ending in digits stops the
    // loop at its end.
    while (end < Body.size() && std::isdigit(static_cast<unsigned char>(Body[end])))
        ++end;
    return Body.substr(0, at + key.size()) + "#" + Body.substr(end);
}

} // namespace

TEST(RidAroJson, FloatsEscapesAndDates) {
    EXPECT_EQ(JsonFloat(3.0082134), "3.0082134");
    // A product can differ from 3.0082134 in its last binary digits. The short text is still
    // expected because the writer rounds to 15 significant digits, as the fifteen threes for 1.0 /
    // 3.0 show.
    EXPECT_EQ(JsonFloat(720 * 0.004178074166666667), "3.0082134");
    EXPECT_EQ(JsonFloat(0.0001), "0.0001");
    // The switch to exponent form lies between 0.0001 and 0.00001. The exponent has neither a plus
    // sign nor leading zeros: 1E-5, 1E20.
    EXPECT_EQ(JsonFloat(0.00001), "1E-5");
    EXPECT_EQ(JsonFloat(1e20), "1E20");
    EXPECT_EQ(JsonFloat(50), "50");
    EXPECT_EQ(JsonFloat(-2.5), "-2.5");
    EXPECT_EQ(JsonFloat(1.0 / 3.0), "0.333333333333333");
    // JSON has no spelling for NaN or infinity, so the writer throws rather than produce a body
    // that no client could parse.
    EXPECT_THROW(JsonFloat(std::nan("")), EAlpacaNoNumber);
    EXPECT_THROW(JsonFloat(std::numeric_limits<double>::infinity()), EAlpacaNoNumber);

    EXPECT_EQ(JsonEscape("a\"b\\c\b\t\n\f\r"), "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\"");
    EXPECT_EQ(JsonEscape(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"");
    EXPECT_EQ(JsonEscape("Ha \xC3\xA9 \xE2\x82\xAC"), "\"Ha \xC3\xA9 \xE2\x82\xAC\"");
    // Bytes that are not UTF-8 (a Latin-1 driver text, a cut sequence, an overlong form) become
    // U+FFFD, so the reply still parses.
    EXPECT_EQ(JsonEscape("caf\xE9"), "\"caf\xEF\xBF\xBD\"");
    // A broken sequence yields one U+FFFD for each of its bytes, not one for the whole: E2 82
    // without its third byte gives two.
    EXPECT_EQ(JsonEscape("x\xE2\x82"), "\"x\xEF\xBF\xBD\xEF\xBF\xBD\"");
    // C0 AF is a two-byte spelling of the slash, which UTF-8 forbids because one byte is enough.
    // It must not be decoded to a slash.
    EXPECT_EQ(JsonEscape("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
    EXPECT_EQ(JsonStringArray({"L", "a\"b"}), "[\"L\",\"a\\\"b\"]");
    EXPECT_EQ(JsonStringArray({}), "[]");

    // Zero is an ordinary date here, the start of the day count, and is written out in full
    // instead of as an empty text.
    EXPECT_EQ(AlpacaDateTime(0), "1899-12-30T00:00:00.000");
    // Milliseconds are padded to three digits: 89 becomes .089, since .89 would read as 890.
    EXPECT_EQ(AlpacaDateTime(EncodeDateTime(2026, 3, 4, 5, 6, 7, 89)), "2026-03-04T05:06:07.089");
}

TEST(RidAroParams, DecodingAndReaders) {
    TAlpacaParams p;
    ParseFormFields("Duration=1.5&light=TRUE&Name=a+b%21&Bad=%zz%4&Empty=&Flag", p);
    // Fields keep the order in which they were sent, which the indexes below rely on. "Empty=" and
    // the bare "Flag" both count as fields, making six.
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[2].second, "a b!");
    EXPECT_EQ(p[3].second, "%zz%4"); // kept as sent, so an error can name it
    std::string v;
    // The form spelled the name "Duration"; lookup ignores case, and so do the typed readers that
    // follow.
    EXPECT_TRUE(FindParam(p, "DURATION", v));
    EXPECT_EQ(v, "1.5");
    EXPECT_DOUBLE_EQ(ParamFloat(p, "duration"), 1.5);
    EXPECT_TRUE(ParamBool(p, "Light"));
    EXPECT_FALSE(FindParam(p, "Missing", v));

    struct Case {
        std::string form;
        std::string message;
    };
    // A comma is no decimal separator, and a field that is present but empty is an invalid value,
    // not a missing one. The messages repeat the value as received and use the name the caller
    // asked for.
    const Case bad[] = {
        {"X=1,5", "invalid value of X: 1,5"}, {"X=", "invalid value of X: "},
        {"X=abc", "invalid value of X: abc"}, {"X=%zz", "invalid value of X: %zz"},
        {"Y=1", "missing parameter X"},
    };
    for (const Case& c : bad) {
        TAlpacaParams q;
        ParseFormFields(c.form, q);
        try {
            ParamFloat(q, "X");
            ADD_FAILURE() << c.form;
        } catch (const EAlpaca& e) {
            // 0x401 is the 1025 that appears as ErrorNumber when the dispatcher wraps such a
            // failure in an envelope.
            EXPECT_EQ(e.ErrorNumber, 0x401);
            EXPECT_EQ(std::string(e.what()), c.message) << c.form;
        }
    }
    TAlpacaParams q;
    ParseFormFields("I=%2042%20&J=2147483648&K=yes&L=+7", q);
    EXPECT_EQ(ParamInt(q, "I"), 42);
    EXPECT_EQ(ParamInt(q, "L"), 7);
    EXPECT_THROW(ParamInt(q, "J"), EAlpaca);
    try {
        ParamBool(q, "K");
        ADD_FAILURE();
    } catch (const EAlpaca& e) {
        EXPECT_EQ(std::string(e.what()), "invalid value of K: yes");
    }

    struct Id {
        std::string form;
        uint32_t id;
    };
    // An unusable client id gives 0 instead of an error, so it cannot spoil an otherwise good
    // request. The largest accepted value is 4294967295, which is 2^32 - 1; one more, a negative
    // number, text or a missing field all give 0.
    for (const Id& c :
         {Id{"ClientTransactionID=17", 17}, Id{"clienttransactionid=%204294967295%20", 4294967295u},
          Id{"ClientTransactionID=abc", 0}, Id{"ClientTransactionID=4294967296", 0},
          Id{"ClientTransactionID=-1", 0}, Id{"Other=1", 0}}) {
        TAlpacaParams r;
        ParseFormFields(c.form, r);
        EXPECT_EQ(ClientTransactionId(r), c.id) << c.form;
    }

    // The whole 127.x.x.x block counts as loopback, as does an IPv4 address mapped into IPv6, with
    // its hexadecimal digits in either case. An empty address does not count.
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::FFFF:127.0.0.1"})
        EXPECT_TRUE(IsLoopbackClient(a)) << a;
    for (const char* a : {"10.250.0.1", "128.0.0.1", "::ffff:10.0.0.1", ""})
        EXPECT_FALSE(IsLoopbackClient(a)) << a;
}

TEST(RidAroDispatch, RoutesAndPlainErrors) {
    // One server serves the whole table, so the order of the cases matters: the telescope is
    // connected just before the tracking request, while the camera is left unconnected and refuses
    // gain with 1031.
    TServerRig rig;
    auto& s = *rig.Server;
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* contentType;
        const char* body; // exact, or nullptr for a JSON envelope
    };
    // Errors come on two levels. An address that leads to no device or management page gets HTTP
    // 404 with plain text. Once a device is found, the status is 200 and the failure is in
    // ErrorNumber: 1024 for an unknown member or wrong verb, 1025 for a bad parameter, 1031 for a
    // device that is not connected. Value is present only in successful GET replies. A trailing
    // slash makes a path unknown, and scheme and host of an absolute target are dropped before
    // routing.
    const Case cases[] = {
        {"GET", "/api/v1/camera/0/connected/", 404, "text/plain",
         "unknown request /api/v1/camera/0/connected/"},
        {"GET", "/api/v2/camera/0/connected", 404, "text/plain",
         "unknown request /api/v2/camera/0/connected"},
        {"GET", "/API/V1/Camera/1/Connected", 404, "text/plain", "unknown device camera/1"},
        {"GET", "/api/v1/dome/0/connected", 404, "text/plain", "unknown device dome/0"},
        {"GET", "/api/v1/camera/x/connected", 404, "text/plain", "unknown device camera/x"},
        {"GET", "/management/v2/description", 404, "text/plain", "unknown management request"},
        {"GET", "/", 404, "text/plain", "unknown request /"},
        {"GET", "http://127.0.0.1:32245/api/v1/camera/0/name/", 404, "text/plain",
         "unknown request /api/v1/camera/0/name/"},
        {"GET", "/management/apiversions?ClientTransactionID=5", 200, "application/json",
         "{\"Value\":[1],\"ClientTransactionID\":5,\"ServerTransactionID\":#,\"ErrorNumber\":0,"
         "\"ErrorMessage\":\"\"}"},
        {"GET", "/management/v1/description", 200, "application/json",
         "{\"Value\":{\"ServerName\":\"ZorvRidAro\",\"Manufacturer\":\"ZorvAnalyser\","
         "\"ManufacturerVersion\":\"1.0\","
         "\"Location\":\"localhost\"},\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":0,"
         "\"ErrorMessage\":\"\"}"},
        {"GET", "/management/v1/configureddevices", 200, "application/json",
         "{\"Value\":[{\"DeviceName\":\"ZorvRidAro Camera\",\"DeviceType\":\"Camera\",\"DeviceNumber\":0,"
         "\"UniqueID\":\"8d1f3a52-4b1c-4f0e-9a51-6c75a1e0c001\"},{\"DeviceName\":\"ZorvRidAro Mount\","
         "\"DeviceType\":\"Telescope\",\"DeviceNumber\":0,\"UniqueID\":\"8d1f3a52-4b1c-4f0e-9a51-"
         "6c75a1e0c002\"},"
         "{\"DeviceName\":\"ZorvRidAro Focuser\",\"DeviceType\":\"Focuser\",\"DeviceNumber\":0,"
         "\"UniqueID\":\"8d1f3a52-4b1c-4f0e-9a51-6c75a1e0c003\"},{\"DeviceName\":\"ZorvRidAro Filter Wheel\","
         "\"DeviceType\":\"FilterWheel\",\"DeviceNumber\":0,\"UniqueID\":\"8d1f3a52-4b1c-4f0e-9a51-"
         "6c75a1e0c004\"}],"
         "\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":0,\"ErrorMessage\":\"\"}"},
        // Mixed case is served like lower case; names answer while disconnected.
        {"GET", "/api/v1/Camera/0/Connected?ClientTransactionID=4294967295", 200, "application/json",
         "{\"Value\":false,\"ClientTransactionID\":4294967295,\"ServerTransactionID\":#,\"ErrorNumber\":0,"
         "\"ErrorMessage\":\"\"}"},
        {"GET", "/api/v1/camera/0/name?ClientTransactionID=abc", 200, "application/json",
         "{\"Value\":\"ZorvRidAro "
         "Camera\",\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":0,"
         "\"ErrorMessage\":\"\"}"},
        {"GET", "/api/v1/camera/0/gain", 200, "application/json",
         "{\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":1031,"
         "\"ErrorMessage\":\"the device is not connected\"}"},
        {"PUT", "/api/v1/telescope/0/connected?Connected=true", 200, "application/json",
         "{\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":0,\"ErrorMessage\":\"\"}"},
        {"PUT", "/api/v1/telescope/0/tracking", 200, "application/json",
         "{\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":1025,"
         "\"ErrorMessage\":\"missing parameter Tracking\"}"},
        {"GET", "/api/v1/filterwheel/0/supportedactions", 200, "application/json",
         "{\"Value\":[],\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":0,"
         "\"ErrorMessage\":\"\"}"},
        {"GET", "/api/v1/filterwheel/0/interfaceversion", 200, "application/json",
         "{\"Value\":2,\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":0,"
         "\"ErrorMessage\":\"\"}"},
        {"GET", "/api/v1/focuser/0/driverinfo", 200, "application/json",
         "{\"Value\":\"ZorvRidAro (ZorvAnalyser sky simulator)\",\"ClientTransactionID\":0,"
         "\"ServerTransactionID\":#,\"ErrorNumber\":0,\"ErrorMessage\":\"\"}"},
        {"PUT", "/api/v1/camera/0/frobnicate", 200, "application/json",
         "{\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":1024,"
         "\"ErrorMessage\":\"frobnicate is not implemented\"}"},
        {"PUT", "/api/v1/camera/0/imagearray", 200, "application/json",
         "{\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":1024,"
         "\"ErrorMessage\":\"imagearray is not implemented\"}"},
    };
    for (const Case& c : cases) {
        const TRidAroResponse r = Dispatch(s, c.method, c.target);
        EXPECT_EQ(r.Status, c.status) << c.target;
        EXPECT_EQ(r.ContentType, c.contentType) << c.target;
        EXPECT_EQ(WithoutServerId(r.Body), c.body) << c.target;
    }
    // Every reply closes its connection.
    const TRidAroResponse r = Dispatch(s, "GET", "/management/apiversions");
    ASSERT_EQ(r.Headers.size(), 1u);
    EXPECT_EQ(r.Headers[0].first, "Connection");
    EXPECT_EQ(r.Headers[0].second, "close");
}

TEST(RidAroDispatch, TransactionIdsAndParameterOrder) {
    TServerRig rig;
    auto& s = *rig.Server;
    // The id is compared with its earlier value, so its starting point does not matter. The
    // request counter is compared with a plain 2 because the server is fresh; device and
    // management requests both count.
    const int32_t before = s.ServerTransaction.load();
    Dispatch(s, "GET", "/api/v1/camera/0/name");
    Dispatch(s, "GET", "/management/apiversions");
    EXPECT_EQ(s.ServerTransaction.load(), before + 2);
    EXPECT_EQ(s.Requests.load(), 2);
    // The query wins over the body; PUT form names match without case.
    Dispatch(s, "PUT", "/api/v1/telescope/0/connected?Connected=true", "connected=false");
    EXPECT_TRUE(s.MountConnected);
    // With no query, the fields of a PUT come from the body, the client's transaction id included;
    // it returns as 9 in the envelope.
    const auto r =
        Dispatch(s, "PUT", "/api/v1/telescope/0/connected", "CONNECTED=False&ClientTransactionID=9");
    EXPECT_FALSE(s.MountConnected);
    EXPECT_EQ(
        WithoutServerId(r.Body),
        "{\"ClientTransactionID\":9,\"ServerTransactionID\":#,\"ErrorNumber\":0,\"ErrorMessage\":\"\"}");
}

TEST(RidAroDispatch, CommandChannel) {
    TServerRig rig;
    auto& s = *rig.Server;
    struct Case {
        const char* method;
        const char* path;
        const char* remote;
        int status;
        const char* body;
    };
    // The caller's address is checked before the verb: a remote GET of quit gets 403, although the
    // same GET from the local machine gets 405.
    const Case cases[] = {
        {"GET", "/zorvridaro/quit", "10.250.0.1", 403, "{\"Value\":false}"},
        {"PUT", "/zorvridaro/setup", "10.250.0.1", 403, "{\"Value\":false}"},
        {"GET", "/zorvridaro/quit", "127.0.0.1", 405, "{\"Value\":false}"},
        {"POST", "/zorvridaro/minimize", "127.0.0.1", 405, "{\"Value\":false}"},
    };
    for (const Case& c : cases) {
        const auto r = Dispatch(s, c.method, c.path, "", c.remote);
        EXPECT_EQ(r.Status, c.status) << c.path;
        EXPECT_EQ(r.Body, c.body) << c.path;
    }
    // Refused commands must leave no trace, so neither the quit flag nor the window request may
    // have changed.
    EXPECT_FALSE(s.QuitRequested.load());
    EXPECT_EQ(s.WindowRequest.load(), 0);

    // "minimize" after "setup" leaves 1; "setup" after "minimize" replaces 2 by 1.
    EXPECT_EQ(Dispatch(s, "PUT", "/zorvridaro/setup").Body, "{\"Value\":true}");
    Dispatch(s, "PUT", "/zorvridaro/minimize");
    EXPECT_EQ(s.TakeWindowRequest(), 1);
    // Command paths are matched without regard to case, like device paths.
    Dispatch(s, "PUT", "/ZorvRidAro/Minimize");
    EXPECT_EQ(s.WindowRequest.load(), 2);
    Dispatch(s, "PUT", "/zorvridaro/setup");
    EXPECT_EQ(s.TakeWindowRequest(), 1);
    // Taking a request also clears it, so each one is acted on once and the second take finds 0.
    EXPECT_EQ(s.TakeWindowRequest(), 0);
    Dispatch(s, "PUT", "/zorvridaro/quit");
    EXPECT_TRUE(s.QuitRequested.load());

    // The status answers anybody and counts this request too.
    const auto st = Dispatch(s, "GET", "/zorvridaro/status", "", "10.250.0.1");
    // A remote address is refused for commands but not for the status, which changes nothing but
    // the counter. The expected text reads that counter after the reply, when this request is
    // already included.
    EXPECT_EQ(st.Status, 200);
    EXPECT_EQ(st.Body, "{\"Server\":\"ZorvRidAro\",\"Port\":0,\"Requests\":" +
                           std::to_string(s.Requests.load()) + ",\"Connected\":false}");
}

TEST(RidAroDispatch, FailuresInsideTheEnvelope) {
    TServerRig rig;
    auto& s = *rig.Server;
    // The camera has to be connected first, or the reply would be error 1031 and the driver's own
    // failure would not be reached.
    Dispatch(s, "PUT", "/api/v1/camera/0/connected", "Connected=true");
    rig.Control->FailStart = true;
    // A driver's message with a quotation mark and a line break arrives escaped.
    auto r = Dispatch(s, "PUT", "/api/v1/camera/0/startexposure", "Duration=1&Light=true");
    EXPECT_EQ(WithoutServerId(r.Body),
              "{\"ClientTransactionID\":0,\"ServerTransactionID\":#,\"ErrorNumber\":1280,"
              "\"ErrorMessage\":\"the shutter \\\"jammed\\\"\\nagain\"}");
    // A parked mount's refusal is 0x408.
    Dispatch(s, "PUT", "/api/v1/telescope/0/connected", "Connected=true");
    // No park command is sent: the mount is already parked when it connects. 0x408 is 1032 in the
    // envelope.
    r = Dispatch(s, "PUT", "/api/v1/telescope/0/slewtocoordinates", "RightAscension=1&Declination=2");
    EXPECT_NE(r.Body.find("\"ErrorNumber\":1032,\"ErrorMessage\":\"Mount is parked\""), std::string::npos)
        << r.Body;
}
