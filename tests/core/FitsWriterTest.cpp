/*
 * Checks the FITS writer at three levels: single cards from TCardList, whole headers and streams
 * from a TQXFrame with TFitsMeta, and files on disk. Card picks one card out of a header by
 * keyword, and MakeFrame fills a frame with a known ramp. Files are written under a temporary name
 * and moved into place, so a failed save must leave the earlier file intact. The last test hands
 * finished files to fitsverify and astropy, so the writer is not judged by this project's own
 * reader alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>

#include "TestSupport.h"
#include "uFitsReader.h"
#include "uFitsWriter.h"

namespace {

// Walks the text in steps of 80 and returns the first card with that keyword, or an empty string,
// so comparing with "" tests that a card is absent. A whole file can be passed too, since the
// header comes before the data.
std::string Card(const std::string& header, const std::string& key) {
    for (size_t i = 0; i + 80 <= header.size(); i += 80) {
        std::string k = header.substr(i, 8);
        while (!k.empty() && k.back() == ' ')
            k.pop_back();
        if (k == key) return header.substr(i, 80);
    }
    return {};
}

// Neighbouring samples differ by 37, so the first RGB pixel is 0, 37, 74 and a mix-up of channels
// or rows is visible.
void MakeFrame(TQXFrame& f, int w, int h, int c) {
    f.SetSize(w, h, c);
    for (size_t i = 0; i < size_t(w) * h * c; ++i)
        f.Data[i] = uint16_t(i * 37);
}

} // namespace

TEST(FitsWriter, CardLayout) {
    TCardList c;
    c.AddFloat("EXPTIME", 5, "[s] exposure time");
    // The text is UTF-8, and its accented letters must come out as plain ASCII. The literal is
    // split because the final c would otherwise be read as another hex digit of the escape before
    // it.
    c.AddString("OBJECT", "M\xC4\x9Bs\xC3\xAD"
                          "c");
    c.AddString("OBSERVER", "it's");
    c.AddBool("SIMPLE", true);
    c.AddInt("naxis1", 6248, "width");
    ASSERT_EQ(c.Text.size(), 5u * 80);
    // Each card takes 80 characters, so card n starts at 80 * n. Numbers end in column 30, and a
    // whole float keeps its decimal point.
    EXPECT_EQ(c.Text.substr(0, 50), "EXPTIME =                  5.0 / [s] exposure time");
    EXPECT_EQ(c.Text.substr(80, 20), "OBJECT  = 'Mesic   '");
    // Strings are padded to at least 8 characters between the quotes, and the doubled quote counts
    // as two of them. The closing quote therefore lands in column 20.
    EXPECT_EQ(c.Text.substr(160, 22), "OBSERVER= 'it''s   '  ");
    EXPECT_EQ(c.Text.substr(240, 30), "SIMPLE  =                    T");
    EXPECT_EQ(c.Text.substr(320, 38), "NAXIS1  =                 6248 / width");
    EXPECT_EQ(FormatFitsFloat(0.1), "0.1");
    EXPECT_EQ(FormatFitsFloat(-12.25), "-12.25");
}

TEST(FitsWriter, LongStringKeepsWholeDoubledQuotes) {
    // Of the 80 columns, 10 go to the keyword and "= " and 2 to the enclosing quotes, which leaves
    // 68 for the text. Both strings are longer than that once the quote is doubled.
    TCardList c;
    c.AddString("OBJECT", std::string(66, 'a') + "'b");
    // 66 letters and a doubled quote make 68 characters: the cut falls after the pair.
    EXPECT_EQ(c.Text.substr(10, 70), "'" + std::string(66, 'a') + "'''");
    TCardList d;
    d.AddString("OBJECT", std::string(67, 'a') + "'b");
    // 67 letters and one quote of the pair fit: the lone quote is dropped.
    EXPECT_EQ(d.Text.substr(10, 69), "'" + std::string(67, 'a') + "'");
    // The column freed by the dropped quote is a blank. Half a pair left there would be read as
    // the closing quote followed by stray text.
    EXPECT_EQ(d.Text[79], ' ');
}

TEST(FitsWriter, FinishPadsOnlyToTheNextBlock) {
    TCardList c;
    // 35 cards and END make 36 * 80 = 2880 characters, exactly one block. Padding must not add an
    // empty second one.
    for (int i = 0; i < 35; ++i)
        c.AddInt("K" + std::to_string(i), i);
    c.Finish();
    EXPECT_EQ(c.Text.size(), 2880u);
    EXPECT_EQ(c.Text.substr(35 * 80, 3), "END");
}

TEST(FitsWriter, SixteenBitSamplesAndFileSize) {
    TQXFrame f;
    f.SetSize(100, 100, 1);
    std::fill(f.Data.begin(), f.Data.end(), 0);
    f.Data[0] = 0;
    f.Data[1] = 32768;
    f.Data[2] = 65535;
    std::ostringstream os;
    WriteFitsFrameStream(os, f, TFitsMeta{});
    const std::string s = os.str();
    // 10000 samples take 20000 bytes, which are padded to 7 blocks of 2880, or 20160.
    ASSERT_EQ(s.size(), 2880u + 20160u);
    // Samples are stored as signed big-endian values less 32768: 0 becomes 80 00, 32768 becomes 00
    // 00 and 65535 becomes 7F FF. The length is given because the literal contains zero bytes.
    EXPECT_EQ(s.substr(2880, 6), std::string("\x80\x00\x00\x00\x7f\xff", 6));
    EXPECT_NE(Card(s, "BZERO"), "");
}

TEST(FitsWriter, EightBitAndMetadataCards) {
    TQXFrame f;
    f.SetSize(2, 1, 1);
    f.MaxADU = 255;
    // Above the 8-bit range on purpose: it must be written as 255, while plain truncation would
    // give 44.
    f.Data[0] = 300;
    f.Data[1] = 7;
    f.Temperature = -10.125; // exactly between -10.13 and -10.12: ties to even
    TFitsMeta m;
    m.PixelSizeX = 3.76;
    m.PixelSizeY = std::nan("");
    m.FocalLength = 0;
    const std::string h = BuildFitsFrameHeader(f, m);
    EXPECT_EQ(Card(h, "BITPIX").substr(10, 20), std::string(19, ' ') + "8");
    EXPECT_EQ(Card(h, "BZERO"), "");
    EXPECT_NE(Card(h, "XPIXSZ"), "");
    EXPECT_EQ(Card(h, "YPIXSZ"), ""); // unknown height: no card at all
    // A focal length of 0 counts as unknown and, like NaN above, produces no card.
    EXPECT_EQ(Card(h, "FOCALLEN"), "");
    EXPECT_EQ(Card(h, "CCD-TEMP").substr(10, 20), std::string(14, ' ') + "-10.12");
    std::ostringstream os;
    WriteFitsFrameStream(os, f, m);
    // The header text already includes its padding, so its length is the offset of the first
    // sample.
    EXPECT_EQ(os.str().substr(h.size(), 2), std::string("\xff\x07", 2));
    // One above the byte range switches to 16 bits; column 30 holds the last digit of BITPIX.
    f.MaxADU = 256;
    EXPECT_EQ(Card(BuildFitsFrameHeader(f, m), "BITPIX").substr(29, 1), "6");
}

TEST(FitsWriter, BayerAndExtraCards) {
    TQXFrame f;
    f.SetSize(4, 4, 1);
    f.SensorType = 2;
    f.StartX = 1;
    // Extra cards are raw header text, so this one is filled up to 80 characters to keep the
    // following cards aligned.
    f.ExtraCards = std::string("CAMKEY  = 'x'") + std::string(67, ' ');
    std::string h = BuildFitsFrameHeader(f, TFitsMeta{});
    // The pattern already includes the start column, so the offset card must be 0. A reader that
    // adds the offset would otherwise shift the pattern twice.
    EXPECT_EQ(Card(h, "BAYERPAT").substr(10, 10), "'GRBG    '");
    EXPECT_EQ(Card(h, "XBAYROFF").substr(29, 1), "0");
    EXPECT_EQ(Card(h, "CAMKEY"), ""); // a sub-frame never carries the camera's full-frame cards
    f.StartX = 0;
    h = BuildFitsFrameHeader(f, TFitsMeta{});
    EXPECT_EQ(Card(h, "CAMKEY").substr(0, 13), "CAMKEY  = 'x'");
    // Three channels hold complete colours, so the Bayer card goes away even though the sensor
    // type is still 2.
    f.SetSize(4, 4, 3);
    h = BuildFitsFrameHeader(f, TFitsMeta{});
    EXPECT_EQ(Card(h, "BAYERPAT"), "");
    EXPECT_NE(Card(h, "NAXIS3"), "");
}

TEST(FitsWriter, FrameFileIsMovedIntoPlace) {
    zorvtest::TempDir dir;
    // Neither subdirectory exists yet, so the save has to create them.
    const std::string name = dir.file("sub/dir/a.fits");
    TQXFrame f, g;
    MakeFrame(f, 7, 5, 1);
    WriteFitsFrame(name, f, TFitsMeta{});
    EXPECT_FALSE(std::filesystem::exists(name + ".tmp"));
    LoadImageFile(name, g);
    ASSERT_EQ(g.Width, 7);
    EXPECT_TRUE(std::equal(f.Data.begin(), f.Data.begin() + 35, g.Data.begin()));
}

// astropy and fitsverify judge every kind of file the writer produces.
// A frame or stack whose data does not reach the disk is not saved: the call raises, the
// file that was there stays and no temporary is left. Runs inside FailedSyncIsAFailedSave.
TEST(FitsWriterFailingFsync, SavesRaiseAndKeepTheOldFile) {
    zorvtest::TempDir dir;
    // In an ordinary run fsync works and there is nothing to test, hence the skip.
    if (!zorvtest::FailFsync(dir.path().string())) GTEST_SKIP() << "runs inside FailedSyncIsAFailedSave";
    TQXFrame f;
    f.SetSize(8, 6, 1);
    const std::vector<float> stack(8 * 6, 1.5f);
    const std::pair<const char*, std::function<void(const std::string&)>> saves[] = {
        {"frame", [&](const std::string& n) { WriteFitsFrame(n, f, TFitsMeta{}); }},
        {"stack", [&](const std::string& n) { WriteFitsStack(n, 8, 6, 1, stack, f, TFitsMeta{}, 3, 9.0); }},
    };
    for (const auto& [what, save] : saves) {
        SCOPED_TRACE(what);
        const std::string name = dir.file(std::string(what) + ".fits");
        // An existing file is needed to tell a save that failed before the move from one that had
        // already replaced its target.
        zorvtest::WriteFileBytes(name, "old");
        try {
            save(name);
            ADD_FAILURE() << "saved";
        } catch (const std::exception& e) {
            // This is the system's text for EIO, which shows that the sync error itself reaches
            // the caller.
            EXPECT_NE(std::string(e.what()).find("Input/output error"), std::string::npos) << e.what();
        }
        EXPECT_EQ(zorvtest::ReadFileBytes(name), "old");
        EXPECT_FALSE(std::filesystem::exists(name + ".tmp"));
    }
}

TEST(FitsWriter, FailedSyncIsAFailedSave) {
    // The filter selects the suite above, which skips itself in an ordinary run.
    EXPECT_TRUE(zorvtest::InnerRunPassed(zorvtest::RunSelfWithFailingFsync("FitsWriterFailingFsync.*")));
}

TEST(FitsWriterInterop, AstropyReadsWhatWeWrite) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    ZORV_REQUIRE_PROGRAM("/usr/bin/fitsverify");
    zorvtest::TempDir dir;
    TQXFrame mono, rgb, byte;
    MakeFrame(mono, 31, 17, 1);
    mono.Data[0] = 0;
    mono.Data[1] = 65535;
    mono.SensorType = 2;
    mono.Exposure = 2.5;
    mono.Temperature = -9.87;
    mono.DateObs = EncodeDateTime(2024, 5, 1, 21, 3, 7, 250);
    mono.FrameNo = 12;
    MakeFrame(rgb, 9, 4, 3);
    MakeFrame(byte, 5, 3, 1);
    byte.MaxADU = 255;
    // The last two samples are 260 and 280, above the 8-bit limit, and must both be read back as
    // 255.
    for (size_t i = 0; i < 15; ++i)
        byte.Data[i] = uint16_t(i * 20);
    TFitsMeta m;
    m.Object = "NGC 7000 'x'";
    m.Instrument = "Sim";
    m.PixelSizeX = m.PixelSizeY = 3.76;
    m.FocalLength = 420;
    m.HasCoords = true;
    // In hours: 0.9876 h is 59.256 minutes and 0.256 minutes is 15.36 seconds, so the header shows
    // 20 59 15.4.
    m.RA = 20.9876;
    m.Dec = 44.33;
    m.HasSite = true;
    m.Latitude = 50.1;
    m.Longitude = 14.4;
    m.HasFocuser = true;
    m.FocuserPos = 1234;
    m.FocuserTemp = 3.25;
    m.Filter = "Ha";
    WriteFitsFrame(dir.file("mono.fits"), mono, m);
    WriteFitsFrame(dir.file("rgb.fits"), rgb, m);
    WriteFitsFrame(dir.file("byte.fits"), byte, TFitsMeta{});
    std::vector<float> stack(6 * 4 * 3);
    // Starts at -3 so that negative values and halves are covered; a stack is stored as floats and
    // must keep both. Sample 5 is -0.5.
    for (size_t i = 0; i < stack.size(); ++i)
        stack[i] = float(i) * 0.5f - 3;
    WriteFitsStack(dir.file("stack.fits"), 6, 4, 3, stack, mono, m, 10, 25.0);
    for (const char* n : {"mono.fits", "rgb.fits", "byte.fits", "stack.fits"}) {
        const auto r = zorvtest::RunProgram({"/usr/bin/fitsverify", "-q", dir.file(n)});
        EXPECT_EQ(r.exitCode, 0) << n << "\n" << r.output;
        EXPECT_NE(r.output.find("verification OK"), std::string::npos) << r.output;
    }
    // Ends each number with a comma, as flat does in the script, so a longer last number cannot
    // match as a prefix.
    auto dump = [](const TQXFrame& f, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += std::to_string(f.Data[i]) + ",";
        return s;
    };
    // Prints one tagged line per file for the checks below. FITS keeps colour as separate planes,
    // so the script moves the plane axis last to get the interleaved order of the frame's buffer.
    const auto r = zorvtest::RunPython(R"PY(
import sys, numpy as np
from astropy.io import fits
d = sys.argv[1]
def flat(a): return ",".join(str(int(v)) for v in a) + ","
h = fits.open(d + "/mono.fits")[0]
print("MONO", flat(h.data.ravel()))
print("HDR", h.header["OBJECT"], h.header["BAYERPAT"], h.header["DATE-OBS"], h.header["EXPTIME"],
      h.header["CCD-TEMP"], h.header["FRAMENO"], h.header["OBJCTRA"], h.header["FOCTEMP"], h.header["XPIXSZ"])
r = fits.open(d + "/rgb.fits")[0].data          # planes, rows, columns
print("RGB", flat(np.moveaxis(r, 0, -1).ravel()))
b = fits.open(d + "/byte.fits")[0].data
print("BYTE", b.dtype, flat(b.ravel()))
s = fits.open(d + "/stack.fits")[0]
print("STACK", s.header["STACKCNT"], s.header["TOTALEXP"], float(np.moveaxis(s.data, 0, -1).ravel()[5]),
      np.allclose(np.moveaxis(s.data, 0, -1).ravel(), np.arange(72) * 0.5 - 3))
)PY",
                                       {dir.path().string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("MONO " + dump(mono, 31 * 17)), std::string::npos) << r.output;
    EXPECT_NE(
        r.output.find("HDR NGC 7000 'x' RGGB 2024-05-01T21:03:07.250 2.5 -9.87 12 20 59 15.4 3.25 3.76"),
        std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("RGB " + dump(rgb, 9 * 4 * 3)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("BYTE uint8 0,20,40,60,80,100,120,140,160,180,200,220,240,255,255,"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("STACK 10 25.0 -0.5 True"), std::string::npos) << r.output;
}
