// Captures from the built-in simulator through the camera worker and has outside readers check
// the files: astropy and fitsverify the FITS frames, ffprobe and ffmpeg the SER videos.
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "uCameraWorker.h"
#include "uCaptureSession.h"
#include "uImageTypes.h"

namespace {

bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Done();
}

// Keeps a copy of every frame the camera delivers.
class TRecordingSink : public TFrameSink {
public:
    bool Consume(TQXFrame& Frame) override {
        std::lock_guard<std::mutex> lock(Lock);
        if (Frames.size() < 64) {
            Frames.push_back(std::make_unique<TQXFrame>());
            Frames.back()->Assign(Frame);
        }
        return true;
    }
    std::mutex Lock;
    std::vector<std::unique_ptr<TQXFrame>> Frames;
};

void WriteRaw(const std::string& Name, const TQXFrame& f) {
    std::ofstream out(Name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.Data.data()), std::streamsize(f.ByteSize()));
}

TCaptureSettings SimSettings(const std::string& Folder, int32_t Format, int32_t Frames) {
    TCaptureSettings s;
    s.Format = Format;
    s.Folder = Folder;
    s.SubfolderTemplate = "{target}";
    s.FileTemplate = "{target}_{filter}_{exp}";
    s.LimitKind = 1;
    s.LimitValue = Frames;
    s.Meta.Instrument = "Simulator Cam";
    s.Meta.Object = "M 42";
    s.Meta.Filter = "Ha";
    s.Meta.ImageType = kImageTypeLight;
    s.Meta.PixelSizeX = 3.76;
    s.Meta.PixelSizeY = 3.76;
    s.CameraText = "Name=Simulator";
    return s;
}

// Runs a session to its frame limit on the simulator and returns the frames it was given.
TCaptureStats CaptureFromSimulator(const TCaptureSettings& Settings, TRecordingSink& Recorder) {
    TCameraWorker worker(std::make_unique<capture::TSimCamera>(false));
    EXPECT_TRUE(WaitUntil([&] { return worker.GetState() == wsConnected; }, 60000));
    worker.QueueFloat(cmExposure, 0.01);
    worker.QueueRoi(0, 0, 320, 200, 1);
    worker.QueueInt(cmGain, 120);
    TCaptureSession session(Settings);
    worker.AddSink(&Recorder);
    worker.AddSink(&session);
    worker.SetRunning(true);
    TCaptureStats st;
    EXPECT_TRUE(WaitUntil(
        [&] {
            session.GetStats(st);
            return st.Finished;
        },
        120000));
    worker.SetRunning(false);
    worker.RemoveSink(&session);
    worker.RemoveSink(&Recorder);
    session.Stop();
    session.GetStats(st);
    EXPECT_TRUE(worker.StopAndWait());
    return st;
}

} // namespace

TEST(CaptureInterop, FitsFramesReadByAstropyAndFitsverify) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    ZORV_REQUIRE_PROGRAM("/usr/bin/fitsverify");
    zorvtest::TempDir dir;
    const int n = 4;
    TRecordingSink rec;
    const TCaptureStats st = CaptureFromSimulator(SimSettings(dir.path().string(), 0, n), rec);
    ASSERT_TRUE(st.Error.empty()) << st.Error;
    ASSERT_EQ(st.Written, n);
    ASSERT_GE(rec.Frames.size(), size_t(n));
    std::string list;
    for (int i = 0; i < n; ++i) {
        const TQXFrame& f = *rec.Frames[size_t(i)];
        const std::string name = dir.file(fmt::sprintf("M 42/M 42_Ha_10ms_%.5d.fits", i + 1));
        ASSERT_TRUE(std::filesystem::exists(name)) << name;
        const std::string raw = dir.file(fmt::sprintf("frame%d.raw", i));
        WriteRaw(raw, f);
        list += fmt::sprintf("%s|%s|%d|%d|%d|%s|%d|%d|%d|%.2f\n", name, raw, f.Width, f.Height, i + 1,
                             FormatFitsDateTime(f.DateObs), f.Gain, f.Offset, f.BinX, f.Temperature);
        const zorvtest::ProcessResult v = zorvtest::RunProgram({"/usr/bin/fitsverify", "-q", name});
        EXPECT_EQ(v.exitCode, 0) << v.output;
        EXPECT_NE(v.output.find("OK"), std::string::npos) << v.output;
    }
    zorvtest::WriteFileBytes(dir.file("list.txt"), list);
    const zorvtest::ProcessResult r = zorvtest::RunPython(R"(
import sys, numpy as np
from astropy.io import fits
for line in open(sys.argv[1]).read().splitlines():
    name, raw, w, h, no, date, gain, offset, binx, temp = line.split('|')
    with fits.open(name) as hd:
        h0 = hd[0].header
        data = hd[0].data
        want = np.fromfile(raw, '<u2').reshape(int(h), int(w))
        assert data.shape == want.shape, (data.shape, want.shape)
        assert np.array_equal(data.astype(np.uint16), want), name
        assert h0['IMAGETYP'] == 'Light Frame', h0['IMAGETYP']
        assert h0['DATE-OBS'] == date, (h0['DATE-OBS'], date)
        assert h0['FRAMENO'] == int(no), h0['FRAMENO']
        assert h0['INSTRUME'] == 'Simulator Cam'
        assert h0['OBJECT'] == 'M 42'
        assert h0['FILTER'] == 'Ha'
        assert abs(h0['EXPTIME'] - 0.01) < 1e-9, h0['EXPTIME']
        assert h0['GAIN'] == int(gain) and h0['OFFSET'] == int(offset)
        assert h0['XBINNING'] == int(binx)
        assert abs(h0['XPIXSZ'] - 3.76 * int(binx)) < 1e-6, h0['XPIXSZ']
        assert abs(h0['CCD-TEMP'] - float(temp)) < 0.006, (h0['CCD-TEMP'], temp)
print('ok')
)",
                                                          {dir.file("list.txt")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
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
