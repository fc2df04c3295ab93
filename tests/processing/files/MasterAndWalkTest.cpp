// Dark and flat averages against numpy, and the folder search over trees with links that loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <cmath>

#include "TestSupport.h"
#include "files/uColorFiles.h"
#include "uFitsReader.h"
#include "uFitsWriter.h"

namespace fs = std::filesystem;

namespace {

// V holds the pixels in row order and should have W * H values: the copy takes its length from V
// and checks nothing against the frame's buffer. The metadata is left at its defaults, so only
// size and pixels matter to these tests.
void WriteFrame(const std::string& Name, int32_t W, int32_t H, const std::vector<uint16_t>& V) {
    TQXFrame f;
    f.SetSize(W, H, 1);
    std::copy(V.begin(), V.end(), f.Data.begin());
    WriteFitsFrame(Name, f, TFitsMeta{});
}

} // namespace

TEST(BuildMasterInterop, MeanMatchesNumpyAndSkipsOtherSizes) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    zorvtest::TempDir dir;
    // Five 7 x 5 frames whose mean has halves (to even), and values near both ends of the range.
    std::vector<std::string> files;
    for (int k = 0; k < 4; ++k) {
        std::vector<uint16_t> v(35);
        // Pixel 0 is 65535 and pixel 1 is 0 in each frame, so their means must come out unchanged.
        // The others differ by k. For i = 2 the values 1954, 1957, 1960 and 1963 have the mean
        // 1958.5, which goes to the even 1958; for i = 3 the extra 1 in the last frame gives
        // 2935.75, so 2936.
        for (int i = 0; i < 35; ++i)
            v[size_t(i)] = uint16_t(i == 0   ? 65535
                                    : i == 1 ? 0
                                             : (i * 977 + k * 3 + (k == 3 ? i % 2 : 0)) % 65536);
        files.push_back(dir.file("d" + std::to_string(k) + ".fits"));
        WriteFrame(files.back(), 7, 5, v);
    }
    // The 8 × 5 frame goes in between good ones, so the frames after a skipped one must still be
    // counted. The test refers to it as files[2] from here on.
    files.insert(files.begin() + 2, dir.file("big.fits"));
    WriteFrame(files[2], 8, 5, std::vector<uint16_t>(40, 7));

    TQXFrame master;
    std::vector<std::string> log;
    ASSERT_TRUE(BuildMaster(files, "Dark", master, log, nullptr));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Dark: big.fits has a different size (8 × 5), skipped");
    EXPECT_EQ(log[1], "Dark: average of 4 frames (7 × 5)");

    std::vector<std::string> args;
    for (const auto& f : files)
        if (f != files[2]) args.push_back(f);
    // Python gets only the four equal frames, as numpy could not add the odd shape. np.round also
    // takes halves to even, and the divisor leaves out argv[0], which is not a file.
    const auto py = zorvtest::RunPython(R"PY(
import sys, numpy as np
from astropy.io import fits
s = sum(fits.getdata(f).astype(np.float64) for f in sys.argv[1:])
m = np.clip(np.round(s / (len(sys.argv) - 1)), 0, 65535).astype(np.int64)
print(' '.join(str(v) for v in m.ravel()))
)PY",
                                        args);
    ASSERT_EQ(py.exitCode, 0) << py.output;
    std::istringstream in(py.output);
    for (int i = 0; i < 35; ++i) {
        // If the output ends early, v stays -1, which no 16-bit pixel can equal.
        int v = -1;
        in >> v;
        EXPECT_EQ(master.Data[size_t(i)], v) << i;
    }
}

