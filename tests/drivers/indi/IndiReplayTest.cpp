// The INDI drivers against recorded simulator streams and hand-written ones, replayed by a
// scripted peer in random chunk sizes down to one byte: what the simulators cannot show.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "IndiTestServers.h"
#include "TestSupport.h"
#include "indi/uIndiCamera.h"
#include "indi/uIndiDevices.h"
#include "uAstroMath.h"

using indtest::Base64;
using indtest::TScriptedServer;

namespace {

// Each test scripts a peer that answers the driver's property request with a device description,
// connects the driver to it, and then checks what the driver derived, which commands it sent and
// how it treats frames pushed later. The camera and mount fixtures start from a recorded stream,
// cut out chosen definitions and append others, so a property defined again takes over from the
// recorded one. Replies have to be registered, and the peer's port handed to the driver, before
// the connect. Traffic runs in both directions while the test runs, so the tests wait for a
// command or a frame to arrive before they judge it.
const std::string kCcd = "CCD Simulator";
const std::string kScope = "Telescope Simulator";

std::string Fixture(const std::string& name) {
    return zorvtest::ReadFileBytes(std::string(ZORV_SOURCE_DIR) + "/tests/fixtures/indi/" + name);
}

// Cuts every definition of the property out of a recorded stream.
std::string WithoutDefinition(std::string xml, const std::string& prop) {
    // The closing quote is part of the key, so "CCD_FRAME" does not match a longer name such as
    // "CCD_FRAME_TYPE".
    const std::string key = "name=\"" + prop + "\"";
    size_t start = 0;
    while ((start = xml.find("<def", start)) != std::string::npos) {
        const size_t tagEnd = xml.find('>', start);
        // Only the opening tag is searched. After a miss the scan goes on behind that tag and so
        // also visits the child elements, which are compared by their own names.
        if (xml.substr(start, tagEnd - start).find(key) == std::string::npos) {
            start = tagEnd;
            continue;
        }
        const size_t sp = xml.find(' ', start);
        // The closing tag is built from the tag name: "<defNumberVector device=..." gives
        // "</defNumberVector>". A matching definition therefore needs a space after its tag name
        // and a separate closing tag.
        const std::string close = "</" + xml.substr(start + 1, sp - start - 1) + ">";
        const size_t end = xml.find(close, start);
        // The start position stays where it is, because the text behind the cut has moved there; a
        // second definition of the same property directly after it is found too.
        xml.erase(start, end + close.size() - start);
    }
    return xml;
}

std::string Zlib(const std::string& bytes) {
    // compressBound gives the worst-case length, so even data that does not shrink fits into the
    // buffer.
    std::string out(compressBound(uLong(bytes.size())), '\0');
    uLongf n = uLongf(out.size());
    // n goes in as the capacity of the buffer and comes back as the compressed length, to which
    // the string is then cut.
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()),
             uLong(bytes.size()));
    out.resize(n);
    return out;
}

// The size attribute is passed separately from the payload because the two differ for ".fits.z":
// the payload is then the deflated data, while the size is that of the FITS file before
// compression.
std::string BlobVector(const std::string& format, const std::string& payload, size_t size) {
    return "<setBLOBVector device=\"CCD Simulator\" name=\"CCD1\" state=\"Ok\"><oneBLOB name=\"CCD1\" "
           "size=\"" +
           std::to_string(size) + "\" format=\"" + format + "\">" + Base64(payload) +
           "</oneBLOB></setBLOBVector>\n";
}

// A 16-bit FITS image with BZERO 32768 whose pixel (x, y) is x + 100 * y.
std::string SmallFits(int w, int h) {
    std::string hdr;
    // Pads a header card with blanks to the 80 bytes FITS requires. The text must not be longer
    // than that, or the pad length would wrap around.
    auto card = [&](const std::string& c) { hdr += c + std::string(80 - c.size(), ' '); };
    card("SIMPLE  =                    T");
    card("BITPIX  =                   16");
    card("NAXIS   =                    2");
    // The number is right-aligned in 20 characters after the 10 of the keyword, so that it ends in
    // column 30: a width of 64 gets 18 blanks in front.
    card("NAXIS1  = " + std::string(20 - std::to_string(w).size(), ' ') + std::to_string(w));
    card("NAXIS2  = " + std::string(20 - std::to_string(h).size(), ' ') + std::to_string(h));
    card("BZERO   =                32768");
    card("BSCALE  =                    1");
    card("END");
    // FITS headers fill whole blocks of 2880 bytes; the eight cards take 640 and blanks the rest.
    hdr.resize(2880, ' ');
    std::string data;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The stored value is the pixel minus BZERO, modulo 65536. Pixel (5, 7) is 705, stored
            // as 705 - 32768 = -32063, which is 0x82C1, and written high byte first as FITS
            // demands.
            const uint16_t v = uint16_t(uint16_t(x + 100 * y) - 32768);
            data += char(v >> 8);
            data += char(v & 255);
        }
    // The data is rounded up to whole blocks as well: 64 × 48 pixels are 6144 bytes, (6144 + 2879)
    // / 2880 is 3, so 8640 bytes are sent.
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    return hdr + data;
}

