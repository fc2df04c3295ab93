// A whole night on the simulators at fifty times the speed: two targets, the first still below its
// lowest altitude when the run starts, L and R lights with pulse dithers every two frames and an
// autofocus after each filter change, a meridian flip two minutes in, then darks and automatic
// flats behind the observer's confirmations. astropy reads every file the run wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <tuple>

#include <fmt/printf.h>

#include "SimNightRig.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr double kLatitude = capture::TSimMount::kSiteLatitude;
constexpr double kLongitude = capture::TSimMount::kSiteLongitude;
constexpr double kFlipOffsetMin = 1;
constexpr double kDitherPx = 10;
constexpr double kExposure = 15;
constexpr double kRiseMin = 10;
// 206.265 x 2.9 um / 500 mm, the host's image scale of the simulated camera.
constexpr double kScale = 206.265 * 2.9 / 500;
constexpr double kSiderealPerSolar = 1.00273790935;

TSeqStep Step(TSeqFrameType Type, const std::string& Filter, double Exposure, int32_t Count,
              int32_t Gain = -1) {
    TSeqStep s;
    s.Type = Type;
    s.Filter = Filter;
    s.Exposure = Exposure;
    s.Count = Count;
    s.Gain = Gain;
    return s;
}

// A target given by its position of date, written in J2000 as the observer would type it.
TSeqTarget Target(const std::string& Name, double RADate, double DecDate, double MinAlt) {
    double ra = RADate, dec = DecDate;
    PrecessNowToJ2000(ra, dec);
    TSeqTarget t;
    t.Name = Name;
    t.CoordRA = FormatFitsRA(ra);
    t.CoordDec = FormatFitsDec(dec);
    t.MinAlt = MinAlt;
    return t;
}

struct TFitsInfo {
    std::string Name, ImageType, Filter, Object;
    double Exposure = 0;
    int FrameNo = 0;
    TDateTime Start = 0;
    double RA = 0, Dec = 0; // hours of date, degrees
    double DitherSep = -1;  // arcsec from the target's first L frame, lights only
};

// astropy's reading of every file, one line each; the separations are astropy's own.
std::vector<TFitsInfo> ReadWithAstropy(const std::vector<std::string>& Files) {
    const auto r = zorvtest::RunPython(R"(
import sys
from astropy.io import fits
from astropy.time import Time
from astropy.coordinates import SkyCoord
import astropy.units as u
rows = []
for name in sys.argv[1:]:
    h = fits.getheader(name)
    rows.append((name, h['IMAGETYP'], h.get('FILTER', '-'), h.get('OBJECT', '-'), float(h['EXPTIME']),
                 int(h['FRAMENO']), Time(h['DATE-OBS'], format='isot', scale='utc').mjd,
                 float(h.get('RA', 'nan')), float(h.get('DEC', 'nan'))))
refs = {}
for r in rows:
    if r[1] == 'Light Frame' and r[2] == 'L' and r[5] == 1:
        refs[r[3]] = SkyCoord(r[7] * u.deg, r[8] * u.deg)
for r in rows:
    sep = -1.0
    if r[1] == 'Light Frame' and r[3] in refs:
        sep = refs[r[3]].separation(SkyCoord(r[7] * u.deg, r[8] * u.deg)).arcsec
    print('|'.join([r[0], r[1], r[2], r[3], '%.6f' % r[4], str(r[5]), '%.9f' % r[6], '%.7f' % r[7],
                    '%.7f' % r[8], '%.3f' % sep]))
)",
                                       Files);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<TFitsInfo> rows;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '|'))
            f.push_back(part);
        if (f.size() != 10) {
            ADD_FAILURE() << "unreadable line: " << line;
            continue;
        }
        TFitsInfo i;
        i.Name = f[0];
        i.ImageType = f[1];
        i.Filter = f[2];
        i.Object = f[3];
        i.Exposure = std::stod(f[4]);
        i.FrameNo = std::stoi(f[5]);
        i.Start = std::stod(f[6]) - 15018.0; // MJD to days since 1899-12-30
        i.RA = std::stod(f[7]) / 15;
        i.Dec = std::stod(f[8]);
        i.DitherSep = std::stod(f[9]);
        rows.push_back(i);
    }
    return rows;
}

std::string TypeWord(const std::string& ImageType) {
    return ImageType.substr(0, ImageType.find(' ')); // "Light", "Dark", "Flat"
}

} // namespace

