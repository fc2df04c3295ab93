// What the stack-from-files list reads of each file: FITS files written by astropy with the
// keywords and layouts cameras and other programs produce, XISF and RAW files, and files that
// are no images at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "TestSupport.h"
#include "files/uColorFiles.h"
#include "stack/uColorStack.h"

namespace fs = std::filesystem;

namespace {

// Writes the fixtures into argv[1]. The D exponent of EXPTIME is not something astropy writes,
// so that card is patched in by hand.
const char* kWriter = R"PY(
import sys, os, numpy as np
from astropy.io import fits
d = sys.argv[1]
os.makedirs(os.path.join(d, 'Red'), exist_ok=True)
rng = np.random.default_rng(5)
def noise(h=64, w=64):
    return (1000 + rng.normal(0, 10, (h, w))).astype(np.uint16)
def write(name, data, **keys):
    h = fits.Header()
    for k, v in keys.items():
        h[k.replace('_', '-')] = v
    fits.PrimaryHDU(data, h).writeto(os.path.join(d, name), overwrite=True)
write('comp.fits', np.stack([noise()] * 3), FILTER='L')
write('dark.fits', noise(), IMAGETYP='Dark Frame', FILTER='L')
write('Red/Ha_001.fits', noise(), FILTER='Ha', EXPTIME=60.0, DATE_OBS='2024-03-01T20:00:00')
write('exp30.fits', noise(), FILTER='G', EXPTIME=99.0)
write('exposure.fits', noise(), FILTER='B', EXPOSURE=120)
write('frame_001.fits', noise(), FILTER='Ha')
y, x = np.mgrid[0:200, 0:200]
img = 1000 + rng.normal(0, 5, (200, 200))
for cx, cy in ((50, 60), (140, 40), (100, 150)):
    img += 20000 * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * 1.5 ** 2))
write('three.fits', img.astype(np.uint16), FILTER='L')
p = os.path.join(d, 'exp30.fits')
b = bytearray(open(p, 'rb').read())
i = b.find(b'EXPTIME =')
b[i:i + 80] = b'EXPTIME =              3.0D+01 / hand-written'.ljust(80)
open(p, 'wb').write(bytes(b))
)PY";

// One expected outcome per read. NoChannelNeeded is passed to the reader, and the other fields are
// compared with what it returns.
struct TCase {
    const char* File;
    bool NoChannelNeeded;
    const char* Note; // "" usable
    int Channel;      // -1 none
    double Exposure;
};

} // namespace

// The fixtures separate the sources of channel and exposure. Red/Ha_001.fits has the filter Ha,
// which gives no channel in frame_001.fits, so its folder must supply red. exp30.fits was written
// with 99 s and then patched to 3.0D+01, so reading 30 proves that the D exponent is understood.
// exposure.fits has only the EXPOSURE keyword.
TEST(ColorFileInfoInterop, ClassifiesAstropyFiles) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    zorvtest::TempDir dir;
    const auto py = zorvtest::RunPython(kWriter, {dir.path().string()});
    ASSERT_EQ(py.exitCode, 0) << py.output;

    // frame_001.fits is listed twice: its unknown filter makes it unusable when a channel is
    // needed, and doesn't matter when none is. Files without an exposure keyword are expected to
    // report 0.
    const TCase cases[] = {
        {"comp.fits", false, "color (composite) frame", -1, 0},
        {"dark.fits", false, "calibration frame (dark frame)", -1, 0},
        {"Red/Ha_001.fits", false, "", ccR, 60},
        {"exp30.fits", false, "", ccG, 30},
        {"exposure.fits", false, "", ccB, 120},
        {"frame_001.fits", false, "unknown filter \"Ha\"", -1, 0},
        {"frame_001.fits", true, "", -1, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.File);
        TColorFileInfo info;
        ReadColorFileInfo(info, dir.file(c.File), true, 8, c.NoChannelNeeded);
        EXPECT_EQ(info.Note, c.Note);
        // A file is preselected for use exactly when there is no note against it.
        EXPECT_EQ(info.Use, info.Note.empty());
        EXPECT_EQ(info.HasChannel, c.Channel >= 0);
        // The channel value is compared only when the file has one.
        if (c.Channel >= 0) {
            EXPECT_EQ(info.Channel, c.Channel);
        }
        EXPECT_DOUBLE_EQ(info.Exposure, c.Exposure);
        // Unusable files are never loaded, usable ones are measured.
        EXPECT_EQ(info.Measured, info.Note.empty());
        // The size is expected for rejected files too, including the composite with its three
        // planes of 64 x 64.
        EXPECT_EQ(info.Width, 64);
        EXPECT_EQ(info.Height, 64);
    }
    TColorFileInfo ha;
    // With measuring turned off the header values are still filled in, but Measured stays false.
    ReadColorFileInfo(ha, dir.file("Red/Ha_001.fits"), false, 8, false);
    EXPECT_EQ(ha.Filter, "Ha");
    EXPECT_EQ(ha.DateObs, "2024-03-01T20:00:00");
    EXPECT_FALSE(ha.Measured);

    // Three stars are counted, but a FWHM needs MinStars of them.
    TColorFileInfo three;
    // Three stars are below the minimum of 8 passed here, so the width is NaN while the count is
    // still reported. The second read lowers the minimum to 3.
    ReadColorFileInfo(three, dir.file("three.fits"), true, 8, false);
    EXPECT_TRUE(three.Measured);
    EXPECT_EQ(three.Stars, 3);
    EXPECT_TRUE(std::isnan(three.Fwhm));
    ReadColorFileInfo(three, dir.file("three.fits"), true, 3, false);
    // The stars are Gaussians with a sigma of 1.5 px, and the full width at half maximum is 2.3548
    // times sigma, about 3.53 px.
    EXPECT_NEAR(three.Fwhm, 1.5 * 2.3548, 0.8);
}

