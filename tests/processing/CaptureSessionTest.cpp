/*
 * Drives TCaptureSession from the side of the frame source: Consume hands frames over, a writer
 * behind it saves them as FITS or SER, and the statistics and the files on disk are then compared
 * with what went in. Consume's result tells the source whether to go on, so limits, drops, stops
 * and write errors are all checked through it. Most tests call Finish before they look at files,
 * because writing runs on while the test thread continues. A hand-moved clock keeps time limits
 * exact, while real short waits let the writer progress.
 */
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "uCaptureSession.h"
#include "uFitsReader.h"

namespace {

// A clock the test moves by hand; waits are short real waits so the writer keeps going.
class TFakeClock : public TWorkerClock {
public:
    // Atomic because the test thread moves it while the session may read it from its own thread.
    // The unit is milliseconds: a step of 4999 is reported as 4.999 s.
    std::atomic<int64_t> Now{1000};
    int64_t Tick() override { return Now.load(); }
    // Waits at most 5 ms of real time whatever was asked, since fake time does not pass by itself
    // and a long wait would only slow the test.
    void WaitEvent(TEvent& Event, int32_t Ms, bool) override { Event.WaitFor(std::min(Ms, 5)); }
    void Sleep(int32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// Sample i holds seed * 31 + i, cut to 16 bits, so frames with different seeds differ and a test
// can rebuild the expected content from the seed alone. DateObs lies one hour before the local
// start time used in the settings file test, which keeps the two times apart in the output.
void MakeFrame(TQXFrame& f, int32_t w, int32_t h, uint16_t seed) {
    f.SetSize(w, h, 1);
    for (int64_t i = 0; i < f.SampleCount(); ++i)
        f.Data[size_t(i)] = uint16_t(seed * 31 + i);
    f.Exposure = 2;
    f.Gain = 120;
    f.Offset = 8;
    f.DateObs = EncodeDateTime(2024, 3, 5, 20, 7, 9, 250);
}

// Format 0 writes one FITS file per frame, 1 a SER sequence. No limit is set here, so a session
// runs until it is stopped unless the test adds one. The target token makes every base name start
// with "M42".
TCaptureSettings Settings(const std::string& Folder, int32_t Format = 0) {
    TCaptureSettings s;
    s.Format = Format;
    s.Folder = Folder;
    s.FileTemplate = "{target}";
    s.Meta.Object = "M42";
    return s;
}

// Stop comes first: it returns after the queue has been written out, so the numbers read here are
// final.
TCaptureStats Finish(TCaptureSession& s) {
    s.Stop();
    TCaptureStats st;
    s.GetStats(st);
    return st;
}

} // namespace

TEST(CaptureSession, FrameLimitQueuesExactlyTheLimit) {
    zorvtest::TempDir dir;
    TCaptureSettings st = Settings(dir.path().string());
    st.LimitKind = 1;
    st.LimitValue = 10;
    auto clock = std::make_shared<TFakeClock>();
    TCaptureSession s(st, clock);
    TQXFrame f;
    for (int i = 1; i <= 10; ++i) {
        MakeFrame(f, 16, 8, uint16_t(i));
        // The tenth call already returns false although its frame is accepted. The source thus
        // learns of the end with the last frame and need not offer another one.
        EXPECT_EQ(s.Consume(f), i < 10) << i;
    }
    // A frame offered after the limit is refused without being counted, so Received stays at 10.
    EXPECT_FALSE(s.Consume(f));
    const TCaptureStats stats = Finish(s);
    EXPECT_EQ(stats.Received, 10);
    EXPECT_EQ(stats.Written, 10);
    // Counts sample data only, 10 frames of 16 x 8 samples at 2 bytes, 2560 in all, without FITS
    // headers or padding.
    EXPECT_EQ(stats.BytesWritten, 10 * 16 * 8 * 2);
    EXPECT_TRUE(stats.Finished);
    EXPECT_DOUBLE_EQ(stats.Progress, 1.0);
    EXPECT_EQ(stats.LastFile, dir.file("M42_00010.fits"));
    for (int i = 1; i <= 10; ++i) {
        TQXFrame back;
        LoadImageFile(dir.file(fmt::sprintf("M42_%.5d.fits", i)), back);
        TQXFrame want;
        MakeFrame(want, 16, 8, uint16_t(i));
        // Has to be an ASSERT, because the comparison below reads this many samples from the
        // loaded frame.
        ASSERT_EQ(back.SampleCount(), want.SampleCount());
        EXPECT_TRUE(std::equal(want.Data.begin(), want.Data.begin() + want.SampleCount(), back.Data.begin()));
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("M42.CameraSettings.txt")));
}

TEST(CaptureSession, TimeLimitStartsAtTheFirstFrame) {
    zorvtest::TempDir dir;
    TCaptureSettings st = Settings(dir.path().string());
    st.LimitKind = 2;
    st.LimitValue = 5;
    auto clock = std::make_shared<TFakeClock>();
    TCaptureSession s(st, clock);
    TQXFrame f;
    MakeFrame(f, 4, 4, 1);
    clock->Now = 50000; // time before the first frame does not count
    EXPECT_TRUE(s.Consume(f));
    // 4999 ms after the first frame is still inside the 5 s limit.
    clock->Now = 54999;
    EXPECT_TRUE(s.Consume(f));
    TCaptureStats mid;
    s.GetStats(mid);
    EXPECT_NEAR(mid.ElapsedSec, 4.999, 1e-9);
    // Exactly 5000 ms reaches the limit. The frame that arrives then only ends the session and is
    // not saved, unlike the last frame of a frame limit.
    clock->Now = 55000;
    EXPECT_FALSE(s.Consume(f));
    const TCaptureStats stats = Finish(s);
    EXPECT_EQ(stats.Received, 2);
    EXPECT_EQ(stats.Written, 2);
    EXPECT_DOUBLE_EQ(stats.ElapsedSec, 5.0);
    EXPECT_DOUBLE_EQ(stats.Progress, 1.0);
}

TEST(CaptureSession, MemoryCapDropsButStaysRegistered) {
    zorvtest::TempDir dir;
    TCaptureSettings st = Settings(dir.path().string());
    st.MemoryMB = 1;
    TCaptureSession s(st, std::make_shared<TFakeClock>());
    // Leaves 1 MiB above the reserve, less than the 2 MiB frame needs, so neither the fixed share
    // nor free memory can take it.
    s.SetMemoryProbe([] { return TCaptureSession::kMemoryReserve + (int64_t(1) << 20); }); // no room
    TQXFrame f;
    MakeFrame(f, 1024, 1024, 1); // 2 MiB
    // A drop still returns true: lack of memory may pass, and false would make the source detach
    // for good.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(s.Consume(f));
    const TCaptureStats stats = Finish(s);
    EXPECT_EQ(stats.Dropped, 3);
    EXPECT_EQ(stats.Received, 0);
    EXPECT_EQ(stats.Written, 0);
    // -1 says that there is no limit to measure progress against, which 0 could not tell from a
    // limited session that has just begun.
    EXPECT_DOUBLE_EQ(stats.Progress, -1);
    EXPECT_DOUBLE_EQ(stats.ElapsedSec, 0);
    EXPECT_TRUE(stats.LastFile.empty());
}

// A writer held up (here: the first file's event waits) while frames keep coming: the queue
// grows past its fixed share as long as the machine has memory free, and only then drops.
TEST(CaptureSession, QueueGrowsWhileMemoryIsFree) {
    zorvtest::TempDir dir;
    TCaptureSettings st = Settings(dir.path().string());
    st.MemoryMB = 1;
    constexpr int64_t kMiB = int64_t(1) << 20;
    for (const bool shortOfMemory : {false, true}) {
        SCOPED_TRACE(shortOfMemory);
        // Clears the files of the first pass. The folder itself goes too, so the session has to
        // create it again.
        std::filesystem::remove_all(dir.path());
        TCaptureSession s(st, std::make_shared<TFakeClock>());
        // The real MemAvailable, or 40 MiB above the reserve.
        if (shortOfMemory) s.SetMemoryProbe([] { return TCaptureSession::kMemoryReserve + 40 * kMiB; });
        TEvent go{true, false};
        // Holds up the completion of files until the test sets the event. The handler runs for
        // each file, so one Set has to release all later calls as well. The 60 s bound keeps a
        // failed test from hanging.
        s.SetOnFileWritten([&](const std::string&, const TQXFrame&, const TFitsMeta&) { go.WaitFor(60000); });
        TQXFrame f;
        MakeFrame(f, 512, 512, 1); // 512 KiB
        // 120 frames of 512 KiB make 60 MiB. With 1 + 40 MiB allowed, 41 / 0.5 = 82 frames fit and
        // the other 38 are dropped, yet Consume keeps returning true.
        for (int i = 0; i < 120; ++i)
            EXPECT_TRUE(s.Consume(f));
        // Set only after the last frame is offered, so no memory was freed while the session
        // decided what to keep.
        go.Set();
        const TCaptureStats end = Finish(s);
        EXPECT_EQ(end.Received + end.Dropped, 120);
        EXPECT_EQ(end.Written, end.Received);
        if (!shortOfMemory) {
            EXPECT_EQ(end.Dropped, 0);
        } else {
            // 1 MiB of share and 40 MiB of free memory held 82 frames of the stalled writer.
            EXPECT_EQ(end.Received, 82);
        }
    }
}

TEST(CaptureSession, MemoryBelowOneMeansTheDefaultCap) {
    zorvtest::TempDir dir;
    TCaptureSettings st = Settings(dir.path().string());
    // Taken literally, a cap of 0 or -5 MB would leave no share for the queue at all.
    for (int32_t mb : {0, -5}) {
        st.MemoryMB = mb;
        TCaptureSession s(st, std::make_shared<TFakeClock>());
        TQXFrame f;
        MakeFrame(f, 1024, 1024, 1);
        EXPECT_TRUE(s.Consume(f));
        EXPECT_EQ(Finish(s).Dropped, 0);
    }
}

TEST(CaptureSession, StopDrainsTheQueue) {
    zorvtest::TempDir dir;
    TCaptureSession s(Settings(dir.path().string()), std::make_shared<TFakeClock>());
    TQXFrame f;
    for (int i = 0; i < 25; ++i) {
        MakeFrame(f, 64, 32, uint16_t(i));
        EXPECT_TRUE(s.Consume(f));
    }
    // Consume has only queued the frames, so without a draining Stop some of the 25 could be
    // missing.
    const TCaptureStats stats = Finish(s);
    EXPECT_EQ(stats.Written, stats.Received);
    EXPECT_EQ(stats.Written, 25);
    EXPECT_EQ(stats.Queued, 0);
    EXPECT_FALSE(s.Consume(f)); // a stopped session detaches
}

TEST(CaptureSession, RequestStopReturnsAtOnceAndFinishesLater) {
    zorvtest::TempDir dir;
    TCaptureSession s(Settings(dir.path().string()), std::make_shared<TFakeClock>());
    TQXFrame f;
    MakeFrame(f, 64, 32, 1);
    s.Consume(f);
    s.RequestStop();
    TCaptureStats st;
    // RequestStop does not wait, so the test polls for up to 2000 x 5 ms, about 10 s. The frame
    // queued before the request must still be written.
    for (int i = 0; i < 2000; ++i) {
        s.GetStats(st);
        if (st.Finished) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(st.Finished);
    EXPECT_EQ(st.Written, 1);
}

TEST(CaptureSession, FrameLimitBelowOneWritesNothing) {
    zorvtest::TempDir dir;
    // A single frame is already more than each of these limits allows, the fraction 0.4 included,
    // so the first call must refuse it.
    for (double v : {0.0, 0.4, -3.0}) {
        TCaptureSettings st = Settings(dir.path().string());
        st.LimitKind = 1;
        st.LimitValue = v;
        TCaptureSession s(st, std::make_shared<TFakeClock>());
        TQXFrame f;
        MakeFrame(f, 4, 4, 1);
        EXPECT_FALSE(s.Consume(f)) << v;
        const TCaptureStats stats = Finish(s);
        EXPECT_EQ(stats.Written, 0);
        // Dividing by a limit of 0 would give NaN, and a negative limit makes no sensible fraction
        // either.
        EXPECT_DOUBLE_EQ(stats.Progress, 0.0); // divided by 1
    }
    // Not even the settings file may appear, so files are created only once a frame has been
    // accepted.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CaptureSession, HugeFrameLimitNeverTrips) {
    zorvtest::TempDir dir;
    TCaptureSettings st = Settings(dir.path().string());
    st.LimitKind = 1;
    // Far beyond the int64_t range, where a plain conversion is undefined in C++ and could give a
    // negative limit that refuses the first frame.
    st.LimitValue = 1e300;
    TCaptureSession s(st, std::make_shared<TFakeClock>());
    TQXFrame f;
    MakeFrame(f, 4, 4, 1);
    EXPECT_TRUE(s.Consume(f));
    EXPECT_EQ(Finish(s).Written, 1);
}

TEST(CaptureSession, SerContinuesInAPartAfterASizeChange) {
    zorvtest::TempDir dir;
    TCaptureSession s(Settings(dir.path().string(), 1), std::make_shared<TFakeClock>());
    TQXFrame f;
    for (int i = 0; i < 3; ++i) {
        MakeFrame(f, 32, 16, uint16_t(i));
        s.Consume(f);
    }
    // A SER header holds one width and height for the whole file, so going from 32 x 16 to 16 x 16
    // needs a second file. The session goes on without an error.
    for (int i = 0; i < 2; ++i) {
        MakeFrame(f, 16, 16, uint16_t(i));
        s.Consume(f);
    }
    const TCaptureStats stats = Finish(s);
    EXPECT_TRUE(stats.Error.empty()) << stats.Error;
    EXPECT_EQ(stats.Written, 5);
    EXPECT_EQ(stats.LastFile, dir.file("M42_part2.ser"));
    // The SER header keeps its frame count as a little-endian number from byte 38. Two bytes are
    // enough here, and the cast to uint8_t stops a byte above 127 from turning negative.
    auto count = [](const std::string& name) {
        const std::string b = zorvtest::ReadFileBytes(name);
        return int(uint8_t(b[38])) | int(uint8_t(b[39])) << 8;
    };
    EXPECT_EQ(count(dir.file("M42.ser")), 3);
    EXPECT_EQ(count(dir.file("M42_part2.ser")), 2);
}

TEST(CaptureSession, SecondSessionGetsItsOwnBase) {
    zorvtest::TempDir dir;
    // The base must be free for either format: the SER session moves on to "M42_2" although no
    // "M42.ser" exists, because the first session used "M42". The third then gets "M42_3", with
    // the frame number after it.
    for (int32_t format : {0, 1, 0}) {
        TCaptureSession s(Settings(dir.path().string(), format), std::make_shared<TFakeClock>());
        TQXFrame f;
        MakeFrame(f, 8, 8, 1);
        s.Consume(f);
        Finish(s);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("M42_00001.fits")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("M42_2.ser")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("M42_2.CameraSettings.txt")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("M42_3_00001.fits")));
    // A base whose first FITS file exists without a settings file is not reused either.
    zorvtest::TempDir dir2;
    zorvtest::WriteFileBytes(dir2.file("M42_00001.fits"), "keep");
    {
        TCaptureSession s(Settings(dir2.path().string()), std::make_shared<TFakeClock>());
        TQXFrame f;
        MakeFrame(f, 8, 8, 1);
        s.Consume(f);
        // Numbering the frame instead of the base would have given "M42_00002.fits" and mixed two
        // sessions in one series.
        EXPECT_EQ(Finish(s).LastFile, dir2.file("M42_2_00001.fits"));
    }
    EXPECT_EQ(zorvtest::ReadFileBytes(dir2.file("M42_00001.fits")), "keep");
}

TEST(CaptureSession, BaseNameIsFixedForTheSession) {
    zorvtest::TempDir dir;
    TCaptureSession s(Settings(dir.path().string()), std::make_shared<TFakeClock>());
    TQXFrame f;
    MakeFrame(f, 8, 8, 1);
    s.Consume(f);
    TFitsMeta m;
    m.Object = "M31";
    m.Filter = "Ha";
    // The first frame may still be queued at this moment. It must keep the object it was consumed
    // with, so metadata belongs to a frame from Consume on and is not looked up when the file is
    // written.
    s.SetMeta(m);
    s.Consume(f);
    const TCaptureStats stats = Finish(s);
    EXPECT_EQ(stats.LastFile, dir.file("M42_00002.fits"));
    EXPECT_EQ(ReadFitsKeyword(stats.LastFile, "OBJECT"), "M31");
    EXPECT_EQ(ReadFitsKeyword(dir.file("M42_00001.fits"), "OBJECT"), "M42");
}

TEST(CaptureSession, WriteFailureStopsTheSession) {
    zorvtest::TempDir dir;
    zorvtest::WriteFileBytes(dir.file("plain"), "x");
    // Two ways to fail: a folder below a regular file, which cannot be created, and a blank folder
    // name, which is refused with a message.
    for (const std::string& folder : {dir.file("plain") + "/sub", std::string("  ")}) {
        TCaptureSession s(Settings(folder), std::make_shared<TFakeClock>());
        TQXFrame f;
        MakeFrame(f, 8, 8, 1);
        // Still true, because the folder is first used by the writer, after the frame has been
        // queued.
        EXPECT_TRUE(s.Consume(f));
        TCaptureStats st;
        // The error arrives from the writer at an unknown moment, so the test polls for some 4 s
        // at most.
        for (int i = 0; i < 2000 && !st.Finished; ++i) {
            s.GetStats(st);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(st.Finished);
        EXPECT_FALSE(st.Error.empty());
        EXPECT_EQ(st.Written, 0);
        EXPECT_TRUE(st.LastFile.empty());
        EXPECT_FALSE(s.Consume(f));
        s.GetStats(st);
        // The refused second frame is not counted.
        EXPECT_EQ(st.Received, 1);
        if (folder == "  ") {
            EXPECT_EQ(st.Error, "Enter a folder for captures.");
        }
    }
}

TEST(CaptureSession, FileWrittenEventCarriesTheFile) {
    zorvtest::TempDir dir;
    TCaptureSession s(Settings(dir.path().string()), std::make_shared<TFakeClock>());
    std::vector<std::string> names;
    std::vector<int64_t> numbers;
    // The handler fills lists of this test, which are read only after Finish, when no more calls
    // can come.
    s.SetOnFileWritten([&](const std::string& n, const TQXFrame& f, const TFitsMeta& m) {
        names.push_back(n);
        numbers.push_back(f.FrameNo);
        EXPECT_EQ(m.Object, "M42");
    });
    TQXFrame f;
    MakeFrame(f, 8, 8, 1);
    s.Consume(f);
    s.Consume(f);
    Finish(s);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], dir.file("M42_00002.fits"));
    // The same frame object is consumed twice, so the numbers 1 and 2 come from the session, not
    // from the caller.
    EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2}));
}

