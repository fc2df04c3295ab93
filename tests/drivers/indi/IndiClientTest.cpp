// The INDI client against a scripted peer on 127.0.0.1: connection and reader, property store,
// commands, waits, BLOB queue, protocol log and device listing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "IndiTestServers.h"
#include "TestSupport.h"
#include "indi/uIndiClient.h"

using indtest::Base64;
using indtest::TScriptedServer;

namespace {

// A negative size announces the real length of bytes, while 0 is announced as 0. For compressed
// data, bytes is the packed form and size the unpacked length. A non-empty payload replaces the
// plain Base64 text, which lets a test send broken lines or trailing garbage.
std::string Blob(const std::string& device, const std::string& format, const std::string& bytes,
                 int64_t size = -1, const std::string& payload = std::string()) {
    return "<setBLOBVector device=\"" + device + "\" name=\"CCD1\" state=\"Ok\"><oneBLOB name=\"CCD1\" size=\"" +
           std::to_string(size < 0 ? int64_t(bytes.size()) : size) + "\" format=\"" + format + "\">\n" +
           (payload.empty() ? Base64(bytes) : payload) + "\n</oneBLOB></setBLOBVector>\n";
}

// Four top-level elements, hence the Await(4) in the tests that start with this text. MODE and
// MOST differ in their rule, which decides what a switch command sends. X has blanks around its
// value and RA is sexagesimal, to exercise number parsing. Only Other carries DRIVER_INFO.
const char* kSwitches =
    "<defSwitchVector device=\"Dev\" name=\"MODE\" rule=\"OneOfMany\" perm=\"rw\" state=\"Idle\">"
    "<defSwitch name=\"A\">On</defSwitch><defSwitch name=\"B\">Off</defSwitch><defSwitch name=\"C\">Off</defSwitch>"
    "</defSwitchVector>\n"
    "<defSwitchVector device=\"Dev\" name=\"MOST\" rule=\"AtMostOne\" perm=\"rw\" state=\"Idle\">"
    "<defSwitch name=\"A\">On</defSwitch><defSwitch name=\"B\">Off</defSwitch></defSwitchVector>\n"
    "<defNumberVector device=\"Dev\" name=\"NUM\" perm=\"rw\" state=\"Ok\" label=\"Numbers\">"
    "<defNumber name=\"X\" min=\"-5\" max=\"5\" step=\"0.5\"> 1.5 </defNumber>"
    "<defNumber name=\"RA\" format=\"%010.6m\">12:30:00</defNumber></defNumberVector>\n"
    "<defTextVector device=\"Other\" name=\"DRIVER_INFO\"><defText name=\"DRIVER_INTERFACE\">2</defText>"
    "</defTextVector>\n";

// The server is declared first, so it is listening before the client connects and is destroyed
// after the client.
struct Connected {
    TScriptedServer server;
    TIndiClient client;
    explicit Connected(const std::string& initial = kSwitches) {
        // Sent before anyone is connected; the tests rely on a client that connects later still
        // receiving it.
        server.SendToAll(initial);
        client.Connect("127.0.0.1", server.Port(), 2000);
    }
    // Waits until the reader has handled n elements.
    bool Await(uint64_t n, int ms = 3000) {
        // UpdateCount is a running total since the start, so callers pass cumulative numbers, such
        // as 4, then 9, then 11. Waiting in slices of 20 ms keeps the deadline in force even if no
        // update arrives.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (client.UpdateCount() < n && std::chrono::steady_clock::now() < end) client.WaitForUpdate(20);
        // Counted once more after the loop, so an element that arrives just at the deadline still
        // passes.
        return client.UpdateCount() >= n;
    }
};

} // namespace