TEST(ColorFileInfo, BadFilesKeepTheirMessageAsNote) {
    zorvtest::TempDir dir;
    zorvtest::WriteFileBytes(dir.file("empty_L.fits"), "");
    zorvtest::WriteFileBytes(dir.file("text_L.fits"), std::string(5000, 'x'));
    // A header that claims far more data than the file holds.
    std::string header;
    // FITS header cards are 80 characters wide without line ends, so each is padded with spaces.
    // The header must fill whole blocks of 2880 bytes, hence the resize below. It announces 4000 x
    // 3000 samples of 2 bytes, 24,000,000 bytes, and 100 follow.
    for (const char* c : {"SIMPLE  =                    T", "BITPIX  =                   16",
                          "NAXIS   =                    2", "NAXIS1  =                 4000",
                          "NAXIS2  =                 3000", "FILTER  = 'L       '", "END"})
        header += std::string(c) + std::string(80 - std::strlen(c), ' ');
    header.resize(2880, ' ');
    zorvtest::WriteFileBytes(dir.file("short_L.fits"), header + std::string(100, '\0'));
    zorvtest::WriteFileBytes(dir.file("M31_R_1.cr2"), std::string(4000, 'r'));
    // The list ends with a file that is never created, so a path that can't be opened must also
    // end in a note.
    for (const char* name :
         {"empty_L.fits", "text_L.fits", "short_L.fits", "M31_R_1.cr2", "missing_L.fits"}) {
        SCOPED_TRACE(name);
        TColorFileInfo info;
        ReadColorFileInfo(info, dir.file(name), true, 8, false);
        EXPECT_FALSE(info.Note.empty());
        EXPECT_FALSE(info.Use);
        EXPECT_FALSE(info.Measured);
    }
    TColorFileInfo info;
    ReadColorFileInfo(info, dir.file("short_L.fits"), true, 8, false);
    EXPECT_EQ(info.Width, 4000) << "the header's size stays until the frame is read";
}

TEST(ColorFileInfo, XisfFileTakesItsChannelFromTheName) {
    zorvtest::TempDir dir;
    const int w = 40, h = 30;
    std::string block;
    for (int i = 0; i < w * h; ++i) {
        // The samples vary between 1000 and 1049 and are stored low byte first, two bytes each,
        // which makes the block 2400 bytes long.
        const int v = 1000 + (i * 7919) % 50;
        block += char(v & 0xFF);
        block += char(v >> 8);
    }
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\"><Image geometry=\"40:30:1\" "
        "sampleFormat=\"UInt16\" colorSpace=\"Gray\" location=\"attachment:0000000000:" +
        std::to_string(block.size()) + "\"></Image></xisf>";
    // The data begins after the 16-byte file header and the XML, but the XML itself has to state
    // that position. A placeholder of ten digits is replaced by a number padded to the same ten
    // digits, so the XML keeps its length and the computed position stays right.
    const std::string pos = std::to_string(16 + xml.size());
    xml.replace(xml.find("0000000000"), 10, std::string(10 - pos.size(), '0') + pos);
    std::string file = "XISF0100";
    // The header is the 8-byte signature, the XML length as four bytes with the lowest first, and
    // four zero bytes. Together they make the 16 counted in pos.
    for (int i = 0; i < 4; ++i)
        file += char((xml.size() >> (8 * i)) & 0xFF);
    file += std::string(4, '\0') + xml + block;
    zorvtest::WriteFileBytes(dir.file("NGC7000_B_001.xisf"), file);

    TColorFileInfo info;
    ReadColorFileInfo(info, dir.file("NGC7000_B_001.xisf"), true, 8, false);
    EXPECT_EQ(info.Note, "");
    EXPECT_TRUE(info.HasChannel);
    // The XML names no filter, so blue can only come from the "_B_" in the file name.
    EXPECT_EQ(info.Channel, ccB);
    EXPECT_TRUE(info.Measured);
    EXPECT_EQ(info.Width, w);
    EXPECT_EQ(info.Height, h);
}