// The next frame is written while a file is being completed, and a file has its name only once
// it is complete: while the event of file 1 holds the second stage, file 2 appears under its
// temporary name only.
TEST(CaptureSession, NextFrameIsWrittenWhileAFileIsCompleted) {
    zorvtest::TempDir dir;
    TCaptureSession s(Settings(dir.path().string()), std::make_shared<TFakeClock>());
    // Set in the handler and read by the test, possibly on different threads.
    std::atomic<bool> sawNextData{false}, nextHadName{false};
    s.SetOnFileWritten([&](const std::string& n, const TQXFrame&, const TFitsMeta&) {
        if (n != dir.file("M42_00001.fits")) return;
        // Real time, because the fake clock stands still here and would never end the wait. If
        // writing and completing did not overlap, the loop would give up after 20 s and leave
        // sawNextData false.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sawNextData && std::chrono::steady_clock::now() < until) {
            sawNextData = std::filesystem::exists(dir.file("M42_00002.fits.tmp"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Looked up while this handler still holds file 1, so file 2 cannot have been completed
        // yet.
        nextHadName = std::filesystem::exists(dir.file("M42_00002.fits"));
    });
    TQXFrame f;
    MakeFrame(f, 64, 48, 1);
    for (int i = 0; i < 3; ++i)
        s.Consume(f);
    const TCaptureStats stats = Finish(s);
    EXPECT_TRUE(sawNextData);
    EXPECT_FALSE(nextHadName);
    EXPECT_EQ(stats.Written, 3);
    EXPECT_EQ(stats.Queued, 0);
    EXPECT_EQ(stats.LastFile, dir.file("M42_00003.fits"));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(std::filesystem::exists(dir.file(fmt::sprintf("M42_%.5d.fits", i)))) << i;
        EXPECT_FALSE(std::filesystem::exists(dir.file(fmt::sprintf("M42_%.5d.fits.tmp", i)))) << i;
    }
}

TEST(CaptureSession, SettingsFileByteForByte) {
    zorvtest::TempDir dir;
    TCaptureSettings st = Settings(dir.path().string(), 1);
    st.LimitKind = 1;
    st.LimitValue = 100;
    st.Meta.Filter = "Ha";
    st.Meta.HasCoords = true;
    st.Meta.RA = 5.5;
    st.Meta.Dec = -5.25;
    // Has no line break at its end, so the writer has to add one before the blank line that closes
    // the section.
    st.CameraText = "Name=Sim\r\nSensor=X";
    TCaptureSession s(st, std::make_shared<TFakeClock>(), EncodeDateTime(2024, 3, 5, 21, 7, 9));
    TQXFrame f;
    MakeFrame(f, 8, 6, 1);
    f.BinX = 2;
    f.BinY = 2;
    f.StartX = 4;
    f.StartY = 2;
    f.Exposure = 2.5;
    f.Temperature = -10;
    f.MaxADU = 4095;
    s.Consume(f);
    Finish(s);
    // Start comes from the time given to the constructor, StartUTC from the first frame's DateObs.
    // RA is in hours, so 5.5 becomes 05 30 00.0, and Dec -5.25 degrees becomes -05 15 00. ROI
    // lists the origin before the size. Every line ends in CR LF, also the last.
    const std::string want = "[ZorvCapture]\r\n"
                             "Start=2024-03-05 21:07:09 (local)\r\n"
                             "StartUTC=2024-03-05T20:07:09.250\r\n"
                             "Format=SER\r\n"
                             "Limit=100 frames\r\n"
                             "Target=M42\r\n"
                             "Filter=Ha\r\n"
                             "RA=05 30 00.0  Dec=-05 15 00\r\n"
                             "\r\n"
                             "[Camera]\r\n"
                             "Name=Sim\r\nSensor=X\r\n"
                             "\r\n"
                             "[Settings]\r\n"
                             "Exposure=2.5 s\r\n"
                             "Gain=120\r\n"
                             "Offset=8\r\n"
                             "Binning=2x2\r\n"
                             "ROI=4,2 8x6\r\n"
                             "Channels=1\r\n"
                             "MaxADU=4095\r\n"
                             "SensorType=" +
                             TQXFrame::SensorTypeName(0) +
                             "\r\n"
                             "Temperature=-10.0 C\r\n";
    EXPECT_EQ(zorvtest::ReadFileBytes(dir.file("M42.CameraSettings.txt")), want);
}