TEST(IndiNumbers, ParseAndFormat) {
    const struct {
        const char* text;
        // Sexagesimal parts add up as 12 + 15/60 + 36/3600 = 12.26, and the sign applies to the
        // whole. "-0:30" checks that the minus survives a zero first part. Text without a number
        // and empty text give 0.
        double value;
    } cases[] = {{"12:30:00", 12.5}, {"12 30 0", 12.5}, {"-0:30", -0.5}, {"abc", 0}, {" 7.25\t", 7.25},
                 {"1e3", 1000}, {"-12:15:36", -12.26}, {"", 0}, {"+3", 3}};
    for (const auto& c : cases) EXPECT_NEAR(ParseIndiNumber(c.text), c.value, 1e-12) << c.text;
    EXPECT_EQ(FormatIndiNumber(0.1), "0.1");
    // The sum is 0.30000000000000004 as a double, so the output must be rounded to fewer digits
    // than a full round trip needs.
    EXPECT_EQ(FormatIndiNumber(0.1 + 0.2), "0.3");
    EXPECT_EQ(FormatIndiNumber(-1500), "-1500");
    EXPECT_EQ(FormatIndiNumber(1e20), "1e+20");
    // State names match regardless of case, and an unknown one reads as Idle.
    EXPECT_EQ(ParseIndiState("BUSY"), ipsBusy);
    EXPECT_EQ(ParseIndiState("whatever"), ipsIdle);
}

TEST(IndiStore, DefinitionsSetsDeletesAndMessages) {
    Connected c;
    ASSERT_TRUE(c.Await(4));
    double v = 0, mn = 0, mx = 0;
    ASSERT_TRUE(c.client.GetNumber("Dev", "NUM", "X", v));
    EXPECT_EQ(v, 1.5);
    ASSERT_TRUE(c.client.GetNumberRange("Dev", "NUM", "X", mn, mx));
    EXPECT_EQ(mn, -5);
    EXPECT_EQ(mx, 5);
    EXPECT_TRUE(c.client.GetNumber("Dev", "NUM", "RA", v));
    EXPECT_EQ(v, 12.5);
    EXPECT_EQ(c.client.GetPerm("Dev", "NUM"), "rw");
    EXPECT_EQ(c.client.OnSwitchIndex("Dev", "MODE"), 0);
    EXPECT_EQ(c.client.DeviceNames(), (std::vector<std::string>{"Dev", "Other"}));
    EXPECT_FALSE(c.client.GetNumber("dev", "NUM", "X", v)) << "device names compare exactly";

    c.server.SendToAll(
        // No state: keeps Ok; new min only where given.
        "<setNumberVector device=\"Dev\" name=\"NUM\"><oneNumber name=\"X\" min=\"-9\">2</oneNumber>"
        "<oneNumber name=\"Nope\">3</oneNumber></setNumberVector>\n"
        // Never defined: dropped, but its message still arrives.
        "<setNumberVector device=\"Dev\" name=\"GHOST\" state=\"Alert\" message=\"ghost says hi\">"
        "<oneNumber name=\"X\">1</oneNumber></setNumberVector>\n"
        // A redefinition replaces the elements.
        "<defSwitchVector device=\"Dev\" name=\"MODE\" rule=\"OneOfMany\"><defSwitch name=\"Z\">On</defSwitch>"
        "</defSwitchVector>\n"
        "<message device=\"Dev\" message=\"plain &amp; simple\"/>\n"
        "<delProperty device=\"Dev\" name=\"MOST\"/>\n");
    // Five more top-level elements on top of the first four. The dropped GHOST update is counted
    // too, otherwise this would time out.
    ASSERT_TRUE(c.Await(9));
    TIndiState st;
    EXPECT_TRUE(c.client.GetNumber("Dev", "NUM", "X", v));
    EXPECT_EQ(v, 2);
    c.client.GetNumberRange("Dev", "NUM", "X", mn, mx);
    EXPECT_EQ(mn, -9);
    EXPECT_EQ(mx, 5);
    EXPECT_TRUE(c.client.GetState("Dev", "NUM", st));
    EXPECT_EQ(st, ipsOk);
    EXPECT_FALSE(c.client.HasProperty("Dev", "GHOST"));
    EXPECT_EQ(c.client.ElementNames("Dev", "MODE"), std::vector<std::string>{"Z"});
    EXPECT_FALSE(c.client.HasProperty("Dev", "MOST"));
    EXPECT_TRUE(c.client.HasProperty("Dev", "NUM"));
    std::vector<std::string> msgs;
    c.client.TakeMessages(msgs);
    // The text attribute of a set element and a plain message element land in the same list, in
    // order of arrival, each with its device in front and with entities decoded.
    EXPECT_EQ(msgs, (std::vector<std::string>{"Dev: ghost says hi", "Dev: plain & simple"}));

    // The first element has a state but no values. The second has no property name and so removes
    // the whole device, which is why Dev is gone from DeviceNames below.
    c.server.SendToAll("<setNumberVector device=\"Dev\" name=\"NUM\" state=\"Alert\"/>\n<delProperty device=\"Dev\"/>\n");
    ASSERT_TRUE(c.Await(11));
    EXPECT_EQ(c.client.DeviceNames(), std::vector<std::string>{"Other"});
}

