// Masters from the built-in simulator through the camera worker and TCalibration, checked
// against numpy: a dark is rint(mean) of the raw frames; a flat taken with the dark applied is
// the mean of the clamped raw - dark + pedestal.
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "uCalibration.h"
#include "uCameraWorker.h"
#include "uCaptureSession.h"
#include "uFitsReader.h"
#include "uImageTypes.h"

namespace {

// Keeps the raw frame, then calibrates it as the window's calibration does.
class TRawTap : public TFrameCalibrator {
public:
    explicit TRawTap(TCalibration& C) : Cal(C) {}
    bool Apply(TQXFrame& Frame) override {
        {
            std::lock_guard<std::mutex> lock(Lock);
            Raw.push_back(std::make_unique<TQXFrame>());
            Raw.back()->Assign(Frame);
        }
        return Cal.Apply(Frame);
    }
    TCalibration& Cal;
    std::mutex Lock;
    std::vector<std::unique_ptr<TQXFrame>> Raw;
};

// Registers the averager, runs the camera until it is done and returns the master with the raw
// frames it was made from (the first Count the tap saw after the averager was added).
std::unique_ptr<TQXFrame> BuildMaster(TCameraWorker& Worker, TRawTap& Tap, int Count) {
    TFrameAverager avg(Count);
    {
        std::lock_guard<std::mutex> lock(Tap.Lock);
        Tap.Raw.clear();
    }
    Worker.AddSink(&avg);
    Worker.SetRunning(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!avg.Done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Worker.SetRunning(false);
    Worker.RemoveSink(&avg);
    EXPECT_TRUE(avg.Done());
    // An exposure still under way must not reach the next series' raw frames.
    const auto idle = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Worker.GetPhase() != cpIdle && std::chrono::steady_clock::now() < idle)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return avg.GetMaster();
}

void WriteRawStack(const std::string& Name, const std::vector<std::unique_ptr<TQXFrame>>& Frames, int Count) {
    std::ofstream out(Name, std::ios::binary);
    for (int i = 0; i < Count; ++i)
        out.write(reinterpret_cast<const char*>(Frames[size_t(i)]->Data.data()),
                  std::streamsize(Frames[size_t(i)]->ByteSize()));
}

} // namespace

TEST(MasterInterop, DarkAndFlatEqualNumpy) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    zorvtest::TempDir dir;
    TCalibration cal;
    TRawTap tap(cal);
    TCameraWorker worker(std::make_unique<capture::TSimCamera>(false));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (worker.GetState() != wsConnected && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(worker.GetState(), wsConnected);
    worker.QueueFloat(cmExposure, 0.01);
    worker.QueueRoi(0, 0, 200, 120, 1);
    worker.Calibration.store(&tap);
    const int n = 7;

    std::unique_ptr<TQXFrame> dark = BuildMaster(worker, tap, n);
    ASSERT_TRUE(dark);
    ASSERT_GE(tap.Raw.size(), size_t(n));
    EXPECT_EQ(dark->FrameNo, n);
    TFitsMeta meta;
    meta.ImageType = kImageTypeDark;
    const std::string darkFile = dir.file("Masters/master_dark.fits");
    WriteFitsFrame(darkFile, *dark, meta);
    WriteRawStack(dir.file("dark.raw"), tap.Raw, n);

    cal.SetDark(dark.get(), "master_dark.fits");
    cal.SetDarkEnabled(true);
    const int32_t pedestal = FrameMedian(*dark);
    std::unique_ptr<TQXFrame> flat = BuildMaster(worker, tap, n);
    ASSERT_TRUE(flat);
    meta.ImageType = kImageTypeFlat;
    const std::string flatFile = dir.file("Masters/master_flat.fits");
    WriteFitsFrame(flatFile, *flat, meta);
    WriteRawStack(dir.file("flat.raw"), tap.Raw, n);
    worker.Calibration.store(nullptr);
    EXPECT_TRUE(worker.StopAndWait());

    const zorvtest::ProcessResult r = zorvtest::RunPython(
        R"(
import sys, numpy as np
from astropy.io import fits
d, n, w, h, ped, maxadu = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
raw = np.fromfile(d + '/dark.raw', '<u2').reshape(n, h, w).astype(np.float64)
with fits.open(d + '/Masters/master_dark.fits') as f:
    dark = f[0].data.astype(np.int64)
    assert f[0].header['IMAGETYP'] == 'Dark Frame'
    assert f[0].header['FRAMENO'] == n
want = np.rint(raw.mean(axis=0)).astype(np.int64)
assert np.array_equal(dark, want), np.abs(dark - want).max()
rawf = np.fromfile(d + '/flat.raw', '<u2').reshape(n, h, w).astype(np.int64)
cal = np.clip(rawf - dark[None, :, :] + ped, 0, maxadu)
wantf = np.rint(cal.mean(axis=0)).astype(np.int64)
with fits.open(d + '/Masters/master_flat.fits') as f:
    flat = f[0].data.astype(np.int64)
    assert f[0].header['IMAGETYP'] == 'Flat Field'
assert np.array_equal(flat, wantf), np.abs(flat - wantf).max()
print('ok', dark.mean(), flat.mean())
)",
        {dir.path().string(), std::to_string(n), std::to_string(dark->Width), std::to_string(dark->Height),
         std::to_string(pedestal), std::to_string(dark->MaxADU)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The master loads back as it was written.
    TQXFrame back;
    LoadImageFile(darkFile, back);
    EXPECT_TRUE(std::equal(back.Data.begin(), back.Data.begin() + back.SampleCount(), dark->Data.begin()));
}