// Appended behind the recording, this sets the sensor size and bit depth that the driver reports.
// The depth is passed on unchecked, so tests can also send 0 or 24.
std::string CcdInfo(int w, int h, int bits) {
    return "<defNumberVector device=\"CCD Simulator\" name=\"CCD_INFO\" perm=\"ro\" state=\"Idle\">"
           "<defNumber name=\"CCD_MAX_X\">" +
           std::to_string(w) + "</defNumber><defNumber name=\"CCD_MAX_Y\">" + std::to_string(h) +
           "</defNumber><defNumber name=\"CCD_PIXEL_SIZE\">5.2</defNumber>"
           "<defNumber name=\"CCD_BITSPERPIXEL\">" +
           std::to_string(bits) + "</defNumber></defNumberVector>\n";
}

// The offsets travel as text, not as numbers, because the whole property is a text vector; the
// driver has to convert them.
std::string Cfa(const std::string& pattern, int ox, int oy) {
    return "<defTextVector device=\"CCD Simulator\" name=\"CCD_CFA\" perm=\"ro\"><defText "
           "name=\"CFA_OFFSET_X\">" +
           std::to_string(ox) + "</defText><defText name=\"CFA_OFFSET_Y\">" + std::to_string(oy) +
           "</defText><defText name=\"CFA_TYPE\">" + pattern + "</defText></defTextVector>\n";
}

// A recorded, already connected CCD simulator, changed by Edit; frame and binning commands are
// answered with Ok so that the connect does not wait for them.
struct TCameraReplay {
    TScriptedServer server;
    // Declared after the server, so the camera is destroyed first, while its peer still exists.
    // Port 0 is only a placeholder until the constructor has the server's real port.
    TIndiCamera cam{"127.0.0.1", 0, kCcd};
    // Prepares the replies but does not connect; the test calls Connect itself. With
    // onlyConnection at 1 the definitions go to the first connection alone, while the default 0
    // sets no such limit.
    TCameraReplay(const std::string& extra, const std::vector<std::string>& removed = {},
                  int onlyConnection = 0) {
        std::string stream = Fixture("ccd_simulator_connected.xml");
        for (const auto& r : removed)
            stream = WithoutDefinition(stream, r);
        // The extra text comes last, so that its definitions replace recorded ones of the same
        // name.
        server.OnReceive("<getProperties", stream + extra, onlyConnection);
        for (const char* p : {"CCD_BINNING", "CCD_FRAME"})
            server.OnReceive(std::string("name=\"") + p + "\"><oneNumber",
                             "<setNumberVector device=\"CCD Simulator\" name=\"" + std::string(p) +
                                 "\" state=\"Ok\"/>\n");
        cam.Port = server.Port();
    }
};

// Polls every 20 ms and returns as soon as the condition holds. The check after the deadline
// catches a condition that became true during the last sleep. The condition may run many times,
// which matters when it has side effects, as ImageReady has.
bool Eventually(const std::function<bool()>& cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

} // namespace

TEST(IndiCameraReplay, ColourPatternsBitDepthsAndCoolerPower) {
    // Each row holds definitions and the values expected from them. BGGR shifted by one column
    // reads G B over R G, which is the same as GBRG unshifted, so both give the offsets 0 and 1.
    // "RGB" is no Bayer pattern and leaves the sensor monochrome. Twelve bits give 2^12 - 1 =
    // 4095, while 0 and 24 bits fall back to 65535.
    const struct {
        std::string extra;
        int type, ox, oy, maxAdu;
    } cases[] = {
        {Cfa("GBRG", 0, 0) + CcdInfo(640, 480, 12), 2, 0, 1, 4095},
        {Cfa("bggr", 1, 0) + CcdInfo(640, 480, 0), 2, 0, 1, 65535},
        {Cfa("RGB", 0, 0) + CcdInfo(640, 480, 24), 0, 0, 0, 65535},
    };
    for (const auto& c : cases) {
        // The cooler power is read-only here; reading it must not depend on a cooler that can be
        // controlled.
        TCameraReplay r(c.extra +
                        "<defNumberVector device=\"CCD Simulator\" name=\"CCD_COOLER_POWER\" perm=\"ro\">"
                        "<defNumber name=\"CCD_COOLER_VALUE\">42.5</defNumber></defNumberVector>\n");
        r.cam.Connect();
        EXPECT_EQ(r.cam.Info.Width, 640);
        EXPECT_EQ(r.cam.Info.SensorType, c.type);
        EXPECT_EQ(r.cam.Info.BayerOffsetX, c.ox);
        EXPECT_EQ(r.cam.Info.BayerOffsetY, c.oy);
        EXPECT_EQ(r.cam.Info.MaxADU, c.maxAdu);
        EXPECT_TRUE(r.cam.Caps.CanGetCoolerPower);
        TCoolerStatus cs;
        r.cam.GetCoolerStatus(cs);
        EXPECT_EQ(cs.CoolerPower, 42.5);
        // The recording defines the gain as a number, so it is a plain value and not an index into
        // a list.
        EXPECT_TRUE(r.cam.Caps.HasGain);
        EXPECT_FALSE(r.cam.Caps.GainIsIndex);
        // The device was on already: it is not switched on, no saved configuration is loaded,
        // and it stays on when we leave.
        r.cam.Disconnect();
        // Read after the disconnect, so that a command sent on leaving would show up as well.
        const std::string sent = r.server.Received();
        EXPECT_EQ(sent.find("name=\"CONNECTION\""), std::string::npos);
        EXPECT_EQ(sent.find("CONFIG_LOAD"), std::string::npos);
        // "Only" turns a connection into a pure image channel, and "Never" keeps the second
        // sensor's images off it.
        EXPECT_NE(sent.find("<enableBLOB device=\"CCD Simulator\">Only</enableBLOB>"), std::string::npos);
        EXPECT_NE(sent.find("<enableBLOB device=\"CCD Simulator\" name=\"CCD2\">Never</enableBLOB>"),
                  std::string::npos);
    }
}