TEST(BuildMaster, DoubleSumsKeepTheHalfOfManyFullScaleFrames) {
    // 600 frames of 65535 and 65534 alternating: the mean 65534.5 rounds to even. A float sum
    // of these would lose the low bits and round up to 65535.
    zorvtest::TempDir dir;
    std::vector<std::string> files;
    for (int k = 0; k < 600; ++k) {
        files.push_back(dir.file("f" + std::to_string(k) + ".fits"));
        WriteFrame(files.back(), 4, 4, std::vector<uint16_t>(16, k % 2 ? 65534 : 65535));
    }
    // This checks the premise of the test. The sum is 39,320,700, and above 2^24 = 16,777,216 a
    // float can no longer hold each whole number. If the float sum came out right here, these
    // frames could not tell it from a double sum.
    float fsum = 0;
    for (int k = 0; k < 600; ++k)
        fsum += k % 2 ? 65534.0f : 65535.0f;
    ASSERT_EQ(std::nearbyint(fsum / 600.0f), 65535.0f) << "the float sum loses the half";

    TQXFrame master;
    std::vector<std::string> log;
    int32_t calls = 0;
    // Done must start at 0 and rise by one per call. Returning true lets the run go on.
    ASSERT_TRUE(BuildMaster(files, "Flat", master, log, [&](int32_t Done, int32_t Total, const std::string&) {
        EXPECT_EQ(Done, calls++);
        EXPECT_EQ(Total, 600);
        return true;
    }));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(master.Data[size_t(i)], 65534);
    EXPECT_EQ(log.back(), "Flat: average of 600 frames (4 × 4)");
}

TEST(BuildMaster, OneFileStopAndUnreadableFile) {
    zorvtest::TempDir dir;
    WriteFrame(dir.file("m.fits"), 3, 2, {1, 2, 3, 4, 5, 6});
    TQXFrame master;
    std::vector<std::string> log;
    // With a single file the log gives its name and size instead of an average.
    ASSERT_TRUE(BuildMaster({dir.file("m.fits")}, "Dark", master, log, nullptr));
    EXPECT_EQ(log, std::vector<std::string>{"Dark: m.fits (3 × 2)"});
    EXPECT_EQ(master.Data[5], 6);

    log.clear();
    int32_t asked = 0;
    // The callback answers true once and then false, so the run stops at the second of three
    // files. A stopped run returns false, asks no further and logs nothing.
    EXPECT_FALSE(BuildMaster({dir.file("m.fits"), dir.file("m.fits"), dir.file("m.fits")}, "Dark", master,
                             log, [&](int32_t, int32_t, const std::string&) { return ++asked < 2; }));
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(log.empty());
    zorvtest::WriteFileBytes(dir.file("bad.fits"), "not a fits file");
    // An unreadable file ends the run with an exception, unlike a frame of another size, which is
    // logged and skipped.
    EXPECT_THROW(BuildMaster({dir.file("m.fits"), dir.file("bad.fits")}, "Dark", master, log, nullptr),
                 Exception);
}

TEST(FindFitsFiles, LinksToParentAndSiblingEndAndListEachFileOnce) {
    zorvtest::TempDir dir;
    const fs::path root = dir.path() / "night";
    fs::create_directories(root / "L");
    fs::create_directories(root / "R" / "deep");
    // A backslash is an ordinary character in a Linux name. The checks at the end need paths to be
    // split at the slash alone.
    fs::create_directories(root / "with \\ back slash");
    for (const char* f : {"L/a 1.fits", "L/b.FIT", "R/c.fts", "R/deep/d.xisf", "R/notes.txt", "R/e.png",
                          "with \\ back slash/f\\g.fits", "top.fits"})
        zorvtest::WriteFileBytes((root / f).string(), "x");
    fs::create_directory_symlink("..", root / "R" / "deep" / "up"); // back to R
    fs::create_directory_symlink("../L", root / "R" / "toL");       // a sibling
    fs::create_directory_symlink(root, root / "L" / "loop");        // the root itself
    ::mkfifo((root / "R" / "pipe.fits").c_str(), 0600);             // never offered

    std::vector<std::string> list;
    FindFitsFiles(root.string(), list);
    const std::string r = root.string() + "/";
    // A folder's own files come before those of its subfolders, and both go by name. L is searched
    // before R/toL leads there again, so its files stand under L. Extensions match in either case,
    // and text, PNG and the pipe are left out.
    const std::vector<std::string> expected = {
        r + "top.fits", r + "L/a 1.fits",    r + "L/b.FIT",
        r + "R/c.fts",  r + "R/deep/d.xisf", r + "with \\ back slash/f\\g.fits",
    };
    EXPECT_EQ(list, expected);
    EXPECT_EQ(FileNameOnly(expected.back()), "f\\g.fits");
    EXPECT_EQ(FolderOf(expected.back()), r + "with \\ back slash");

    // A folder that does not exist gives an empty list, not an exception.
    list.clear();
    FindFitsFiles((root / "nothing").string(), list);
    EXPECT_TRUE(list.empty());
}
