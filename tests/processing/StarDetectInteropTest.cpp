// The star detector against SEP and photutils on the same frames, written as FITS by our writer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "StarDetectFields.h"
#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "uFitsWriter.h"
#include "uStarDetect.h"

using namespace starfields;

namespace {

// The frame as FITS, our stars as text "x y flux hfr fwhm peak" and the truth as "x y sigma flux".
struct TFiles {
    // Paths of the three files, in the order in which the scripts take them as arguments.
    std::string Fits, Stars, Truth;
};

// Writes one detection as three files whose names start with Name, and returns their paths. An
// empty Truth still creates its file, with no lines in it.
TFiles WriteInputs(const zorvtest::TempDir& Dir, const std::string& Name, const TQXFrame& Frame,
                   const TStarArray& Stars, const std::vector<TTruth>& Truth) {
    TFiles f{Dir.file(Name + ".fits"), Dir.file(Name + "-stars.txt"), Dir.file(Name + "-truth.txt")};
    WriteFitsFrame(f.Fits, Frame, TFitsMeta{});
    std::ofstream s(f.Stars);
    // 17 significant digits bring a double back unchanged, so the scripts compare the detector's
    // own values and not rounded ones.
    s.precision(17);
    for (const TStar& st : Stars)
        s << st.X << ' ' << st.Y << ' ' << st.Flux << ' ' << st.HFR << ' ' << st.FWHM << ' ' << st.Peak
          << '\n';
    // The column order is fixed by the scripts, which unpack each row as tx, ty, sigma, tflux.
    std::ofstream t(f.Truth);
    t.precision(17);
    for (const TTruth& tr : Truth)
        t << tr.X << ' ' << tr.Y << ' ' << tr.Sigma << ' ' << tr.Flux << '\n';
    // Both streams are locals and close on return, so the text is complete on disk before a script
    // opens it.
    return f;
}

// Common head of the scripts below. It must come first when the strings are joined, because they
// use its imports, load and nearest. A truth name of '-' gives an empty table instead of reading a
// file. ndmin=2 keeps a list of one star a table of one row, so that stars[:, 0] still works.
const char* kLoad = R"(
import sys, numpy as np
from astropy.io import fits
def load(fits_name, stars_name, truth_name):
    data = fits.getdata(fits_name).astype(np.float64)
    stars = np.loadtxt(stars_name, ndmin=2)
    truth = np.loadtxt(truth_name, ndmin=2) if truth_name != '-' else np.zeros((0, 4))
    return data, stars, truth
def nearest(stars, x, y):
    d = np.hypot(stars[:, 0] - x, stars[:, 1] - y)
    i = int(np.argmin(d))
    return i, d[i]
)";

// Measures on isolated stars against SEP's and photutils' photometry at our centres and radius.
const char* kPhotometry = R"(
import sep
from photutils.aperture import CircularAperture, aperture_photometry
data, stars, truth = load(sys.argv[1], sys.argv[2], sys.argv[3])
bright = sys.argv[4] == 'bright'
bg = float(sys.argv[5])
sub = np.ascontiguousarray(data - bg)
dx, dy, wx, wy, q, fluxq, photq = [], [], [], [], [], [], []
for tx, ty, sigma, tflux in truth:
    i, d = nearest(stars, tx, ty)
    assert d < 1, 'star at %.2f %.2f not found' % (tx, ty)
    x, y, flux, hfr, fwhm, peak = stars[i]
    dx.append(x - tx); dy.append(y - ty)
    fr, _ = sep.flux_radius(sub, np.array([x]), np.array([y]), np.array([12.0]), 0.5, subpix=5)
    q.append(hfr / fr[0])
    wxy = sep.winpos(sub, np.array([x]), np.array([y]), np.array([2.0 / 2.35 * fr[0]]))
    wx.append(x - wxy[0][0]); wy.append(y - wxy[1][0])
    r = 8.0 # our radius while the HFR stays below 0.4 x 8
    assert hfr < 3.2
    s, _, _ = sep.sum_circle(sub, np.array([x]), np.array([y]), r, subpix=5)
    fluxq.append(flux / s[0])
    t = aperture_photometry(np.clip(sub, 0, None), CircularAperture((x, y), r), method='center')
    photq.append(flux / float(t['aperture_sum'][0]))
rms_truth = np.sqrt(np.mean(np.square(dx + dy)))
rms_win = np.sqrt(np.mean(np.square(wx + wy)))
med_q = float(np.median(q))
fluxq = np.array(fluxq); photq = np.array(photq)
print('stars %d  rms truth %.4f  rms winpos %.4f  median HFR/flux_radius %.4f' % (len(q), rms_truth, rms_win, med_q))
print('flux / sum_circle %.5f .. %.5f  flux / photutils %.7f .. %.7f' % (fluxq.min(), fluxq.max(), photq.min(), photq.max()))
ok = True
if bright:
    ok &= rms_truth <= 0.02 and rms_win <= 0.03
    ok &= abs(med_q - 1.065) <= 0.03
    ok &= bool(np.all(np.abs(fluxq - 1) <= 0.01))