// Runs one camera through a good compressed frame, three bad ones and a good one again, which also
// shows that a failed download does not block the next exposure.
TEST(IndiCameraReplay, CompressedFitsFrameAndFormatErrors) {
    TCameraReplay r(Cfa("RGGB", 0, 0) + CcdInfo(64, 48, 12));
    r.cam.Connect();
    const std::string fits = SmallFits(64, 48);

    r.cam.StartExposure(0.3, true);
    // The peer sends the frame at once instead of after the exposure time; at 0.3 s the driver
    // still accepts it, unlike in the 10 s test below.
    r.server.SendToAll(BlobVector(".fits.z", Zlib(fits), fits.size()));
    ASSERT_TRUE(Eventually([&] { return r.cam.ImageReady(); }, 5000));
    TQXFrame f;
    r.cam.DownloadFrame(f);
    ASSERT_EQ(f.Width, 64);
    ASSERT_EQ(f.Height, 48);
    // Pixel (5, 7) is 5 + 100 * 7 = 705, which holds only if the byte order, BZERO and the row
    // length were all applied correctly.
    EXPECT_EQ(f.Data[5 + 64 * 7], 705);
    // The maximum comes from the 12 bits in CCD_INFO, not from the 16 bits of the FITS file.
    EXPECT_EQ(f.MaxADU, 4095);
    EXPECT_EQ(f.SensorType, 2) << "the camera's colour pattern goes to a mono FITS frame";
    EXPECT_EQ(f.Exposure, 0.3);

    const struct {
        const char* format;
        const char* message;
    } bad[] = {{".fits.fz", "INDI: frame is fpack compressed (.fits.fz) – disable compression in the driver"},
               {".xisf", "INDI: unsupported frame format \".xisf\" (set FITS)"}};
    // A frame in an unusable format still counts as ready. The error comes from DownloadFrame,
    // where the caller gets a message that names the format.
    for (const auto& b : bad) {
        r.cam.StartExposure(0.1, true);
        r.server.SendToAll(BlobVector(b.format, "xyz", 3));
        ASSERT_TRUE(Eventually([&] { return r.cam.ImageReady(); }, 5000));
        try {
            r.cam.DownloadFrame(f);
            FAIL() << b.format;
        } catch (const ECameraError& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
    r.cam.StartExposure(0.1, true);
    // The format is accepted and the content starts like FITS, so this failure has to come from
    // reading the header.
    r.server.SendToAll(BlobVector(".fits", "SIMPLE  = no FITS at all", 24));
    ASSERT_TRUE(Eventually([&] { return r.cam.ImageReady(); }, 5000));
    EXPECT_THROW(r.cam.DownloadFrame(f), ECameraError);
    r.cam.StartExposure(0.1, true);
    // The same format in capitals: the comparison ignores case.
    r.server.SendToAll(BlobVector(".FITS", fits, fits.size()));
    ASSERT_TRUE(Eventually([&] { return r.cam.ImageReady(); }, 5000));
    r.cam.DownloadFrame(f);
    // The last pixel, index 3071 of 3072, so a frame cut short would be noticed.
    EXPECT_EQ(f.Data[63 + 64 * 47], 63 + 4700);
}

TEST(IndiCameraReplay, StaleFramesOfALongExposureAreDropped) {
    TCameraReplay r(CcdInfo(64, 48, 16));
    r.cam.Connect();
    const std::string fits = SmallFits(64, 48);
    r.cam.StartExposure(10, true);
    r.server.SendToAll(BlobVector(".fits", fits, fits.size()));
    // Waits for the frame's arrival through the counter, because ImageReady itself would throw the
    // frame away. Without the wait, the check below could pass merely because nothing had arrived
    // yet.
    ASSERT_TRUE(Eventually([&] { return r.cam.ImageClient()->BlobCount(kCcd, false) == 1; }, 5000));
    EXPECT_FALSE(r.cam.ImageReady()) << "a frame 9.5 s before the end cannot be this exposure's";
    // The frame is gone from the queue and not just passed over, so it cannot be taken for the
    // real image later.
    EXPECT_EQ(r.cam.ImageClient()->BlobCount(kCcd, false), 0);
}

TEST(IndiCameraReplay, RawStreamFramesBySize) {
    // Without CCD_STREAM_FRAME the driver has only the sensor size of 640 × 480 to match raw
    // frames against. Raw data has no header, so the number of bytes decides the layout.
    TCameraReplay r(CcdInfo(640, 480, 16), {"CCD_STREAM_FRAME"});
    r.cam.Connect();
    r.cam.StartStream(0.1);
    EXPECT_TRUE(r.server.WaitReceived("<oneSwitch name=\"STREAM_ON\">On</oneSwitch>", 3000));
    TQXFrame f;
    const auto t0 = std::chrono::steady_clock::now();
    // A timeout of 0 means a single look: with no frame waiting, the call must return at once and
    // not sleep through a polling interval.
    EXPECT_FALSE(r.cam.GetStreamFrame(f, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));

    // 640 * 480 * 3 = 921600 bytes are read as three interleaved 8-bit channels.
    std::string rgb(921600, '\0');
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = char(i % 3 == 0 ? 200 : i % 3 == 1 ? 100 : 50);
    r.server.SendToAll(BlobVector(".stream", rgb, rgb.size()));
    ASSERT_TRUE(r.cam.GetStreamFrame(f, 10000));
    EXPECT_EQ(f.Width, 640);
    EXPECT_EQ(f.Height, 480);
    EXPECT_EQ(f.Channels, 3);
    EXPECT_EQ(f.SensorType, 1);
    // The third channel of pixel 1000. The value stays 50, so 8-bit data is not scaled up.
    EXPECT_EQ(f.Data[3 * 1000 + 2], 50);

    // 640 * 480 * 2 = 614400 bytes are read as one 16-bit channel.
    std::string mono(614400, '\0');
    // Raw stream samples come low byte first, the opposite of FITS: 0x34 followed by 0x12 is
    // 0x1234.
    mono[2 * 10] = char(0x34);
    mono[2 * 10 + 1] = char(0x12);
    r.server.SendToAll(BlobVector(".stream", mono, mono.size()));
    ASSERT_TRUE(r.cam.GetStreamFrame(f, 10000));
    EXPECT_EQ(f.Channels, 1);
    EXPECT_EQ(f.Data[10], 0x1234);
    EXPECT_EQ(f.MaxADU, 65535);

    // 1000 bytes fit neither of the layouts above, so the call has to fail instead of returning a
    // distorted picture.
    r.server.SendToAll(BlobVector(".stream", std::string(1000, 'x'), 1000));
    try {
        r.cam.GetStreamFrame(f, 10000);
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_EQ(std::string(e.what()), "INDI: stream frame (1000 B) does not match the size 640 × 480");
    }
}

TEST(IndiCameraReplay, IsoAsIndexedGainAndRawCaptureFormat) {
    std::string iso =
        "<defSwitchVector device=\"CCD Simulator\" name=\"CCD_ISO\" rule=\"OneOfMany\" perm=\"rw\">";
    // Only "200" starts with a 2, so exactly one switch is on, as OneOfMany demands; it is the
    // second one and hence index 1.
    for (const char* v : {"100", "200", "400", "800", "1600"})
        iso += std::string("<defSwitch name=\"ISO") + v + "\" label=\"" + v + "\">" +
               (v[0] == '2' ? "On" : "Off") + "</defSwitch>";
    iso += "</defSwitchVector>\n";
    // The capture format under the name INDI 1.9 gave it.
    iso += "<defSwitchVector device=\"CCD Simulator\" name=\"CCD_CAPTURE_FORMAT\" rule=\"OneOfMany\" "
           "perm=\"rw\">"
           "<defSwitch name=\"INDI_MONO\">On</defSwitch><defSwitch name=\"ASI_FMT\" label=\"Raw "
           "16\">Off</defSwitch>"
           "</defSwitchVector>\n";
    // The numeric gain is removed so that the ISO switches take its place, and the recorded
    // capture format gives way to the definition above.
    TCameraReplay r(iso, {"CCD_GAIN", "CCD_CAPTURE_FORMAT"});
    r.cam.Connect();
    ASSERT_TRUE(r.cam.Caps.GainIsIndex);
    EXPECT_EQ(r.cam.Caps.Gains,
              (std::vector<std::string>{"ISO 100", "ISO 200", "ISO 400", "ISO 800", "ISO 1600"}));
    EXPECT_EQ(r.cam.Gain, 1);
    // For an indexed gain the number is a position in the list. 500 lies beyond the last index, so
    // it is limited to 4, which is ISO 1600.
    r.cam.SetGain(500);
    EXPECT_EQ(r.cam.Gain, 4);
    ASSERT_TRUE(r.server.WaitReceived("<oneSwitch name=\"ISO1600\">On</oneSwitch></newSwitchVector>", 3000));
    // The driver has chosen the raw 16-bit format by itself. The old switch goes off and the new
    // one on within a single message, so the server sees a complete OneOfMany choice.
    EXPECT_NE(
        r.server.Received().find("name=\"CCD_CAPTURE_FORMAT\"><oneSwitch name=\"INDI_MONO\">Off</oneSwitch>"
                                 "<oneSwitch name=\"ASI_FMT\">On</oneSwitch>"),
        std::string::npos);
}

TEST(IndiCameraReplay, ImagesComeOnTheControlConnectionWhenTheBlobConnectionFails) {
    TCameraReplay r(CcdInfo(64, 48, 16), {}, 1); // the second connection never sees a definition
    r.cam.Connect();
    EXPECT_EQ(r.cam.BlobClient, nullptr);
    // "Also" lets images through next to the ordinary properties; with "Only" the control
    // connection would lose its property updates.
    EXPECT_NE(
        r.server.Received().find("<enableBLOB device=\"CCD Simulator\" name=\"CCD1\">Also</enableBLOB>"),
        std::string::npos);
    const std::string fits = SmallFits(64, 48);
    // The second argument is false for a dark frame, which the last check of this test finds in
    // the commands sent.
    r.cam.StartExposure(0.2, false);
    r.server.SendToAll(BlobVector(".fits", fits, fits.size()));
    ASSERT_TRUE(Eventually([&] { return r.cam.ImageReady(); }, 5000));
    TQXFrame f;
    r.cam.DownloadFrame(f);
    EXPECT_EQ(f.Width, 64);
    EXPECT_NE(r.server.Received().find("<oneSwitch name=\"FRAME_DARK\">On</oneSwitch>"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The counterpart of the camera fixture for mounts, except that the constructor also connects: a
// test starts with a connected mount, and the port and the reply have to be in place before that.
// The mount is destroyed before the server.
struct TMountReplay {
    TScriptedServer server;
    TIndiMount mount{"127.0.0.1", 0, kScope};
    TMountReplay(const std::string& extra, const std::vector<std::string>& removed = {}) {
        std::string stream = Fixture("telescope_simulator_connected.xml");
        for (const auto& r : removed)
            stream = WithoutDefinition(stream, r);
        server.OnReceive("<getProperties", stream + extra);
        mount.Link.Port = server.Port();
        mount.Connect();
    }
};

// The longitude is sent as given, counted eastward from 0 to 360 degrees in INDI, so a western
// site is passed as 350 and not as -10.
std::string Geographic(double lat, double lon) {
    return "<defNumberVector device=\"Telescope Simulator\" name=\"GEOGRAPHIC_COORD\" perm=\"rw\">"
           "<defNumber name=\"LAT\">" +
           std::to_string(lat) + "</defNumber><defNumber name=\"LONG\">" + std::to_string(lon) +
           "</defNumber><defNumber name=\"ELEV\">0</defNumber></defNumberVector>\n";
}

std::string MountType(const char* on) {
    std::string s = "<defSwitchVector device=\"Telescope Simulator\" name=\"MOUNT_TYPE\" rule=\"OneOfMany\">";
    for (const char* n : {"ALT_AZ", "EQ_FORK", "EQ_GEM"})
        s += std::string("<defSwitch name=\"") + n + "\">" + (std::string(n) == on ? "On" : "Off") +
             "</defSwitch>";
    return s + "</defSwitchVector>\n";
}

} // namespace

TEST(IndiMountReplay, J2000OnlyMountConvertsBothWays) {
    // With the coordinates of date removed, the J2000 property is the only one left through which
    // the mount can be read and commanded.
    TMountReplay r(
        "<defNumberVector device=\"Telescope Simulator\" name=\"EQUATORIAL_COORD\" perm=\"rw\" state=\"Ok\">"
        "<defNumber name=\"RA\">0</defNumber><defNumber name=\"DEC\">0</defNumber></defNumberVector>\n",
        {"EQUATORIAL_EOD_COORD"});
    ASSERT_TRUE(r.mount.Caps.UsesJ2000);
    EXPECT_TRUE(r.mount.Caps.CanSlew);
    // Callers pass coordinates of date, right ascension in hours and declination in degrees; the
    // driver has to convert them to J2000 before sending.
    r.mount.SlewTo(6.0, 30.0);
    double ra = 6.0, dec = 30.0;
    PrecessNowToJ2000(ra, dec);
    ASSERT_TRUE(r.server.WaitReceived("name=\"EQUATORIAL_COORD\"><oneNumber name=\"RA\">", 3000));
    const std::string sent = r.server.Received();
    // 45 is the length of the search text, so the position lands on the first character of the
    // number, which runs up to the next "<".
    const size_t at = sent.find("name=\"EQUATORIAL_COORD\"><oneNumber name=\"RA\">") + 45;
    EXPECT_NEAR(ParseIndiNumber(sent.substr(at, sent.find('<', at) - at)), ra, 1e-9);
    // Makes sure the test can fail: were the conversion to change nothing, a driver that forgot it
    // would pass as well. 0.001 hours are 3.6 seconds of right ascension.
    EXPECT_GT(std::fabs(ra - 6.0), 0.001) << "of date and J2000 differ by years of precession";
    TMountStatus st;
    r.mount.GetStatus(st);
    // No answer to the slew is scripted and the definition said 0, so these values come from the
    // command just sent, converted back to coordinates of date.
    EXPECT_NEAR(st.RA, 6.0, 1e-6);
    EXPECT_NEAR(st.Dec, 30.0, 1e-6);
}

TEST(IndiMountReplay, CapabilitiesFromTheDefinitions) {
    {
        TMountReplay r(Geographic(50, 350) + MountType("ALT_AZ"));
        EXPECT_FALSE(r.mount.Caps.UsesJ2000);
        EXPECT_TRUE(r.mount.Caps.CanSlew);
        EXPECT_TRUE(r.mount.Caps.CanSync);
        EXPECT_TRUE(r.mount.Caps.CanPark);
        EXPECT_TRUE(r.mount.Caps.CanPulseGuide);
        // 350 degrees east is more than 180 and becomes 350 - 360 = -10.
        EXPECT_DOUBLE_EQ(r.mount.Caps.SiteLongitude, -10);
        EXPECT_TRUE(r.mount.Caps.AltAzMount);
        // The position in this list is the rate number that MoveAxis takes: 0 is "Guide" and 2 is
        // "Find".
        EXPECT_EQ(r.mount.Caps.AxisRateNames,
                  (std::vector<std::string>{"Guide", "Centering", "Find", "Max"}));
        TMountStatus st;
        r.mount.GetStatus(st);
        // The clock is read a second time here; the tolerance of 0.01 hours, or 36 seconds, covers
        // the time between the two readings.
        EXPECT_NEAR(st.SiderealTime, LocalSiderealTime(NowUTC(), -10), 0.01);
    }
    {
        // Defines the coordinates again as read-only, which takes away slewing and syncing while
        // the position stays readable. Site and sidereal time are removed together, since either
        // could supply the sidereal time.
        TMountReplay r(
            MountType("EQ_GEM") +
                "<defNumberVector device=\"Telescope Simulator\" name=\"EQUATORIAL_EOD_COORD\" perm=\"ro\">"
                "<defNumber name=\"RA\">1</defNumber><defNumber "
                "name=\"DEC\">2</defNumber></defNumberVector>\n",
            {"GEOGRAPHIC_COORD", "TIME_LST"});
        EXPECT_FALSE(r.mount.Caps.CanSlew);
        EXPECT_FALSE(r.mount.Caps.CanSync);
        EXPECT_FALSE(r.mount.Caps.AltAzMount);
        TMountStatus st;
        r.mount.GetStatus(st);
        // Not a number marks the sidereal time as unknown; 0 would be a valid time.
        EXPECT_TRUE(std::isnan(st.SiderealTime));
        EXPECT_EQ(st.RA, 1);
    }
}

TEST(IndiMountReplay, AxisMotionAndPulseGuideMessages) {
    TMountReplay r("");
    r.mount.MoveAxis(mdNorth, true, 2); // "Find" is on already
    r.mount.MoveAxis(mdNorth, false, 2);
    r.mount.MoveAxis(mdWest, true, 0);
    r.mount.PulseGuide(mdWest, 500);
    ASSERT_TRUE(r.server.WaitReceived("TELESCOPE_TIMED_GUIDE_WE", 3000));
    const std::string sent = r.server.Received();
    // One unbroken text, so nothing else may lie between the messages. North starts without a rate
    // command because that rate is on already, and stopping sends none either. West needs rate 0,
    // whose switch is "1x", and the rate goes out before the motion.
    const std::string north = "<newSwitchVector device=\"Telescope Simulator\" name=\"TELESCOPE_MOTION_NS\">"
                              "<oneSwitch name=\"MOTION_NORTH\">On</oneSwitch></newSwitchVector>\n"
                              "<newSwitchVector device=\"Telescope Simulator\" name=\"TELESCOPE_MOTION_NS\">"
                              "<oneSwitch name=\"MOTION_NORTH\">Off</oneSwitch></newSwitchVector>\n"
                              "<newSwitchVector device=\"Telescope Simulator\" name=\"TELESCOPE_SLEW_RATE\">"
                              "<oneSwitch name=\"1x\">On</oneSwitch>";
    EXPECT_NE(sent.find(north), std::string::npos) << sent;
    // Both directions go into one message with the opposite one at 0, so no earlier pulse length
    // is left standing there.
    EXPECT_NE(sent.find("<newNumberVector device=\"Telescope Simulator\" name=\"TELESCOPE_TIMED_GUIDE_WE\">"
                        "<oneNumber name=\"TIMED_GUIDE_W\">500</oneNumber><oneNumber name=\"TIMED_GUIDE_E\">0"
                        "</oneNumber></newNumberVector>\n"),
              std::string::npos);
    // 7 is none of the directions; it is refused instead of being mapped to some axis.
    EXPECT_THROW(r.mount.MoveAxis(7, true, 0), EDeviceError);
}

// ---------------------------------------------------------------------------------------------

namespace {
// Reports the device as connected already, so the tests below need to script only the properties
// they are about.
std::string ConnectedDevice(const std::string& dev) {
    return "<defSwitchVector device=\"" + dev +
           "\" name=\"CONNECTION\" rule=\"OneOfMany\" state=\"Ok\">"
           "<defSwitch name=\"CONNECT\">On</defSwitch><defSwitch name=\"DISCONNECT\">Off</defSwitch>"
           "</defSwitchVector>\n";
}
} // namespace

TEST(IndiFilterWheelReplay, SlotsNamesAndRange) {
    TScriptedServer server;
    // There is no FILTER_NAME here, so the driver makes up names from the range 1 to 5. Slot 3
    // becomes position 2, because positions count from 0 and slots from the minimum.
    server.OnReceive("<getProperties",
                     ConnectedDevice("W") +
                         "<defNumberVector device=\"W\" name=\"FILTER_SLOT\" perm=\"rw\" state=\"Ok\">"
                         "<defNumber name=\"FILTER_SLOT_VALUE\" min=\"1\" max=\"5\">3</defNumber>"
                         "</defNumberVector>\n");
    TIndiFilterWheel w("127.0.0.1", server.Port(), "W");
    w.Connect();
    EXPECT_EQ(w.Names,
              (std::vector<std::string>{"Filter 1", "Filter 2", "Filter 3", "Filter 4", "Filter 5"}));
    EXPECT_EQ(w.GetPosition(), 2);
    w.SetPosition(0);
    EXPECT_EQ(w.GetPosition(), -1) << "busy until the wheel reports";
    ASSERT_TRUE(server.WaitReceived("<oneNumber name=\"FILTER_SLOT_VALUE\">1</oneNumber>", 3000));
    try {
        // Position 5 is the sixth, one past the end. The message counts from 1, as the user sees
        // the filters.
        w.SetPosition(5);
        FAIL();
    } catch (const EDeviceError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid filter position 6");
    }
    // No server was started on this port, so the failed connection must reach the caller as a
    // device error.
    EXPECT_THROW(TIndiFilterWheel("127.0.0.1", indtest::FreeTcpPort(), "W").Connect(), EDeviceError);
}

TEST(IndiFilterWheelReplay, TheServersRangeIsBoundedBeforeAnyNameIsBuilt) {
    // Min, max, then the slot count and first slot number, or the error; Capped: the claim is logged.
    struct TCase {
        const char* Min;
        const char* Max;
        int32_t Count;
        int32_t First;
        const char* Error;
        bool Capped;
    };
    // A range of 0 to 255 has exactly 256 slots and passes without a log line, while larger ones
    // are cut to 256. An infinite maximum is merely too large, but the minimum must be finite and
    // fit an int32, since slot numbers are counted from it. A maximum below the minimum leaves one
    // slot.
    const TCase cases[] = {
        {"1", "1e9", 256, 1, nullptr, true},
        {"-1e9", "1e9", 256, -1000000000, nullptr, true},
        {"1", "inf", 256, 1, nullptr, true},
        {"0", "255", 256, 0, nullptr, false},
        {"3", "-5", 1, 3, nullptr, false},
        {"1", "nan", 0, 0, "INDI: FILTER_SLOT_VALUE has no usable range (1 to nan)", false},
        {"nan", "8", 0, 0, "INDI: FILTER_SLOT_VALUE has no usable range (nan to 8)", false},
        {"-inf", "8", 0, 0, "INDI: FILTER_SLOT_VALUE has no usable range (-inf to 8)", false},
        {"1e300", "1e301", 0, 0, "INDI: FILTER_SLOT_VALUE has no usable range (1e+300 to 1e+301)", false},
    };
    for (const TCase& k : cases) {
        SCOPED_TRACE(std::string(k.Min) + " to " + k.Max);
        TScriptedServer server;
        server.OnReceive("<getProperties",
                         ConnectedDevice("W") +
                             "<defNumberVector device=\"W\" name=\"FILTER_SLOT\" perm=\"rw\" state=\"Ok\">"
                             "<defNumber name=\"FILTER_SLOT_VALUE\" min=\"" +
                             k.Min + "\" max=\"" + k.Max +
                             "\">nan</defNumber></defNumberVector>\n"
                             "<defTextVector device=\"W\" name=\"FILTER_NAME\" perm=\"rw\">"
                             "<defText name=\"FILTER_SLOT_NAME_1\">Red</defText>"
                             "<defText name=\"FILTER_SLOT_NAME_256\">Last</defText></defTextVector>\n");
        TIndiFilterWheel w("127.0.0.1", server.Port(), "W");
        if (k.Error) {
            try {
                w.Connect();
                // ADD_FAILURE records the failure without leaving the test, so the remaining
                // ranges are still tried.
                ADD_FAILURE() << "connected";
            } catch (const EDeviceError& e) {
                EXPECT_EQ(std::string(e.what()), k.Error);
            }
            continue;
        }
        w.Connect();
        ASSERT_EQ(w.FilterCount(), k.Count);
        EXPECT_EQ(w.Names.front(), "Red");
        // Names belong to the position plus 1 and not to the slot number: position 255 takes
        // FILTER_SLOT_NAME_256 even when the first slot is 0 or -1000000000. With a single slot,
        // first and last are the same entry.
        EXPECT_EQ(w.Names.back(), k.Count == 256 ? "Last" : "Red");
        EXPECT_EQ(w.FirstSlot, k.First);
        EXPECT_EQ(w.GetPosition(), -1) << "a position that is no number";
        std::vector<std::string> log;
        w.FetchLog(log);
        bool capped = false;
        for (const auto& line : log)
            capped = capped || line.find("W: INDI: the filter wheel claims ") == 0;
        EXPECT_EQ(capped, k.Capped);
        w.SetPosition(k.Count - 1);
        // The slot sent is the first slot plus the position, for example -1000000000 + 255 =
        // -999999745, written as a plain integer.
        EXPECT_TRUE(
            server.WaitReceived("FILTER_SLOT_VALUE\">" + std::to_string(k.First + k.Count - 1) + "<", 3000));
        EXPECT_THROW(w.SetPosition(k.Count), EDeviceError);
    }
}

TEST(IndiFocuserReplay, RelativeFocuserDirectionAndDefaultRange) {
    TScriptedServer server;
    // Only a relative position is defined, with neither a limit nor an abort switch. Hence the
    // default range of 100000 steps and no halt.
    server.OnReceive(
        "<getProperties",
        ConnectedDevice("F") +
            "<defSwitchVector device=\"F\" name=\"FOCUS_MOTION\" rule=\"OneOfMany\">"
            "<defSwitch name=\"FOCUS_INWARD\">Off</defSwitch><defSwitch name=\"FOCUS_OUTWARD\">On"
            "</defSwitch></defSwitchVector>\n"
            "<defNumberVector device=\"F\" name=\"REL_FOCUS_POSITION\" perm=\"rw\" state=\"Ok\">"
            "<defNumber name=\"FOCUS_RELATIVE_POSITION\">0</defNumber></defNumberVector>\n");
    TIndiFocuser f("127.0.0.1", server.Port(), "F");
    f.Connect();
    EXPECT_FALSE(f.Absolute);
    EXPECT_EQ(f.MaxStep, 100000);
    EXPECT_FALSE(f.CanHalt);
    // A relative move has no sign in INDI: -200 becomes the inward direction and a distance of
    // 200.
    f.Move(-200);
    ASSERT_TRUE(server.WaitReceived("FOCUS_RELATIVE_POSITION\">200<", 3000));
    const std::string sent = server.Received();
    // The direction has to stand before the distance, because the distance starts the move; the
    // other way round, the focuser would run outward, as its switches were set.
    EXPECT_NE(
        sent.find(
            "<oneSwitch name=\"FOCUS_INWARD\">On</oneSwitch><oneSwitch name=\"FOCUS_OUTWARD\">Off"
            "</oneSwitch></newSwitchVector>\n<newNumberVector device=\"F\" name=\"REL_FOCUS_POSITION\">"),
        std::string::npos);
    TFocuserStatus st;
    f.GetStatus(st);
    // The peer does not answer the move, so the driver counts as moving from the moment the
    // command is sent.
    EXPECT_TRUE(st.IsMoving);
    EXPECT_THROW(f.SetTempComp(true), EDeviceError);
}
