// Shared by the capture interop tests: a sink that records the frames a session was given, a
// capture through the camera worker to its frame limit, and the outside checks of the FITS files.
#pragma once

#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "uCameraWorker.h"
#include "uCaptureSession.h"
#include "uImageTypes.h"

namespace capturetest {

// Polls Done on the calling thread about every 5 ms, on a clock that changes of the system time
// don't move.
inline bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and gives a timeout of 0 a single check.
    return Done();
}

// Keeps a copy of every frame the camera delivers.
class TRecordingSink : public TFrameSink {
public:
    bool Consume(TQXFrame& Frame) override {
        std::lock_guard<std::mutex> lock(Lock);
        // Frames past the 64th are accepted but not kept, which bounds the memory. A capture
        // checked against this recorder therefore can't have a limit above 64 frames.
        if (Frames.size() < 64) {
            Frames.push_back(std::make_unique<TQXFrame>());
            Frames.back()->Assign(Frame);
        }
        return true;
    }
    // Guards Frames while the camera delivers. CheckCapturedFits reads Frames without it, which
    // relies on CaptureFrom having removed the sink and stopped the worker first.
    std::mutex Lock;
    std::vector<std::unique_ptr<TQXFrame>> Frames;
};

inline void WriteRaw(const std::string& Name, const TQXFrame& f) {
    // The file holds bare samples in the machine's byte order with no header. The Python check
    // reads them as little-endian and takes the shape from its list. Leaving the function closes
    // the file, so it is complete before another program opens it.
    std::ofstream out(Name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.Data.data()), std::streamsize(f.ByteSize()));
}

inline TCaptureSettings SimSettings(const std::string& Folder, int32_t Format, int32_t Frames) {
    TCaptureSettings s;
    s.Format = Format;
    s.Folder = Folder;
    // With the templates below, a 10 ms exposure lands in "M 42/M 42_Ha_10ms", followed by a frame
    // number for FITS.
    s.SubfolderTemplate = "{target}";
    s.FileTemplate = "{target}_{filter}_{exp}";
    s.LimitKind = 1;
    s.LimitValue = Frames;
    // The Python script in CheckCapturedFits has the object, filter, image type and pixel size
    // written out as literals, so a change to them here must be made there too.
    s.Meta.Instrument = "Simulator Cam";
    s.Meta.Object = "M 42";
    s.Meta.Filter = "Ha";
    s.Meta.ImageType = kImageTypeLight;
    s.Meta.PixelSizeX = 3.76;
    s.Meta.PixelSizeY = 3.76;
    s.CameraText = "Name=Simulator";
    return s;
}

// Runs a session to its frame limit on a camera through the worker and returns its statistics;
// Recorder gets the frames the session was given.
inline TCaptureStats CaptureFrom(std::unique_ptr<TAstroCamera> Camera, const TCaptureSettings& Settings,
                                 TRecordingSink& Recorder, double Exposure) {
    TCameraWorker worker(std::move(Camera));
    // The checks here are EXPECT because ASSERT can't be used in a function that returns a value.
    // After a timeout the code still runs on through the shutdown below.
    EXPECT_TRUE(WaitUntil([&] { return worker.GetState() == wsConnected; }, 60000));
    worker.QueueFloat(cmExposure, Exposure);
    worker.QueueRoi(0, 0, 320, 200, 1);
    worker.QueueInt(cmGain, 120);
    TCaptureSession session(Settings);
    // Both sinks are attached before the camera runs, so neither misses the first frame and
    // recorded frame i can be compared with file i + 1.
    worker.AddSink(&Recorder);
    worker.AddSink(&session);
    worker.SetRunning(true);
    TCaptureStats st;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Each poll refreshes st, so the lambda both fetches the statistics and tests them.
            session.GetStats(st);
            return st.Finished;
        },
        120000));
    worker.SetRunning(false);
    // The session is a local declared after the worker and so is destroyed before it; it must be
    // detached by then, or the worker would keep a dangling pointer.
    worker.RemoveSink(&session);
    worker.RemoveSink(&Recorder);
    session.Stop();
    // Read again after Stop, since the values from the polling loop date from before the session
    // was closed.
    session.GetStats(st);
    EXPECT_TRUE(worker.StopAndWait());
    return st;
}