TEST(IndiCommands, MessageFormsAndLocalUpdates) {
    Connected c;
    ASSERT_TRUE(c.Await(4));
    c.client.GetProperties();
    c.client.GetProperties("A \"q\"", "P");
    // MODE is OneOfMany, so all three of its switches are sent, B as On and the others as Off. For
    // MOST, which is AtMostOne, only the named switch goes out.
    c.client.SendSwitches("Dev", "MODE", {"B"});
    c.client.SendSwitches("Dev", "MOST", {"B"});
    c.client.SendSwitchIndex("Dev", "MODE", 3); // beyond: nothing
    // A property the store does not know is still sent, here with no elements because none were
    // named.
    c.client.SendSwitches("Dev", "UNDEFINED", {});
    c.client.SendSwitchOff("Dev", "MODE", "B");
    c.client.SendNumbers("Dev", "NUM", {"X", "RA"}, {0.25, -3});
    c.client.EnableBlob("Dev", "Only", "CCD1");
    const std::string expected =
        "<getProperties version=\"1.7\"/>\n"
        "<getProperties version=\"1.7\" device=\"A &quot;q&quot;\" name=\"P\"/>\n"
        "<newSwitchVector device=\"Dev\" name=\"MODE\"><oneSwitch name=\"A\">Off</oneSwitch>"
        "<oneSwitch name=\"B\">On</oneSwitch><oneSwitch name=\"C\">Off</oneSwitch></newSwitchVector>\n"
        "<newSwitchVector device=\"Dev\" name=\"MOST\"><oneSwitch name=\"B\">On</oneSwitch></newSwitchVector>\n"
        "<newSwitchVector device=\"Dev\" name=\"UNDEFINED\"></newSwitchVector>\n"
        "<newSwitchVector device=\"Dev\" name=\"MODE\"><oneSwitch name=\"B\">Off</oneSwitch></newSwitchVector>\n"
        "<newNumberVector device=\"Dev\" name=\"NUM\"><oneNumber name=\"X\">0.25</oneNumber>"
        "<oneNumber name=\"RA\">-3</oneNumber></newNumberVector>\n"
        "<enableBLOB device=\"Dev\" name=\"CCD1\">Only</enableBLOB>\n";
    // This tag ends the last command, so once it has arrived the whole text can be compared.
    ASSERT_TRUE(c.server.WaitReceived("</enableBLOB>", 3000));
    EXPECT_EQ(c.server.Received(), expected);
    bool on = true;
    // MOST started with A On and only B was sent, so the change to A can come from the client's
    // own bookkeeping alone; this server sends no reply.
    c.client.GetSwitch("Dev", "MOST", "A", on);
    EXPECT_FALSE(on) << "AtMostOne: the others become Off locally";
    TIndiState st;
    c.client.GetState("Dev", "NUM", st);
    // SendNumbers marks the property Busy and stores the new values at once, without waiting for
    // an answer.
    EXPECT_EQ(st, ipsBusy);
    double v;
    c.client.GetNumber("Dev", "NUM", "X", v);
    EXPECT_EQ(v, 0.25);
    // Nothing ever clears the Busy state here, so the wait has to run out. An undefined property,
    // by contrast, counts as not busy.
    EXPECT_FALSE(c.client.WaitNotBusy("Dev", "NUM", 150));
    EXPECT_TRUE(c.client.WaitNotBusy("Dev", "NOT_DEFINED", 5000));
}

TEST(IndiWaits, ConnectionAlertAndPropertyArrival) {
    Connected c("");
    // Set up before the command that triggers it. The text would also match inside DISCONNECT">On,
    // but the OneOfMany rule makes the client send DISCONNECT as Off. The reply goes through Busy
    // first, so WaitConnected has to keep waiting on Busy and give up on Alert.
    c.server.OnReceive("CONNECT\">On",
                       "<setSwitchVector device=\"Cam\" name=\"CONNECTION\" state=\"Busy\"/>\n"
                       "<setSwitchVector device=\"Cam\" name=\"CONNECTION\" state=\"Alert\">"
                       "<oneSwitch name=\"CONNECT\">Off</oneSwitch></setSwitchVector>\n");
    c.server.SendToAll("<defSwitchVector device=\"Cam\" name=\"CONNECTION\" rule=\"OneOfMany\" state=\"Idle\">"
                       "<defSwitch name=\"CONNECT\">Off</defSwitch><defSwitch name=\"DISCONNECT\">On</defSwitch>"
                       "</defSwitchVector>\n");
    ASSERT_TRUE(c.client.WaitForProperty("Cam", "CONNECTION", 3000));
    c.client.SendSwitches("Cam", "CONNECTION", {"CONNECT"});
    EXPECT_FALSE(c.client.WaitConnected("Cam", 3000));
    // LATER is never defined, so this checks that the wait ends by itself.
    EXPECT_FALSE(c.client.WaitForProperty("Cam", "LATER", 100));
}