TEST(MainSeqHostSimRunInterop, TwoTargetsFlipDithersAutofocusAndCalibrationAtFiftyTimesSpeed) {
    zorvtest::TempDir tmp;
    simnight::TSimNight night(tmp.path().string());
    ASSERT_TRUE(night.Ready(120)) << night.AllLog();

    // Where the sky stands now: TgtRise three hours east, rising to its lowest altitude ten minutes
    // from now, well after TgtFlip's frames (about five minutes), so that the run waits for it with
    // tracking off; TgtFlip reaching the flip limit (1 min past the meridian) two minutes from now.
    const double lst0 = LocalSiderealTime(night.Clock->Utc(), kLongitude);
    const double riseRA = Wrap24(lst0 + 3), riseDec = 20;
    double riseAlt = 0, riseAz = 0;
    EquToAltAz(riseRA, riseDec, lst0 + kRiseMin * kSiderealPerSolar / 60, kLatitude, riseAlt, riseAz);
    const double flipRA = Wrap24(lst0 - (kFlipOffsetMin - 2 * kSiderealPerSolar) / 60), flipDec = 40;

    TSequence seq;
    seq.AddStep(Step(sfLight, "L", kExposure, 6));
    seq.AddStep(Step(sfLight, "R", kExposure, 4));
    seq.AddStep(Step(sfDark, "", kExposure, 3));
    // Flats at the highest gain, so that half the full scale takes seconds and not minutes.
    seq.AddStep(Step(sfFlat, "L", 10, 2, 400));
    seq.AddStep(Step(sfFlat, "R", 10, 2, 400));
    seq.Targets.push_back(Target("TgtRise", riseRA, riseDec, riseAlt));
    seq.Targets.push_back(Target("TgtFlip", flipRA, flipDec, 30));
    TSeqOptions& o = seq.Options;
    o.Target = "Night";
    o.ConfirmTypeChange = true;
    o.DitherEvery = 2;
    o.DitherPx = kDitherPx;
    o.DitherMode = dmPulse;
    o.SettleSec = 2;
    o.AfOnFilter = true;
    o.AuxExposure = 2;
    o.FlatAuto = true;
    o.FlipOn = true;
    o.FlipOffsetMin = kFlipOffsetMin;
    o.FlipRecenter = false;
    night.Panel.Sequence.Assign(seq);
    night.Panel.OptionsToControls();
    std::string error;
    ASSERT_TRUE(night.Panel.StartSequence(error)) << error;
    const TSeqEngine& engine = night.Panel.Engine;

    // Real seconds, generous for a loaded machine: the night takes about 20 min of its own time.
    const bool ended = night.RunUntil([&] { return !night.Panel.IsRunning(); }, 900);
    ASSERT_TRUE(ended) << engine.StatusText << "\n" << night.AllLog();
    ASSERT_EQ(engine.RunStatus, srFinished) << engine.StatusText << "\n" << night.AllLog();
    night.Link.SetRunning(false);

    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        if (e.path().extension() == ".fits") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(int(files.size()), engine.FramesDone);
    EXPECT_EQ(engine.FramesDone, 27) << night.AllLog();
    const std::vector<TFitsInfo> rows = ReadWithAstropy(files);
    ASSERT_EQ(rows.size(), files.size());

    // Counts per target, frame type and filter; darks carry no filter, calibration the object of
    // the options.
    std::map<std::tuple<std::string, std::string, std::string>, int> counts;
    for (const TFitsInfo& i : rows)
        ++counts[{i.Object, i.ImageType, i.Filter}];
    const std::map<std::tuple<std::string, std::string, std::string>, int> planned = {
        {{"TgtFlip", "Light Frame", "L"}, 6}, {{"TgtFlip", "Light Frame", "R"}, 4},
        {{"TgtRise", "Light Frame", "L"}, 6}, {{"TgtRise", "Light Frame", "R"}, 4},
        {{"Night", "Dark Frame", "-"}, 3},    {{"Night", "Flat Field", "L"}, 2},
        {{"Night", "Flat Field", "R"}, 2}};
    EXPECT_EQ(counts, planned);

    // Names by the template "{target}_{type}_{filter}_{exp}" with the session's frame number.
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<int>> numbers;
    for (const TFitsInfo& i : rows) {
        const std::string base = fs::path(i.Name).filename().string();
        const std::string prefix =
            i.Object + "_" + TypeWord(i.ImageType) + "_" + (i.Filter == "-" ? "NoFilter" : i.Filter) + "_";
        EXPECT_EQ(base.rfind(prefix, 0), 0u) << base;
        EXPECT_NE(base.find(fmt::sprintf("_%.5d.fits", i.FrameNo)), std::string::npos) << base;
        if (i.ImageType != "Flat Field") {
            EXPECT_NEAR(i.Exposure, kExposure, 1e-6) << base;
            EXPECT_EQ(base.rfind(prefix + "15s_", 0), 0u) << base;
        } else {
            EXPECT_GT(i.Exposure, 1) << base;
            EXPECT_LT(i.Exposure, 60) << base;
        }
        numbers[{i.Object, i.ImageType, i.Filter}].push_back(i.FrameNo);
    }
    for (auto& [key, list] : numbers) {
        std::sort(list.begin(), list.end());
        for (size_t n = 0; n < list.size(); ++n)
            EXPECT_EQ(list[n], int(n) + 1) << std::get<0>(key) << " " << std::get<2>(key);
    }

    // No TgtFlip frame spans the flip limit; frames were taken on both sides of it.
    const double limit = kFlipOffsetMin / 60;
    int before = 0, after = 0;
    for (const TFitsInfo& i : rows) {
        if (i.Object != "TgtFlip") continue;
        const double ha0 = HourAngle(i.RA, LocalSiderealTime(i.Start, kLongitude));
        const double ha1 = ha0 + i.Exposure * kSiderealPerSolar / 3600;
        EXPECT_FALSE(ha0 < limit && ha1 > limit)
            << i.Name << ": hour angle " << ha0 * 60 << " to " << ha1 * 60 << " min";
        before += ha1 <= limit;
        after += ha0 >= limit;
    }
    EXPECT_GE(before, 1);
    EXPECT_GE(after, 1);

    // TgtRise was imaged only once above its lowest altitude.
    for (const TFitsInfo& i : rows) {
        if (i.Object != "TgtRise") continue;
        double alt = 0, az = 0;
        EquToAltAz(riseRA, riseDec, LocalSiderealTime(i.Start, kLongitude), kLatitude, alt, az);
        EXPECT_GE(alt, riseAlt - 0.01) << i.Name;
    }

    // Every light within the dither radius of its target's imaging position, and dithered.
    for (const std::string target : {"TgtFlip", "TgtRise"}) {
        int moved = 0;
        for (const TFitsInfo& i : rows) {
            if (i.Object != target || i.ImageType != "Light Frame") continue;
            EXPECT_GE(i.DitherSep, 0) << i.Name;
            EXPECT_LE(i.DitherSep, kDitherPx * kScale + 0.5) << i.Name;
            moved += i.DitherSep > 1;
        }
        EXPECT_GE(moved, 4) << target;
    }
    EXPECT_GE(night.CountOf("Sequence: dithering"), 6);

    // The log tells the night in order.
    int at = 0;
    for (const std::string line :
         {"Sequence started: 27 frames", "Sequence: target TgtFlip", "Sequence: meridian flip",
          "Sequence: mount flipped", "WARNING: pier side did not change after the flip – check the mount",
          "Sequence waiting for the target to be visible (tracking off)", "Mount: Tracking off",
          "Sequence: target TgtRise", "Mount: Tracking on", "Sequence: GoTo to TgtRise",
          "Sequence waiting for confirmation: Cover the telescope (frames follow: Dark).",
          "Sequence waiting for confirmation: Prepare a flat panel / evenly lit field (flat frames follow).",
          "Sequence: flat exposure", "Sequence: flat exposure", "Sequence finished: 27 frames in"}) {
        const int found = night.LineOf(line, at);
        EXPECT_GE(found, 0) << "after line " << at << ": " << line << "\n" << night.AllLog();
        if (found >= 0) at = found + 1;
    }
    EXPECT_EQ(night.CountOf("Sequence: target "), 2);
    // An autofocus after each of the three filter changes before lights, none before the flats.
    int autofocus = 0, concluded = 0;
    for (const std::string& l : night.Window.LogLines) {
        autofocus += l == "Sequence: autofocus";
        concluded += l == "Sequence: autofocus done" ||
                     l == "Sequence: autofocus did not find a sharp position – continuing";
    }
    EXPECT_EQ(autofocus, 3) << night.AllLog();
    EXPECT_EQ(concluded, 3);
    EXPECT_GT(night.AutofocusFrames, 0);
    const int filterR = night.LineOf("Sequence: filter R");
    ASSERT_GE(filterR, 0);
    EXPECT_GT(night.LineOf("Sequence: autofocus", filterR), filterR);
    EXPECT_EQ(night.Confirmations,
              (std::vector<std::string>{"Cover the telescope (frames follow: Dark).",
                                        "Prepare a flat panel / evenly lit field (flat frames follow)."}));
    EXPECT_EQ(night.CountOf("ERROR:"), 0) << night.AllLog();
    EXPECT_TRUE(night.View.Messages.empty());
}