else:
    ok &= rms_truth <= 0.1
    ok &= float(np.median(fluxq)) > 1 # positive noise pixels count, negative ones do not
ok &= bool(np.all(np.abs(photq - 1) <= 1e-5))
sys.exit(0 if ok else 1)
)";

// SEP's extraction with the usual settings: a 64 x 64 background mesh with a 3 x 3 filter, then
// objects 6 x the global rms above it.
const char* kExtractEvery = R"(
import sep
data, stars, truth = load(sys.argv[1], sys.argv[2], sys.argv[3])
bkg = sep.Background(data, bw=64, bh=64, fw=3, fh=3)
sub = data - bkg
objs = sep.extract(sub, 6.0, err=bkg.globalrms, minarea=5)
missed_sep = missed_ours = 0
for tx, ty, sigma, tflux in truth:
    if np.min(np.hypot(objs['x'] - tx, objs['y'] - ty)) > 1.5: missed_sep += 1
    if nearest(stars, tx, ty)[1] > 1.0: missed_ours += 1
print('truth %d  SEP objects %d (missed %d)  ours %d (missed %d)' % (len(truth), len(objs), missed_sep, len(stars), missed_ours))
sys.exit(0 if missed_sep == 0 and missed_ours == 0 else 1)
)";

// SEP's isolated objects above 20 sigma on a simulator frame, matched against our star list.
const char* kSimulatorMatch = R"(
import sep
data, stars, truth = load(sys.argv[1], sys.argv[2], '-')
binned = sys.argv[3] == '2'
if binned: # the detector works on the 2 x 2 mean of a mosaic, so SEP gets that plane too
    h, w = data.shape[0] // 2 * 2, data.shape[1] // 2 * 2
    data = data[:h, :w].reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))
data = np.ascontiguousarray(data)
bkg = sep.Background(data, bw=64, bh=64, fw=3, fh=3)
sub = data - bkg
objs = sep.extract(sub, 5.0, err=bkg.globalrms, minarea=5)
x, y = objs['x'], objs['y']
if binned:
    x, y = 2 * (x + 0.5) - 0.5, 2 * (y + 0.5) - 0.5
strong = objs['peak'] > 20 * bkg.globalrms
scale = 2 if binned else 1
margin = 20 * scale # our 16 binned pixels of margin and a little more
width, height = sub.shape[1] * scale, sub.shape[0] * scale
inside = (x > margin) & (y > margin) & (x < width - margin) & (y < height - margin)
picked = matched = 0
for i in np.nonzero(strong & inside)[0]:
    d = np.hypot(x - x[i], y - y[i])
    if np.any((d < 16 * scale) & (d > 0) & (objs['flux'] > objs['flux'][i])): continue
    if objs['flag'][i] & sep.OBJ_MERGED: continue # deblended from a neighbour: not isolated
    picked += 1
    # within 1 pixel of the plane both measured (binned for a mosaic)
    if nearest(stars, x[i], y[i])[1] <= 1.0 * scale: matched += 1
print('isolated SEP objects above 20 sigma %d, matched %d' % (picked, matched))
sys.exit(0 if picked >= 20 and matched >= 0.95 * picked else 1)
)";

// Detects at 6 sigma and drops the measured list, since the scripts look at the star list alone.
// MaxStars has to exceed the number of stars a script looks for, or a star cut from the list would
// count as missed.
TStarArray DetectAll(const TQXFrame& F, TDetectStats& Stats, int32_t MaxStars = 1000) {
    TStarArray stars, measured;
    DetectStarsFull(stars, F, Stats, MaxStars, 6.0, 3000, measured);
    return stars;
}