TEST(IndiConnection, RefusedServerGoneAndDisconnect) {
    {
        TIndiClient client;
        // A port nobody listens on, so the connection attempt must fail.
        const int port = indtest::FreeTcpPort();
        try {
            client.Connect("127.0.0.1", port, 1000);
            FAIL() << "connected to a closed port";
        } catch (const EIndiError& e) {
            // rfind with position 0 tests for a prefix. Only the address part is fixed; the reason
            // after it comes from the system and varies.
            EXPECT_EQ(std::string(e.what()).rfind("INDI 127.0.0.1:" + std::to_string(port) + " – ", 0), 0u)
                << e.what();
        }
        EXPECT_FALSE(client.Connected());
    }
    Connected c;
    ASSERT_TRUE(c.Await(4));
    // The connection is cut from a second thread because the main thread has to be inside
    // WaitForUpdate when it happens.
    std::thread dropper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        c.server.DropClients();
    });
    const auto t0 = std::chrono::steady_clock::now();
    // Each wait may last 5 s, yet the test allows 2 s in total. It passes only if losing the
    // connection, about 200 ms in, wakes the waiting thread.
    while (c.client.Connected() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
        c.client.WaitForUpdate(5000);
    // The thread uses c by reference and must be finished before c goes away.
    dropper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(c.client.Connected());
    try {
        c.client.GetProperties();
        FAIL() << "sent on a closed connection";
    } catch (const EIndiError& e) {
        EXPECT_EQ(std::string(e.what()), "INDI: no connection to the server server closed the connection");
    }
    // The store survives the lost connection.
    EXPECT_TRUE(c.client.HasProperty("Dev", "NUM"));

    Connected idle;
    const auto t1 = std::chrono::steady_clock::now();
    // The second call checks that disconnecting twice is harmless. The time limit covers both
    // calls, so closing an idle connection must not sit out a long read timeout.
    idle.client.Disconnect();
    idle.client.Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(400));
    EXPECT_FALSE(idle.client.Connected());
}

TEST(IndiConnection, MessageListKeepsTheNewest500) {
    TIndiClient client;
    // Odd numbers get device "D" and even ones none. 501 messages are one too many, so "1" drops
    // out: the list begins with "2", which has no prefix, and ends with "D: 501".
    for (int i = 1; i <= 501; ++i) client.AddMessage(i % 2 ? "D" : "", std::to_string(i));
    std::vector<std::string> m;
    client.TakeMessages(m);
    ASSERT_EQ(m.size(), 500u);
    EXPECT_EQ(m.front(), "2");
    EXPECT_EQ(m.back(), "D: 501");
}

