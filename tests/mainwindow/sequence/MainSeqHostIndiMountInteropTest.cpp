// The sequencer's host in the window without a display against Debian's indiserver on 127.0.0.1
// with all four simulators: the CCD through the INDI camera in its worker, the telescope, the
// focuser and the wheel through their panels' device workers. The telescope simulates its pier
// side, so its meridian flip is seen as the pier side changing. A real-time run over a target
// placed just east of the meridian: a GoTo, two filters × two light frames of 1 s, pulse dithers
// that move the mount by what they asked for, and a flip about 40 s after the start. A second
// run over the same target, now past the meridian on the east side of the pier, does not flip
// again; the server killed in the middle of its exposure pauses it with its reason, the files
// already written stay as they were and Stop counts exactly the files.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "IndiSeqRig.h"
#include "sequence/uMainSeqHost.h"
#include "uAstroMath.h"
#include "uCommon.h"

using namespace indiseq;

namespace {

constexpr double kLatitude = 50, kLongitude = 14;
constexpr double kTargetDec = 30; // of date; 70° up on the meridian
// The hour angle reaches the flip limit this long after the start. The limit lies a little past
// the meridian: the simulator picks the pier side of a GoTo from its own sidereal time, which may
// differ from ours by a second or two, and a GoTo right at the meridian could keep the side.
constexpr double kFlipAfterSec = 40;
constexpr double kFlipOffsetMin = 0.2;
constexpr double kSiderealPerSolar = 1.00273790935;

// The dither's random numbers: 0.81 puts the offset at 0.9 of the radius; 0.125 aims it north-east
// (45°), 0.625 south-west, so that every dither after the first moves back across.
std::function<double()> DitherDraws() {
    auto i = std::make_shared<int>(0);
    return [i] {
        static const double draws[4] = {0.81, 0.125, 0.81, 0.625};
        return draws[(*i)++ % 4];
    };
}

// Sets the telescope simulator up before the panel connects: switched on, its pier side simulated
// from the axis position, the site. Answers what went wrong, empty when all is set.
std::string PrepareTelescope(int Port) {
    const std::string scope = kScope;
    const auto waitFor = [&](const std::string& Spec, const std::string& Want) {
        for (int i = 0; i < 40; ++i) {
            const auto r = IndiProp("indi_getprop", Port, Spec);
            if (r.exitCode == 0 && r.output.find(Want) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    };
    IndiProp("indi_setprop", Port, scope + ".CONNECTION.CONNECT=On");
    if (!waitFor(scope + ".GEOGRAPHIC_COORD.LAT", "LAT=")) return "the telescope did not connect";
    // indi_getprop does not reliably find the simulator's simulation properties, so this switch
    // goes without the confirming query (-s); the pier sides the run sees show that it took.
    zorvtest::RunProgram({"/usr/bin/indi_setprop", "-h", "127.0.0.1", "-p", std::to_string(Port), "-s",
                          scope + ".SIM_PIER_SIDE.PS_ON=On"});
    IndiProp("indi_setprop", Port,
             fmt::format("{}.GEOGRAPHIC_COORD.LAT;LONG;ELEV={};{};300", scope, kLatitude, kLongitude));
    if (!waitFor(scope + ".GEOGRAPHIC_COORD.LAT", fmt::format("LAT={}", kLatitude)))
        return "the site was not set";
    return "";
}

// Arcseconds on the sky between two mount positions, along RA and along Dec.
void SkyOffset(double RA0, double Dec0, double RA1, double Dec1, double& EastArcsec, double& NorthArcsec) {
    double dRA = RA1 - RA0;
    if (dRA > 12) dRA -= 24;
    if (dRA < -12) dRA += 24;
    EastArcsec = dRA * 15 * 3600 * std::cos(Dec0 * M_PI / 180);
    NorthArcsec = (Dec1 - Dec0) * 3600;
}

} // namespace

TEST(MainSeqHostIndiMountInterop, DithersAndAMeridianFlipOnTheTelescopeSimulatorThenTheServerDies) {
    ZORV_REQUIRE_PROGRAM(indtest::TIndiServerProcess::kIndiServer);
    ZORV_REQUIRE_PROGRAM("/usr/bin/indi_getprop");
    ZORV_REQUIRE_PROGRAM("/usr/bin/indi_setprop");
    ZORV_REQUIRE_PYTHON("astropy");
    zorvtest::TempDir tmp;
    indtest::TIndiServerProcess server(
        {"indi_simulator_ccd", "indi_simulator_telescope", "indi_simulator_focus", "indi_simulator_wheel"});
    ASSERT_TRUE(server.Started()) << server.Log();
    const int port = server.Port();
    const std::string prepared = PrepareTelescope(port);
    ASSERT_EQ(prepared, "") << server.Log();

    TRig rig;
    rig.AttachCamera(port);
    rig.AttachMountAndFocuser(port);
    ASSERT_TRUE(rig.TickUntil(
        nullptr, [&] { return rig.AllConnected(); }, 60000))
        << rig.All() << server.Log();
    const std::map<int, std::string> names = ServerFilterNames(port);
    ASSERT_TRUE(names.count(2) && names.count(3)) << server.Log();
    const std::string f2 = names.at(2), f3 = names.at(3);

    rig.Window.Focal = 900;
    TCaptureControl capture(rig.Window);
    capture.Fields.Folder = tmp.path().string();
    TMainSeqHost host(TMainSeqParts{&rig.Window, &capture, nullptr, nullptr, rig.Mount.get(), &rig.Wheel,
                                    rig.Focuser.get()},
                      TWorkerClock::Real());

    // What the host reads of the telescope and the focuser.
    double lat = 0, lon = 0, rateRA = 0, rateDec = 0;
    ASSERT_TRUE(host.GetSite(lat, lon));
    EXPECT_DOUBLE_EQ(lat, kLatitude);
    EXPECT_DOUBLE_EQ(lon, kLongitude);
    EXPECT_FALSE(host.IsAltAzMount());
    EXPECT_TRUE(host.CanPulseGuide());
    ASSERT_TRUE(host.GetGuideRates(rateRA, rateDec));
    EXPECT_NEAR(rateRA, kHalfSiderealDegPerSec, 1e-6); // the simulator's 0.5× sidereal
    EXPECT_NEAR(rateDec, kHalfSiderealDegPerSec, 1e-6);
    EXPECT_TRUE(host.IsFocuserConnected());
    EXPECT_FALSE(host.IsFocuserMoving());
    const double scale = host.GetImageScale();
    ASSERT_GT(scale, 0);

    // The target: of date just east of the meridian, so that its hour angle reaches the flip limit
    // kFlipAfterSec after the start; given in J2000 as the target list holds it.
    const double raNow = Wrap24(LocalSiderealTime(NowUTC(), kLongitude) +
                                kFlipAfterSec * kSiderealPerSolar / 3600 - kFlipOffsetMin / 60);
    double raJ2000 = raNow, decJ2000 = kTargetDec;
    PrecessNowToJ2000(raJ2000, decJ2000);
    TSeqTarget target;
    target.Name = "FlipField";
    target.CoordRA = fmt::format("{:.7f}", raJ2000);
    target.CoordDec = fmt::format("{:+.6f}", decJ2000);
    target.MinAlt = 20;

    TSequence seq;
    seq.Targets.push_back(target);
    seq.AddStep(LightStep(f2, 2));
    seq.AddStep(LightStep(f3, 2));
    TSeqOptions& o = seq.Options;
    o.ConfirmTypeChange = false;
    o.FlipOn = true;
    o.FlipOffsetMin = kFlipOffsetMin;
    o.FlipRecenter = false; // no astrometry panel in this rig
    o.DitherEvery = 1;
    o.DitherPx = 10;
    o.DitherMode = dmPulse;
    // Settling keeps the run going past the flip time whatever the speed of the machine, while
    // the first dither still comes well before it.
    o.SettleSec = 8;

    // Every dither as the mount carried it out: the pier side, the move on the sky (arcsec) and
    // the move the engine planned, from the known draws (the offset is 0 at the start and again
    // after the flip, whose GoTo returns to the imaging position).
    struct TDitherMove {
        int Pier = 0;
        double East = 0, North = 0, PlanEast = 0, PlanNorth = 0;
    };
    std::vector<TDitherMove> dithers;
    const double leg = 0.9 * o.DitherPx * scale * std::sqrt(0.5);
    double offEast = 0, offNorth = 0, startRA = NAN, startDec = NAN;
    int drawn = 0, pierBeforeFlip = -1;
    TSeqStepState last = ssIdle;
    {
        TSeqEngine engine(host);
        engine.SetRandom(DitherDraws());
        std::string error;
        ASSERT_TRUE(engine.Start(seq, error)) << error;
        EXPECT_EQ(engine.FramesTotal, 4);
        const auto watch = [&] {
            const TSeqStepState now = engine.StepState;
            if (now == last) return;
            double ra = NAN, dec = NAN;
            host.GetMountPosition(ra, dec);
            rig.Timeline.push_back(
                fmt::format("{:7.1f}  (state {} → {}, pier side {}, RA {:.5f} h, Dec {:.4f}°)", rig.Seconds(),
                            int(last), int(now), host.GetPierSide(), ra, dec));
            if (now == ssDitherPulse && last != ssDitherPulse) host.GetMountPosition(startRA, startDec);
            if (last == ssDitherSettle) {
                TDitherMove m;
                m.Pier = host.GetPierSide();
                SkyOffset(startRA, startDec, ra, dec, m.East, m.North);
                const double sign = drawn++ % 2 == 0 ? 1 : -1; // north-east, then south-west
                m.PlanEast = sign * leg - offEast;
                m.PlanNorth = sign * leg - offNorth;
                offEast = offNorth = sign * leg;
                dithers.push_back(m);
            }
            if (now == ssFlipSlew && pierBeforeFlip < 0) {
                pierBeforeFlip = host.GetPierSide();
                offEast = offNorth = 0;
            }
            last = now;
        };
        ASSERT_TRUE(rig.TickUntil(
            &engine, [&] { return !engine.IsActive(); }, 150000, watch))
            << engine.StatusText << "\n"
            << rig.All();
        ASSERT_EQ(engine.RunStatus, srFinished) << engine.StatusText << "\n" << rig.All();
        EXPECT_EQ(engine.FramesDone, 4);
    }
    const std::string log = rig.All();

    // In order: the GoTo to the target, a dither, the flip and its end, the end of the run.
    const int gotoLine = rig.Find("Sequence: GoTo to FlipField");
    const int ditherLine = rig.Find("Sequence: dithering ", gotoLine);
    const int flipLine = rig.Find("Sequence: meridian flip", ditherLine);
    const int flippedLine = rig.Find("Sequence: mount flipped", flipLine);
    const int finishedLine = rig.Find("Sequence finished: 4 frames", flippedLine);
    EXPECT_GE(gotoLine, 0) << log;
    EXPECT_GT(ditherLine, gotoLine) << log;
    EXPECT_GT(flipLine, ditherLine) << log;
    EXPECT_GT(flippedLine, flipLine) << log;
    EXPECT_GT(finishedLine, flippedLine) << log;
    EXPECT_EQ(rig.Find("WARNING: pier side did not change"), -1) << log;
    EXPECT_EQ(rig.Find("Sequence: target is already"), -1) << log;
    EXPECT_EQ(rig.Find("ERROR:"), -1) << log;
    EXPECT_EQ(rig.Find("Sequence: driver does not report the guide rate"), -1) << log;
    // Before the flip the tube was west of the pier, looking east at the target; after it east.
    EXPECT_EQ(pierBeforeFlip, int(spWest)) << log;
    EXPECT_EQ(host.GetPierSide(), int(spEast)) << log;

    // The pulses moved the mount as planned at the reported guide rate. The simulator guides its
    // declination along the axis, which points the other way with the tube west of the pier: there
    // a north pulse moves south. The dithers stay offsets around the imaging position all the same.
    ASSERT_GE(dithers.size(), 2u) << log;
    bool sawEast = false;
    for (const TDitherMove& m : dithers) {
        const std::string what =
            fmt::format("dither on pier side {}: {:.1f}″ / {:.1f}″, planned {:.1f}″ / {:.1f}″\n", m.Pier,
                        m.East, m.North, m.PlanEast, m.PlanNorth);
        EXPECT_NEAR(m.East, m.PlanEast, 0.15 * std::fabs(m.PlanEast) + 0.5) << what << log;
        if (m.Pier == spEast) {
            sawEast = true;
            EXPECT_NEAR(m.North, m.PlanNorth, 0.15 * std::fabs(m.PlanNorth) + 0.5) << what << log;
        } else {
            EXPECT_NEAR(std::fabs(m.North), std::fabs(m.PlanNorth), 0.15 * std::fabs(m.PlanNorth) + 0.5)
                << what << log;
        }
    }
    EXPECT_TRUE(sawEast) << "no dither after the flip\n" << log;

    const std::vector<std::string> first = FitsFiles(tmp.path());
    ASSERT_EQ(first.size(), 4u) << log;
    const std::string row2 = "Light Frame|" + f2 + "|FlipField|1.000\n",
                      row3 = "Light Frame|" + f3 + "|FlipField|1.000\n";
    EXPECT_EQ(FitsCards(first, "IMAGETYP,FILTER,OBJECT,EXPTIME"), SortedRows({row2, row2, row3, row3}));

    // The same target again: past the meridian with the tube east of the pier, so no second flip;
    // the server goes away while the second frame is being exposed.
    TSequence again = seq;
    again.Steps.clear();
    again.AddStep(LightStep(f2, 5));
    again.Options.DitherEvery = 0;
    const int secondRun = int(rig.Window.LogLines.size());
    RunUntilTheServerDies(rig, host, again, server, tmp.path(), "IMAGETYP,FILTER,OBJECT,EXPTIME", row2, [&] {
        EXPECT_GE(rig.Find("Sequence: target is already ", secondRun), 0) << rig.All();
        EXPECT_EQ(rig.Find("Sequence: meridian flip", secondRun), -1) << rig.All();
    });
}