inline TCaptureStats CaptureFromSimulator(const TCaptureSettings& Settings, TRecordingSink& Recorder) {
    return CaptureFrom(std::make_unique<capture::TSimCamera>(false), Settings, Recorder, 0.01);
}

// Every captured FITS file passes fitsverify, and astropy finds the recorded frame's samples and
// the header cards of its metadata in it.
inline void CheckCapturedFits(const zorvtest::TempDir& Dir, const TCaptureSettings& Settings,
                              const TCaptureStats& St, TRecordingSink& Rec, const std::string& ExpToken,
                              double Exposure) {
    const int n = int(Settings.LimitValue);
    ASSERT_TRUE(St.Error.empty()) << St.Error;
    ASSERT_EQ(St.Written, n);
    // The recorder may hold more than n frames, as the camera runs on until the finished session
    // is noticed; only the first n are compared.
    ASSERT_GE(Rec.Frames.size(), size_t(n));
    std::string list;
    for (int i = 0; i < n; ++i) {
        const TQXFrame& f = *Rec.Frames[size_t(i)];
        // The precision .5 pads the number with zeros, and files count from 1: i = 0 gives "M 42/M
        // 42_Ha_10ms_00001.fits" for the token 10ms.
        const std::string name = Dir.file(fmt::sprintf("M 42/M 42_Ha_%s_%.5d.fits", ExpToken, i + 1));
        ASSERT_TRUE(std::filesystem::exists(name)) << name;
        const std::string raw = Dir.file(fmt::sprintf("frame%d.raw", i));
        WriteRaw(raw, f);
        // One line per frame with twelve fields, in the order in which the script unpacks them; a
        // changed field must change in both places. A temperature that is not a number prints as
        // nan, and the script then expects no CCD-TEMP card.
        list += fmt::sprintf("%s|%s|%d|%d|%d|%s|%d|%d|%d|%.2f|%s|%.6f\n", name, raw, f.Width, f.Height, i + 1,
                             FormatFitsDateTime(f.DateObs), f.Gain, f.Offset, f.BinX, f.Temperature,
                             Settings.Meta.Instrument, Exposure);
        const zorvtest::ProcessResult v = zorvtest::RunProgram({"/usr/bin/fitsverify", "-q", name});
        EXPECT_EQ(v.exitCode, 0) << v.output;
        EXPECT_NE(v.output.find("OK"), std::string::npos) << v.output;
    }
    zorvtest::WriteFileBytes(Dir.file("list.txt"), list);
    // One Python run checks the whole list, and a failed assert ends it with a non-zero exit code.
    // The temperature tolerance of 0.006 covers the up to 0.005 lost by writing two decimals.
    // XPIXSZ is expected to grow with binning: 3.76 at 1, 7.52 at 2.
    const zorvtest::ProcessResult r = zorvtest::RunPython(R"(
import sys, math, numpy as np
from astropy.io import fits
for line in open(sys.argv[1]).read().splitlines():
    name, raw, w, h, no, date, gain, offset, binx, temp, inst, exp = line.split('|')
    with fits.open(name) as hd:
        h0 = hd[0].header
        data = hd[0].data
        want = np.fromfile(raw, '<u2').reshape(int(h), int(w))
        assert data.shape == want.shape, (data.shape, want.shape)
        assert np.array_equal(data.astype(np.uint16), want), name
        assert h0['IMAGETYP'] == 'Light Frame', h0['IMAGETYP']
        assert h0['DATE-OBS'] == date, (h0['DATE-OBS'], date)
        assert h0['FRAMENO'] == int(no), h0['FRAMENO']
        assert h0['INSTRUME'] == inst, h0['INSTRUME']
        assert h0['OBJECT'] == 'M 42'
        assert h0['FILTER'] == 'Ha'
        assert abs(h0['EXPTIME'] - float(exp)) < 1e-6, h0['EXPTIME']
        assert h0['GAIN'] == int(gain) and h0['OFFSET'] == int(offset)
        assert h0['XBINNING'] == int(binx)
        assert abs(h0['XPIXSZ'] - 3.76 * int(binx)) < 1e-6, h0['XPIXSZ']
        if temp == 'nan':
            assert 'CCD-TEMP' not in h0
        else:
            assert abs(h0['CCD-TEMP'] - float(temp)) < 0.006, (h0['CCD-TEMP'], temp)
print('ok')
)",
                                                          {Dir.file("list.txt")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

} // namespace capturetest