TEST(IndiProtocolLog, NamesAbbreviationsAndLineCap) {
    zorvtest::TempDir dir;
    const std::string path = dir.file("trace.log");
    // The configured name is already taken by this file, so the clients must move on to -2 and -3
    // and leave its content alone.
    zorvtest::WriteFileBytes(path, "old");
    IndiProtocolLogPath = path;
    // The path is read when a client is constructed, in declaration order, so a gets -2 and b gets
    // -3. Clearing the global afterwards keeps later clients in this process from logging there.
    TIndiClient a, b;
    IndiProtocolLogPath.clear();
    EXPECT_EQ(a.LogPath(), dir.file("trace-2.log"));
    EXPECT_EQ(b.LogPath(), dir.file("trace-3.log"));
    // The 429 in the expected line counts everything after the oneBLOB start tag: 300 bytes make
    // 400 Base64 characters, the line breaks around them add 2, and the closing tags with the
    // final line break add 27.
    a.LogLine("<-", Blob("Cam", ".fits", std::string(300, 'x')));
    // A line is capped at 4000 characters followed by "...", so neither the other 1000 nor the
    // trailing blanks appear.
    a.LogLine("->", std::string(5000, 'y') + "   \n");
    const std::string log = zorvtest::ReadFileBytes(a.LogPath());
    EXPECT_NE(log.find(" <- <setBLOBVector device=\"Cam\" name=\"CCD1\" state=\"Ok\"><oneBLOB name=\"CCD1\" "
                       "size=\"300\" format=\".fits\">...[429 characters]...</oneBLOB></setBLOBVector>\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" -> " + std::string(4000, 'y') + "...\n"), std::string::npos);
    EXPECT_EQ(zorvtest::ReadFileBytes(path), "old");
}

TEST(IndiBlobs, DecodingCompressionAndQueueRules) {
    std::string fits(10000, '\0');
    // A pattern that is not constant but still compresses, and that covers zero bytes and values
    // above 127.
    for (size_t i = 0; i < fits.size(); ++i) fits[i] = char(i * 7 + i / 300);
    std::string packed(compressBound(uLong(fits.size())), '\0');
    // Holds the buffer capacity on entry to compress and the real packed length on return, which
    // is why packed is resized afterwards.
    uLongf plen = uLongf(packed.size());
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &plen, reinterpret_cast<const Bytef*>(fits.data()),
                       uLong(fits.size())),
              Z_OK);
    packed.resize(plen);
    std::string corrupt = packed;
    // Damaging two bytes keeps the length the same, so the fault can only be noticed while
    // unpacking.
    corrupt[corrupt.size() / 2] ^= 0x55;
    corrupt[corrupt.size() / 3] ^= 0x55;

    // Eight elements in all. The first announces size 0, and the second has broken Base64 lines
    // and garbage after the "=". The last of these four writes its suffix in capitals, which must
    // still be recognised as compressed.
    std::string stream = Blob("Cam", ".fits", "ignored", 0) +                         // size 0: ignored
                         Blob("Cam", ".fits", fits, -1, Base64(fits, 72) + "=garbage") + // broken lines
                         Blob("Cam", ".fits.z", packed, int64_t(fits.size())) +
                         Blob("Cam", ".FITS.Z", corrupt, int64_t(fits.size()));
    // Three stream frames in a row; only the newest, filled with 'c', is kept for Cam.
    for (int i = 0; i < 3; ++i) stream += Blob("Cam", ".stream", std::string(10, char('a' + i)));
    stream += Blob("Other", ".stream", "other");
    Connected c(stream);
    ASSERT_TRUE(c.Await(8));
    // The plain and the unpacked frame. The BLOB of size 0 and the corrupt one are counted as
    // handled elements but never queued.
    EXPECT_EQ(c.client.BlobCount("Cam", false), 2);
    EXPECT_EQ(c.client.BlobCount("Cam", true), 1);
    std::vector<std::string> msgs;
    c.client.TakeMessages(msgs);
    EXPECT_EQ(msgs, std::vector<std::string>{"Cam: INDI: cannot unpack compressed BLOB .FITS.Z"});

    TIndiBlob b;
    ASSERT_TRUE(c.client.TakeBlob("Cam", false, b));
    EXPECT_EQ(b.Format, ".fits");
    EXPECT_EQ(std::string(b.Data.begin(), b.Data.end()), fits);
    ASSERT_TRUE(c.client.TakeBlob("Cam", false, b));
    // The ".z" is gone and Size is the unpacked length, so callers see no difference from a frame
    // sent uncompressed. Frames come out oldest first.
    EXPECT_EQ(b.Format, ".fits");
    EXPECT_EQ(b.Size, int64_t(fits.size()));
    EXPECT_EQ(std::string(b.Data.begin(), b.Data.end()), fits);
    EXPECT_FALSE(c.client.TakeBlob("Cam", false, b));
    ASSERT_TRUE(c.client.TakeBlob("Cam", true, b));
    EXPECT_EQ(std::string(b.Data.begin(), b.Data.end()), std::string(10, 'c'));

    std::string six;
    for (int i = 0; i < 6; ++i) six += Blob("Cam", ".fits", std::string(1, char('0' + i)));
    six += Blob("Cam", ".stream", "s");
    c.server.SendToAll(six);
    // Seven more elements after the first eight.
    ASSERT_TRUE(c.Await(15));
    EXPECT_EQ(c.client.BlobCount("Cam", false), 4) << "the last four frame BLOBs";
    EXPECT_EQ(c.client.BlobCount("Other", true), 0) << "pushed out by newer frame BLOBs";
    ASSERT_TRUE(c.client.TakeBlob("Cam", false, b));
    // Of the frames "0" to "5" the last four remain, so the oldest one left is "2".
    EXPECT_EQ(std::string(b.Data.begin(), b.Data.end()), "2");
    // The limit lies one tick ahead of now, so the three remaining frames all count as stale.
    // Cam's stream BLOB is not touched, as the next check shows.
    EXPECT_EQ(c.client.DropStaleBlobs("Cam", uint64_t(TickCount64()) + 1), 3);
    EXPECT_EQ(c.client.BlobCount("Cam", true), 1);
    c.client.ClearBlobs("Cam");
    EXPECT_EQ(c.client.BlobCount("Cam", true), 0);
}

