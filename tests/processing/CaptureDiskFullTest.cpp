// A capture that fills its disk: the program re-runs itself in a private mount namespace with a
// tmpfs of a few MiB as the capture folder, where the inner test checks what was left behind.
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "uCaptureSession.h"

namespace {

TCaptureStats RunUntilFailure(const std::string& Folder, int32_t Format) {
    TCaptureSettings s;
    s.Format = Format;
    s.Folder = Folder;
    s.FileTemplate = "full";
    TCaptureSession session(s);
    TQXFrame f;
    f.SetSize(512, 512, 1); // 512 KiB of samples
    TCaptureStats st;
    for (int i = 0; i < 40 && !st.Finished; ++i) {
        for (int64_t k = 0; k < f.SampleCount(); ++k)
            f.Data[size_t(k)] = uint16_t(k * 7 + i);
        session.Consume(f);
        // One frame at a time, so the failing frame is the only one lost.
        for (int w = 0; w < 4000; ++w) {
            session.GetStats(st);
            if (st.Queued == 0 || st.Finished) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    session.Stop();
    session.GetStats(st);
    return st;
}

} // namespace

TEST(CaptureDiskFull, InsideTmpfs) {
    const std::string dir = zorvtest::SmallTmpfs();
    if (dir.empty()) GTEST_SKIP() << "runs inside the namespace of FullDiskKeepsEarlierFiles";
    const std::string fitsDir = dir + "/fits";
    const TCaptureStats a = RunUntilFailure(fitsDir, 0);
    EXPECT_TRUE(a.Finished);
    EXPECT_NE(a.Error.find("No space left"), std::string::npos) << a.Error;
    EXPECT_GE(a.Written, 1);
    EXPECT_EQ(a.LastFile, fitsDir + fmt::sprintf("/full_%.5d.fits", a.Written));
    int64_t fits = 0;
    for (const auto& e : std::filesystem::directory_iterator(fitsDir)) {
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        fits += e.path().extension() == ".fits";
    }
    EXPECT_EQ(fits, a.Written);
    if (zorvtest::MissingPythonModules({"astropy"}).empty()) {
        const zorvtest::ProcessResult r = zorvtest::RunPython(R"(
import sys, glob
from astropy.io import fits
names = sorted(glob.glob(sys.argv[1] + '/*.fits'))
for i, n in enumerate(names):
    with fits.open(n) as h:
        assert h[0].data.shape == (512, 512)
        assert h[0].header['FRAMENO'] == i + 1
print(len(names))
)",
                                                              {fitsDir});
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    std::filesystem::remove_all(fitsDir);

    const std::string serDir = dir + "/ser";
    const TCaptureStats b = RunUntilFailure(serDir, 1);
    EXPECT_TRUE(b.Finished);
    EXPECT_NE(b.Error.find("No space left"), std::string::npos) << b.Error;
    EXPECT_GE(b.Written, 1);
    const std::string ser = zorvtest::ReadFileBytes(serDir + "/full.ser");
    ASSERT_GE(ser.size(), 178u);
    const auto* h = reinterpret_cast<const uint8_t*>(ser.data());
    const int64_t count = int64_t(h[38]) | int64_t(h[39]) << 8 | int64_t(h[40]) << 16 | int64_t(h[41]) << 24;
    EXPECT_EQ(count, b.Written);
    const int64_t frames = int64_t(ser.size() - 178) / (512 * 512 * 2);
    EXPECT_EQ(frames, b.Written); // whole frames only; a trailer that fits is smaller than a frame
}

TEST(CaptureDiskFull, FullDiskKeepsEarlierFiles) {
    ZORV_RUN_ON_SMALL_TMPFS("3m", "CaptureDiskFull.InsideTmpfs");
}
