// Captures from the built-in simulator through the camera worker and has outside readers check
// the files: astropy and fitsverify the FITS frames, ffprobe and ffmpeg the SER videos;.
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "CaptureChecks.h"
#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "uCameraWorker.h"
#include "uCaptureSession.h"
#include "uImageTypes.h"

using namespace capturetest;

TEST(CaptureInterop, FitsFramesReadByAstropyAndFitsverify) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    ZORV_REQUIRE_PROGRAM("/usr/bin/fitsverify");
    zorvtest::TempDir dir;
    const TCaptureSettings s = SimSettings(dir.path().string(), 0, 4);
    TRecordingSink rec;
    const TCaptureStats st = CaptureFromSimulator(s, rec);
    CheckCapturedFits(dir, s, st, rec, "10ms", 0.01);
    const std::string settings = zorvtest::ReadFileBytes(dir.file("M 42/M 42_Ha_10ms.CameraSettings.txt"));
    EXPECT_NE(settings.find("Format=FITS\r\nLimit=4 frames\r\nTarget=M 42\r\nFilter=Ha\r\n"),
              std::string::npos);
}

TEST(CaptureInterop, SerVideoReadByFfprobeAndFfmpeg) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/ffprobe");
    ZORV_REQUIRE_PROGRAM("/usr/bin/ffmpeg");
    zorvtest::TempDir dir;
    const int n = 5;
    TRecordingSink rec;
    const TCaptureStats st = CaptureFromSimulator(SimSettings(dir.path().string(), 1, n), rec);
    ASSERT_TRUE(st.Error.empty()) << st.Error;
    ASSERT_EQ(st.Written, n);
    const std::string ser = dir.file("M 42/M 42_Ha_10ms.ser");
    ASSERT_EQ(st.LastFile, ser);
    const TQXFrame& f0 = *rec.Frames[0];
    const zorvtest::ProcessResult p = zorvtest::RunProgram(
        {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,pix_fmt,nb_read_frames", "-of", "default=noprint_wrappers=1", ser});
    ASSERT_EQ(p.exitCode, 0) << p.output;
    EXPECT_NE(p.output.find(fmt::sprintf("width=%d\n", f0.Width)), std::string::npos) << p.output;
    EXPECT_NE(p.output.find(fmt::sprintf("height=%d\n", f0.Height)), std::string::npos) << p.output;
    EXPECT_NE(p.output.find(fmt::sprintf("nb_read_frames=%d", n)), std::string::npos) << p.output;
    const bool eight = f0.MaxADU < 256;
    EXPECT_NE(p.output.find(eight ? "pix_fmt=gray\n" : "pix_fmt=gray16"), std::string::npos) << p.output;
    // The header's byte-order field is 0, which ffmpeg takes for big-endian while the samples
    // are little-endian, as most SER readers expect. Decoding in the stream's own format passes
    // the stored bytes through unchanged, so they are compared as written.
    const size_t at = p.output.find("pix_fmt=");
    ASSERT_NE(at, std::string::npos);
    const std::string pixFmt = p.output.substr(at + 8, p.output.find('\n', at) - at - 8);
    const std::string out = dir.file("pixels.raw");
    const zorvtest::ProcessResult d = zorvtest::RunProgram(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", ser, "-f", "rawvideo", "-pix_fmt", pixFmt, out});
    ASSERT_EQ(d.exitCode, 0) << d.output;
    const std::string bytes = zorvtest::ReadFileBytes(out);
    const size_t per = size_t(f0.SampleCount()) * (eight ? 1 : 2);
    ASSERT_EQ(bytes.size(), per * n);
    for (int i = 0; i < n; ++i) {
        const TQXFrame& f = *rec.Frames[size_t(i)];
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data()) + per * size_t(i);
        int64_t bad = 0;
        for (int64_t k = 0; k < f.SampleCount(); ++k) {
            const uint16_t v = eight ? b[k] : uint16_t(b[2 * k] | b[2 * k + 1] << 8);
            bad += v != f.Data[size_t(k)];
        }
        EXPECT_EQ(bad, 0) << "frame " << i;
    }
}
