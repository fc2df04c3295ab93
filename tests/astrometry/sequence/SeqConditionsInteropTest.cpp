// The engine's observing conditions against astropy at three sites over a night: the altitude of
// a target given in J2000 (precessed by the engine), the Sun's altitude, and the moments at which
// a run starts at dusk, ends its light frames at dawn and finds a rising target visible.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "SeqTestHost.h"
#include "TestSupport.h"

namespace {

// Altitudes (no refraction) once a minute for 14 hours from the given Unix time.
const char* kScript = R"PY(
import sys, warnings
warnings.simplefilter("ignore")
import numpy as np
from astropy.utils import iers
iers.conf.auto_download = False
import astropy.units as u
from astropy.time import Time
from astropy.coordinates import EarthLocation, AltAz, SkyCoord, get_sun
lat, lon, t0, ra, dec = map(float, sys.argv[1:6])
loc = EarthLocation(lat=lat * u.deg, lon=lon * u.deg, height=0 * u.m)
times = Time(t0 + 60.0 * np.arange(14 * 60 + 1), format="unix")
frame = AltAz(obstime=times, location=loc, pressure=0)
tgt = SkyCoord(ra * u.hourangle, dec * u.deg, frame="fk5", equinox="J2000").transform_to(frame).alt.deg
sun = get_sun(times).transform_to(frame).alt.deg
print(" ".join("%.6f" % v for v in tgt))
print(" ".join("%.6f" % v for v in sun))
)PY";

struct Site {
    const char* name;
    double lat, lon;
    int startHourUtc; // afternoon before the night, UTC
};

std::vector<double> Numbers(const std::string& Line) {
    std::istringstream in(Line);
    std::vector<double> v;
    double x = 0;
    while (in >> x)
        v.push_back(x);
    return v;
}

// First minute (fractional, interpolated) at which the series crosses Level in the given direction.
double Crossing(const std::vector<double>& A, double Level, bool Rising) {
    for (size_t i = 1; i < A.size(); ++i) {
        const bool crossed =
            Rising ? (A[i - 1] < Level && A[i] >= Level) : (A[i - 1] > Level && A[i] <= Level);
        if (crossed) return double(i - 1) + (Level - A[i - 1]) / (A[i] - A[i - 1]);
    }
    return -1;
}

struct Night {
    TScriptHost host;
    TSeqEngine engine{host};
    explicit Night(const Site& S) {
        host.Utc0 = EncodeDateTime(2022, 3, 20, S.startHourUtc, 0, 0);
        host.Mount = true;
        host.Lat = S.lat;
        host.Lon = S.lon;
        host.ReadoutMs = 2000;
    }
    double MinutesSinceStart() const { return double(host.Ms() - host.T0) / 60000.0; }
    // Coarse steps: the conditions only change by the minute.
    void RunUntil(const std::function<bool()>& Done, double MaxMinutes = 14 * 60) {
        while (MinutesSinceStart() < MaxMinutes && !Done()) {
            host.Clock->Now += 250;
            host.StepWorld();
            engine.Tick();
        }
    }
};

} // namespace

TEST(SeqConditionsInterop, AltitudesAndCrossingsAgreeWithAstropy) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    const Site sites[] = {
        {"Prague", 50.08, 14.42, 15}, {"Cape Town", -33.92, 18.42, 15}, {"Mauna Kea", 19.82, -155.47, 2}};
    for (const Site& site : sites) {
        SCOPED_TRACE(site.name);
        // A target on the equator that is eight hours east of the meridian at the start: it rises
        // during the night and passes 20° of altitude at every site.
        Night probe(site);
        const TDateTime utc0 = probe.host.Utc0;
        const double ra = Wrap24(LocalSiderealTime(utc0, site.lon) + 8), dec = 0;
        const auto out =
            zorvtest::RunPython(kScript, {fmt::format("{}", site.lat), fmt::format("{}", site.lon),
                                          fmt::format("{:.3f}", UnixFromDateTime(utc0)),
                                          fmt::format("{:.9f}", ra), fmt::format("{}", dec)});
        ASSERT_EQ(out.exitCode, 0) << out.output;
        std::istringstream lines(out.output);
        std::string l1, l2;
        std::getline(lines, l1);
        std::getline(lines, l2);
        const std::vector<double> tgt = Numbers(l1), sun = Numbers(l2);
        ASSERT_EQ(tgt.size(), 841u);
        ASSERT_EQ(sun.size(), 841u);

        // Condition altitude of the target list's first target, and the Sun, minute by minute.
        TSequence s;
        s.AddStep({});
        s.Steps[0].Exposure = 20;
        s.Steps[0].Count = 2000;
        s.Targets.resize(1);
        s.Targets[0].CoordRA = FormatFitsRA(ra);
        s.Targets[0].CoordDec = FormatFitsDec(dec);
        s.Targets[0].MinAlt = 20;
        std::string error;
        ASSERT_TRUE(probe.engine.Start(s, error)) << error;
        double worstTgt = 0, worstSun = 0;
        for (size_t i = 0; i < tgt.size(); ++i) {
            const TDateTime t = utc0 + double(i) / 1440.0;
            worstTgt = std::max(worstTgt, std::fabs(probe.engine.TargetAltitudeNow(t) - tgt[i]));
            worstSun = std::max(worstSun, std::fabs(SunAltitude(t, site.lat, site.lon) - sun[i]));
        }
        EXPECT_LT(worstTgt, 0.02);
        EXPECT_LT(worstSun, 0.05);

        // The target becomes visible when it passes its minimum altitude: the first frame starts
        // within a minute of that.
        const double rise = Crossing(tgt, 20, true);
        ASSERT_GT(rise, 0);
        probe.RunUntil([&] { return probe.host.FramesMade > 0 || probe.host.Exposing; });
        EXPECT_NEAR(probe.MinutesSinceStart(), rise, 1.0);

        // A run that starts when the Sun is 12° down and ends its light frames at dawn.
        Night run(site);
        TSequence d;
        d.AddStep({});
        d.Steps[0].Exposure = 20;
        d.Steps[0].Count = 5000;
        d.Options.StartSunOn = d.Options.StopSunOn = true;
        d.Options.StartSunAlt = d.Options.StopSunAlt = -12;
        ASSERT_TRUE(run.engine.Start(d, error)) << error;
        const double dusk = Crossing(sun, -12, false), dawn = Crossing(sun, -12, true);
        ASSERT_GT(dusk, 0);
        ASSERT_GT(dawn, dusk);
        run.RunUntil([&] { return run.engine.StepState != ssWaitStart; });
        EXPECT_NEAR(run.MinutesSinceStart(), dusk, 1.0);
        run.RunUntil([&] { return run.engine.RunStatus == srFinished; });
        EXPECT_TRUE(run.host.LoggedPart("Sequence: light frames finished – dawn (Sun "));
        EXPECT_NEAR(run.MinutesSinceStart(), dawn, 1.0);
    }
}
