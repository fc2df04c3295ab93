// A FITS capture from Debian's INDI CCD simulator on 127.0.0.1 through the camera worker and the
// session, checked by fitsverify and astropy as the simulator's captures are.
#include <gtest/gtest.h>

#include "../processing/CaptureChecks.h"
#include "IndiTestServers.h"
#include "indi/uIndiCamera.h"

using namespace capturetest;

TEST(CaptureInterop, FitsFramesFromTheIndiSimulator) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    ZORV_REQUIRE_PROGRAM("/usr/bin/fitsverify");
    ZORV_REQUIRE_PROGRAM(indtest::TIndiServerProcess::kIndiServer);
    indtest::TIndiServerProcess server({"indi_simulator_ccd"});
    ASSERT_TRUE(server.Started()) << server.Log();
    zorvtest::TempDir dir;
    TCaptureSettings s = SimSettings(dir.path().string(), 0, 3);
    s.Meta.Instrument = "CCD Simulator";
    TRecordingSink rec;
    const TCaptureStats st =
        CaptureFrom(std::make_unique<TIndiCamera>("127.0.0.1", server.Port(), "CCD Simulator"), s, rec, 0.1);
    CheckCapturedFits(dir, s, st, rec, "100ms", 0.1);
    server.Stop();
}
