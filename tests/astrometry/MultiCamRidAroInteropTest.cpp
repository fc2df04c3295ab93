// A synchronised run on three simulator Alpaca servers of ZorvRidAro, each on its own port of
// 127.0.0.1: every camera's frames arrive with their cards, and astropy reads them.
#include <gtest/gtest.h>

#include "../ridaro/app/RidAroFreePort.h"
#include "RidAroAlpaca.h"
#include "RidAroSkyCamera.h"
#include "TestSupport.h"
#include "uMultiCam.h"

TEST(MultiCamRidAroInterop, ThreeSimulatorServersGiveFramesOnEveryCamera) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    zorvtest::TempDir dir;
    // Set before the first server is created, so the simulators keep their configuration in the
    // temporary folder and not in the user's own.
    setenv("ZORV_CONFIG_DIR", dir.file("config").c_str(), 1);
    std::vector<std::unique_ptr<TRidAroServer>> servers;
    TMultiCamSpecs specs;
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<TRidAroServer> s;
        // Another process can take the port between the moment it was found free and the bind in
        // Start(), so up to five ports are tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            s = std::make_unique<TRidAroServer>(FreeLoopbackPort(), SkyCameraFactory());
            s->BindAddress = "127.0.0.1";
            if (s->Start()) break;
            // Leaves the pointer empty after a failed start, which is what the assertion below the
            // loop tests.
            s.reset();
        }
        ASSERT_TRUE(s) << "no simulator server started";
        specs.push_back({std::string(1, char('A' + i)), "127.0.0.1", int32_t(s->Port.load()), 0});
        servers.push_back(std::move(s));
    }
    TMultiCamOptions o = DefaultMultiCamOptions();
    o.Folder = dir.file("frames");
    o.Count = 2;
    o.ExposureS = 0.2;
    o.Target = "M 13";
    const TMultiCamResult r = RunMultiCamSequence(std::make_shared<TMultiCamRun>(specs, o));
    // The servers are stopped before the result is asserted, since a failed ASSERT leaves the test
    // at once.
    for (auto& s : servers)
        s->Stop();
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Files, 6);
    // The frame size and contents belong to the simulator, so the script asks only for a
    // two-dimensional image above 16 x 16. The cards are checked as strictly as the scripted
    // cameras' ones: right ID and frame number, a spread within its bound and one common start per
    // frame.
    const auto py = zorvtest::RunPython(R"PY(
import sys
import numpy as np
from astropy.io import fits
for k in (1, 2):
    starts = set()
    for cam in "ABC":
        with fits.open("%s/multi_%s_%04d.fits" % (sys.argv[1], cam, k)) as f:
            h, d = f[0].header, f[0].data
            assert d.ndim == 2 and d.shape[0] > 16 and d.shape[1] > 16, d.shape
            assert h["CAMID"] == cam and h["MCSEQ"] == k and h["MCCOUNT"] == 3 and h["OBJECT"] == "M 13"
            assert 0 <= h["MCSPREAD"] <= h["MCSPRDHI"]
            starts.add(h["MCSTART"])
    assert len(starts) == 1, starts
print("ok")
)PY",
                                        {o.Folder});
    EXPECT_EQ(py.exitCode, 0) << py.output;
    unsetenv("ZORV_CONFIG_DIR");
}