// Renders a field, detects its stars and lets the photometry script judge them. Name is more than
// a label: it reaches the script as its fourth argument, where "bright" selects the tight limits
// and other names the loose ones. Flux must agree with photutils within 1e-5 in both cases, as
// both sum the positive samples whose centres lie inside the radius.
void CheckPhotometry(const char* Name, double PeakLo, double PeakHi, double Background, double ReadNoise) {
    // The 140 stars fill a grid of 14 x 10 cells of about 108.6 x 112 pixels. The jitter is (108.6
    // - 40) / 2 = 34.3 pixels, so two centres stay at least 40 apart and the script's apertures,
    // 12 pixels at most, hold one star each.
    const std::vector<TTruth> truth = GridStars(1600, 1200, 140, 40, 1.2, 2.0, PeakLo, PeakHi, 101);
    TQXFrame f;
    Expose(f, RenderField(1600, 1200, Background, truth), 1600, 1200, ReadNoise, 102);
    TDetectStats stats;
    const TStarArray stars = DetectAll(f, stats);
    const zorvtest::TempDir dir;
    const TFiles files = WriteInputs(dir, Name, f, stars, truth);
    // The script subtracts the background our detector found, not one of its own, so a difference
    // in flux comes from the summing and not from the sky level.
    const zorvtest::ProcessResult r =
        zorvtest::RunPython(std::string(kLoad) + kPhotometry,
                            {files.Fits, files.Stars, files.Truth, Name, std::to_string(stats.Background)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::cout << "[ " << Name << " ] " << r.output;
}

} // namespace

// The script expects our HFR to be 1.065 times SEP's half-flux radius, not equal to it. For a
// Gaussian the flux-weighted mean distance from the centre is 1.2533 sigma and the radius holding
// half the flux is 1.1774 sigma, and 1.2533 / 1.1774 = 1.0645.
TEST(StarDetectInterop, BrightStarsAgreeWithSepAndPhotutils) {
    ZORV_REQUIRE_PYTHON("numpy", "astropy", "sep", "photutils");
    // sky noise about 7.7 ADU: peaks of 2000 noise and more
    CheckPhotometry("bright", 16000, 45000, 50, 3);
}

// SEP adds up negative noise samples too, while our flux leaves them out. The sum over a faint
// star therefore comes out higher than SEP's, and the script asks for a median ratio above 1
// instead of a narrow band around it.
TEST(StarDetectInterop, FaintStarsReadHighAgainstSep) {
    ZORV_REQUIRE_PYTHON("numpy", "astropy", "sep", "photutils");
    // sky noise about 15 ADU: peaks of 50 to 1000 noise
    CheckPhotometry("faint", 750, 15000, 200, 5);
}

TEST(StarDetectInterop, BothFindEveryStarOfALargeField) {
    ZORV_REQUIRE_PYTHON("numpy", "astropy", "sep");
    // 800 stars at least 24 pixels apart, sigma 1.5 to 2.5, peaks 20 to 500 noise (noise ~15 ADU)
    const std::vector<TTruth> truth = GridStars(4000, 3000, 800, 24, 1.5, 2.5, 300, 7500, 111);
    // GridStars stops at the count or at the end of its grid. Here the grid has 33 x 25 = 825
    // cells, enough for all 800 stars.
    ASSERT_EQ(truth.size(), 800u);
    TQXFrame f;
    Expose(f, RenderField(4000, 3000, 200, truth), 4000, 3000, 5, 112);
    TDetectStats stats;
    // The default limit of 1000 stars lies above the 800 in the field, so the faint ones are not
    // cut for want of room.
    const TStarArray stars = DetectAll(f, stats);
    const zorvtest::TempDir dir;
    const TFiles files = WriteInputs(dir, "field", f, stars, truth);
    // The script passes only if neither side misses a star: SEP must have an object within 1.5
    // pixels of each true place, our list a star within 1 pixel. Extra detections are printed but
    // do not fail the test.
    const zorvtest::ProcessResult r =
        zorvtest::RunPython(std::string(kLoad) + kExtractEvery, {files.Fits, files.Stars, files.Truth});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::cout << r.output;
}

// The simulator gives no truth here, so SEP's strong isolated objects take its place. At least 20
// of them must exist, and 95 % of them must be in our list.
TEST(StarDetectInterop, SimulatorFramesMatchSepsIsolatedObjects) {
    ZORV_REQUIRE_PYTHON("numpy", "astropy", "sep");
    for (bool colour : {false, true}) {
        capture::TSimCamera cam(colour);
        cam.Connect();
        cam.StartExposure(0.5, true);
        // The wait is bounded, so a camera that never delivers fails the assertion below instead
        // of hanging the test run.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!cam.ImageReady() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(cam.ImageReady());
        TQXFrame f;
        cam.DownloadFrame(f);
        cam.Disconnect();
        // The script's binning is chosen from colour, not from the frame. Were the two to
        // disagree, SEP would search another plane than our detector.
        ASSERT_EQ(f.IsBayer(), colour);
        TDetectStats stats;
        // The limit is raised to 2000 because the number of stars in a simulator frame is not set
        // here, and a list cut short would lower the matched share.
        const TStarArray stars = DetectAll(f, stats, 2000);
        const zorvtest::TempDir dir;
        const TFiles files = WriteInputs(dir, "sim", f, stars, {});
        // This script takes the binning as its third argument, where the others take the truth
        // file: "2" makes it average 2 x 2 blocks and convert SEP's positions back to full-frame
        // pixels, "1" leaves the frame as it is.
        const zorvtest::ProcessResult r = zorvtest::RunPython(std::string(kLoad) + kSimulatorMatch,
                                                              {files.Fits, files.Stars, colour ? "2" : "1"});
        EXPECT_EQ(r.exitCode, 0) << (colour ? "colour: " : "mono: ") << r.output;
        std::cout << (colour ? "colour: " : "mono: ") << r.output;
    }
}