TEST(IndiBlobs, AnAnnouncedSizeBeyondAnyFrameDisconnects) {
    // The multiplication starts from int64_t because 4000000000 does not fit in a 32-bit int. The
    // payload itself is tiny, so the client must act on the announced size alone.
    Connected c(Blob("Cam", ".fits.z", "x", int64_t(4) * 1000 * 1000 * 1000));
    const auto t0 = std::chrono::steady_clock::now();
    while (c.client.Connected() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
        c.client.WaitForUpdate(100);
    EXPECT_FALSE(c.client.Connected());
    EXPECT_NE(c.client.LastError().find("announced a BLOB of 4000000000 bytes"), std::string::npos)
        << c.client.LastError();
}

TEST(IndiListing, ReturnsSoonAfterTheLastDefinition) {
    TScriptedServer server;
    // Definitions are sent only once the client has asked for them.
    server.OnReceive("<getProperties", kSwitches);
    const auto t0 = std::chrono::steady_clock::now();
    const auto cams = ListIndiCameras("127.0.0.1", server.Port(), 3000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Other is listed through its DRIVER_INFO; Dev has none and is left out.
    EXPECT_EQ(cams, std::vector<std::string>{"Other"});
    // Listing ends after a quiet spell following the last definition. Below 1500 ms shows that it
    // does not use up the 3000 ms timeout, and at least 650 ms that it does wait for stragglers.
    EXPECT_LT(ms.count(), 1500);
    EXPECT_GE(ms.count(), 650);
    // With 0 as the interface value, having the MODE property is enough, so Dev is found without
    // any DRIVER_INFO.
    EXPECT_EQ(ListIndiDevices("127.0.0.1", server.Port(), 0, "MODE", 3000), std::vector<std::string>{"Dev"});
}

TEST(IndiBase64, DecodesEveryLengthWithAndWithoutLineBreaks) {
    // Every instruction-set path the machine has, down to plain C++ (what other CPUs run).
    const int cpuLevel = IndiSimdLevel();
    for (int level = cpuLevel; level >= 0; --level) {
        SetIndiSimdLevel(level);
        // A fixed seed for each level gives every decoding path the same bytes and makes a failure
        // repeatable.
        uint32_t seed = 99;
        // Since 7 leaves remainder 1 when divided by 3, the lengths 0, 7, 14 and so on go through
        // all three Base64 padding cases.
        for (size_t len = 0; len < 1000; len += 7) {
            std::string bytes(len, '\0');
            // Unsigned arithmetic wraps as intended. The top byte is taken because the low bits of
            // such a generator repeat quickly.
            for (char& c : bytes) c = char((seed = seed * 1103515245u + 12345u) >> 24);
            // 0 stands for no line breaks. 5 is not a multiple of 4, so breaks fall inside the
            // four-character groups.
            for (size_t line : {size_t(0), size_t(72), size_t(5)}) {
                TIndiBytes out;
                // Decoding has to stop at the first "=", whether that is real padding or the one
                // added here, and ignore what follows.
                const int64_t n = IndiBase64Decode(Base64(bytes, line) + "=trailing", out);
                EXPECT_EQ(n, int64_t(len)) << "level " << level;
                EXPECT_EQ(std::string(out.begin(), out.end()), bytes) << len << " " << line << " level " << level;
            }
        }
    }
    // The level is shared by the whole process, so it is put back for the tests that run later.
    SetIndiSimdLevel(cpuLevel);
}
