// The sequencer's host in the window without a display against Debian's indiserver on 127.0.0.1:
// the CCD simulator through the INDI camera in its worker and the wheel simulator through the
// filter panel's device worker. A real-time run of two filters × two light frames of 1 s reaches
// its files, which astropy reads; then the server is killed in the middle of an exposure of a
// second run, which pauses with its reason in the log while the files already written stay as
// they were.
#include <gtest/gtest.h>

#include "IndiSeqRig.h"
#include "sequence/uMainSeqHost.h"

using namespace indiseq;

TEST(MainSeqHostIndiInterop, TwoFiltersOnTheSimulatorsThenTheServerDiesMidExposure) {
    ZORV_REQUIRE_PROGRAM(indtest::TIndiServerProcess::kIndiServer);
    ZORV_REQUIRE_PROGRAM("/usr/bin/indi_getprop");
    ZORV_REQUIRE_PYTHON("astropy");
    zorvtest::TempDir tmp;
    indtest::TIndiServerProcess server({"indi_simulator_ccd", "indi_simulator_wheel"});
    ASSERT_TRUE(server.Started()) << server.Log();
    const int port = server.Port();

    TRig rig;
    rig.AttachCamera(port);
    ASSERT_TRUE(rig.TickUntil(
        nullptr, [&] { return rig.AllConnected(); }, 45000))
        << rig.All() << server.Log();

    // The steps name the filters of slots 2 and 3 as the server reports them; the panel shows the
    // same names.
    const std::map<int, std::string> names = ServerFilterNames(port);
    ASSERT_TRUE(names.count(2) && names.count(3)) << server.Log();
    const std::string f2 = names.at(2), f3 = names.at(3);
    ASSERT_FALSE(f2.empty() || f3.empty() || f2 == f3);
    EXPECT_EQ(rig.Wheel.FilterName(1), f2);
    EXPECT_EQ(rig.Wheel.FilterName(2), f3);

    TCaptureControl capture(rig.Window);
    capture.Fields.Folder = tmp.path().string();
    TMainSeqHost host(TMainSeqParts{&rig.Window, &capture, nullptr, nullptr, nullptr, &rig.Wheel},
                      TWorkerClock::Real());

    TSequence seq;
    seq.AddStep(LightStep(f2, 2));
    seq.AddStep(LightStep(f3, 2));
    seq.Options.Target = "M57";
    seq.Options.ConfirmTypeChange = false;
    {
        TSeqEngine engine(host);
        std::string error;
        ASSERT_TRUE(engine.Start(seq, error)) << error;
        EXPECT_EQ(engine.FramesTotal, 4);
        ASSERT_TRUE(rig.TickUntil(
            &engine, [&] { return !engine.IsActive(); }, 75000))
            << engine.StatusText << "\n"
            << rig.All();
        ASSERT_EQ(engine.RunStatus, srFinished) << engine.StatusText << "\n" << rig.All();
        EXPECT_EQ(engine.FramesDone, 4);
    }
    const std::vector<std::string> first = FitsFiles(tmp.path());
    ASSERT_EQ(first.size(), 4u) << rig.All();
    const std::string row2 = "Light Frame|" + f2 + "|1.000\n", row3 = "Light Frame|" + f3 + "|1.000\n";
    EXPECT_EQ(FitsCards(first, "IMAGETYP,FILTER,EXPTIME"), SortedRows({row2, row2, row3, row3}));

    // A second run: the server goes away while its second frame is being exposed.
    TSequence again;
    again.AddStep(LightStep(f2, 5));
    again.Options.Target = "M57";
    again.Options.ConfirmTypeChange = false;
    RunUntilTheServerDies(rig, host, again, server, tmp.path(), "IMAGETYP,FILTER,EXPTIME", row2);
}
