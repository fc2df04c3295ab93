// The sky camera's frames against outside oracles: the frame is written with our FITS writer,
// astropy's WCS from its cards gives each catalogue star's pixel, sep measures centroids and
// aperture sums, astropy's Moffat fit the width.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "SimCameraSupport.h"
#include "TestSupport.h"
#include "uFitsWriter.h"

using ridaro::TSimFramePlan;

namespace {

const char* kOracle = R"PY(
import sys, json
import numpy as np, sep
from astropy.io import fits
from astropy.wcs import WCS
from astropy.modeling import models, fitting

fits_name, list_name = sys.argv[1], sys.argv[2]
with open(list_name) as f:
    phi, gk, epadu, saturation = [float(v) for v in f.readline().split()]
    rows = np.array([[float(v) for v in line.split()] for line in f if line.strip()])
ra, dec, mag, expected, flat = rows.T
hdu = fits.open(fits_name)[0]
data = hdu.data.astype(np.float64)
x, y = WCS(hdu.header).all_world2pix(ra, dec, 0)
bkg = sep.Background(data, bw=64, bh=64)
d = data - bkg.back()
xw, yw, flag = sep.winpos(d, x, y, phi / 2.3548)
# The annulus' mean, not the mesh's mode: the sky's Poisson skew would bias faint stars.
ann = (4.0 * phi, 6.0 * phi)
flux, ferr, _ = sep.sum_circle(data, xw, yw, 3.0 * phi, err=bkg.globalrms, gain=1.0 / epadu, bkgann=ann)
small, _, _ = sep.sum_circle(data, xw, yw, 2.0 * phi, bkgann=ann)
e = flux * epadu / flat
snr = flux / ferr
h, w = data.shape
m = 6 * phi + 2
inside = (xw > m) & (yw > m) & (xw < w - 1 - m) & (yw < h - 1 - m)
peak = np.array([data[int(b) - 2:int(b) + 3, int(a) - 2:int(a) + 3].max() if k else 0
                 for a, b, k in zip(xw, yw, inside)])
# A neighbour's light in the annulus or the aperture is no error of the renderer.
near = np.hypot(x[:, None] - x[None, :], y[:, None] - y[None, :]) + np.eye(len(x)) * 1e9
alone = near.min(axis=1) > 8 * phi if len(x) > 1 else np.ones(len(x), bool)
bright = (snr > 200) & inside & alone & (peak < saturation)
dx, dy = xw - x, yw - y
sx, sy = np.median(dx[bright]), np.median(dy[bright])
res = np.hypot(dx - sx, dy - sy)[bright]

fw = []
fitter = fitting.LevMarLSQFitter()
for i in np.where(bright)[0]:
    cx, cy = int(round(xw[i])), int(round(yw[i]))
    r = int(3 * phi) + 2
    cut = d[cy - r:cy + r + 1, cx - r:cx + r + 1]
    yy, xx = np.mgrid[cy - r:cy + r + 1, cx - r:cx + r + 1]
    m0 = models.Moffat2D(amplitude=cut.max(), x_0=xw[i], y_0=yw[i], gamma=phi, alpha=4.765)
    m0.alpha.fixed = True
    fit = fitter(m0, xx, yy, cut)
    fw.append(fit.fwhm)

def worst(a):
    return float(np.max(a)) if len(a) else 99.0

good = (small > 0) & inside
slope = np.polyfit(mag[good], -2.5 * np.log10(small[good]), 1)[0]
print(json.dumps({
    "bright": int(bright.sum()), "shift": float(np.hypot(sx, sy)), "limit": 3 * gk * np.sqrt(2),
    "worst_centroid": worst(res),
    "worst_flux": worst(np.abs(e[bright] / expected[bright] - 1)),
    "fwhm_stars": len(fw), "worst_fwhm": worst(np.abs(np.array(fw) / phi - 1)),
    "slope": float(slope), "flags": int(np.count_nonzero(flag[bright]))}))
)PY";

double JsonNumber(const std::string& Text, const std::string& Key) {
    const size_t p = Text.find("\"" + Key + "\": ");
    if (p == std::string::npos) return NAN;
    return std::stod(Text.substr(p + Key.size() + 4));
}

// The frame written by our FITS writer and the catalogue stars, measured by the oracle; its
// JSON line. Saturation (ADU) keeps clipped stars out of the measured ones.
std::string MeasureFrame(ridaro::TSimCamera& Camera, const TSimFramePlan& Plan, const TQXFrame& Frame,
                         const TZorvDbStars& Stars, double Saturation) {
    zorvtest::TempDir dir;
    const std::string fitsName = dir.file("sky.fits");
    WriteFitsFrame(fitsName, Frame, TFitsMeta{});
    std::ofstream list(dir.file("stars.txt"));
    list << fmt::format("{:.9g} {:.9g} {:.9g} {:.9g}\n", Plan.Fwhm,
                        Plan.ImageMotion * Plan.MotionFactor / Plan.Bin, Plan.Sensor.EPerAdu, Saturation);
    for (const TZorvDbStar& s : Stars) {
        double x = 0, y = 0;
        if (!SkyToPixel(Plan.View, s.RA, s.Dec, x, y) || x < 0 || y < 0 || x > Plan.W - 1 || y > Plan.H - 1)
            continue;
        const float f = Camera.FlatMap[size_t(std::lround(y)) * size_t(Plan.W) + size_t(std::lround(x))];
        list << fmt::format(
            "{:.12f} {:.12f} {:.6f} {:.9g} {:.9g}\n", s.RA * 180 / M_PI, s.Dec * 180 / M_PI, s.Mag,
            StarElectronRate(Plan.Optics, Plan.Conditions, s.Mag, s.Color) * Plan.Exposure, f);
    }
    list.close();
    const auto r = zorvtest::RunPython(kOracle, {fitsName, dir.file("stars.txt")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

} // namespace

TEST(SimCameraInterop, FrameMatchesWcsCentroidsWidthAndPhotometry) {
    ZORV_REQUIRE_PYTHON("numpy", "sep", "astropy");
    TSkyRig rig(960, 720, false, false);
    SimSqm = 21.5;
    SimSeeing = 5.0;      // wide images: bright stars far above SNR 200 stay below the full well
    SimHotFraction = 0.0; // a hot pixel in an aperture is no error of the photometry
    SimCosmicRate = 0.0;
    ridaro::TSimCamera& camera = *rig.Camera;
    camera.SetGain(0);
    const double exposure = 10;

    // What the frame will be made of, with no star yet: the norm of the Moffat image and the rates.
    rig.Expose(exposure);
    TQXFrame frame;
    TSimFramePlan dry = camera.PlanFrame(frame);
    camera.BuildStarList(dry, frame);
    const double zeroRate = StarElectronRate(dry.Optics, dry.Conditions, 0.0, 0.65);
    const double headroom = (65535.0 - dry.Sensor.OffsetAdu) * dry.Sensor.EPerAdu * 0.6;
    const double peak = std::min(12000.0, headroom);
    const double m0 = 2.5 * std::log10(zeroRate * exposure * dry.Norm / peak);

    // 8 x 6 stars, one magnitude apart over six magnitudes, 110 px apart.
    for (int32_t row = 0; row < 6; ++row)
        for (int32_t col = 0; col < 8; ++col)
            rig.AddStarAt((col - 3.5) * 110 + 0.37 * row, (row - 2.5) * 110 + 0.21 * col,
                          m0 + (row * 8 + col) % 7, 0.65);

    camera.QueryRadius = 0; // the table changed under the cached query
    rig.Expose(exposure);
    TSimFramePlan plan = camera.PlanFrame(frame);
    camera.BuildStarList(plan, frame);
    std::vector<float> image;
    camera.RenderElectrons(plan, image);
    camera.ApplySensor(plan, image, frame);
    ASSERT_TRUE(plan.SkyMode);
    ASSERT_EQ(plan.Stars.size(), 48u);

    const std::string o = MeasureFrame(camera, plan, frame, rig.Source->Table, 65536);
    EXPECT_GE(JsonNumber(o, "bright"), 12) << o;
    EXPECT_EQ(JsonNumber(o, "flags"), 0) << o;
    EXPECT_LE(JsonNumber(o, "shift"), JsonNumber(o, "limit") + 0.02) << o;
    EXPECT_LT(JsonNumber(o, "worst_centroid"), 0.05) << o;
    EXPECT_LT(JsonNumber(o, "worst_flux"), 0.03) << o;
    EXPECT_GE(JsonNumber(o, "fwhm_stars"), 12) << o;
    EXPECT_LT(JsonNumber(o, "worst_fwhm"), 0.05) << o;
    EXPECT_NEAR(JsonNumber(o, "slope"), 1.0, 0.01) << o;
}

TEST(SimCameraInterop, BrightStarCatalogueThroughTheOwnStarFile) {
    // Real stars: xplanet's Bright Star Catalogue imported into an own star file, chosen as the
    // simulator's catalogue, around the Pleiades through a short lens.
    const char* bsc = "/usr/share/xplanet/stars/BSC";
    ZORV_REQUIRE_PROGRAM(bsc);
    ZORV_REQUIRE_PYTHON("numpy", "sep", "astropy");
    zorvtest::TempDir dir;
    const std::string starFile = dir.file("bsc.zorvstars");
    TStarCsvSpec spec;
    spec.Sep = 0;
    spec.RaCol = 2;
    spec.RaUnit = 1;
    spec.DecCol = 1;
    spec.MagCol = 3;
    int32_t written = 0, skipped = 0;
    std::string err;
    ASSERT_TRUE(ImportStarCsv(bsc, starFile, spec, written, skipped, err)) << err;

    TSimStateRestore restore;
    auto seam = std::make_shared<TTestSeam>();
    // The Pleiades stand high in the south at the site on this date.
    seam->Utc = 47000.0 + 0.1; // 2028-09-05 02:24 UTC
    SimWidth = 1936;
    SimHeight = 1096;
    SimFocalMm = 135.0;
    SimApertureMm = 60.0;
    SimDefocus = 2.5; // wide images: more stars above SNR 200 and below the full well
    SimShowDso = false;
    SimShowBodies = false;
    SimSatRate = 0.0;
    SimHotFraction = 0.0;
    SimCosmicRate = 0.0;
    SimRA = 3.83;
    SimDec = 24.2;
    SimPointingOn = true;
    SetSimStarCatalog(2, starFile);
    ridaro::TSimCamera camera(false, seam);
    camera.Connect();
    camera.SetGain(0);
    camera.StartExposure(0.5, true);
    seam->Now += 500;
    ASSERT_TRUE(camera.ImageReady());
    TQXFrame frame;
    TSimFramePlan plan = camera.PlanFrame(frame);
    ASSERT_TRUE(plan.SkyMode) << "the own star file must open as the star source";
    camera.BuildStarList(plan, frame);
    std::vector<float> image;
    camera.RenderElectrons(plan, image);
    camera.ApplySensor(plan, image, frame);
    ASSERT_GE(camera.Stars.size(), 10u);

    const double saturation = plan.Sensor.OffsetAdu + plan.Sensor.FullWellE / plan.Sensor.EPerAdu * 0.9;
    const std::string o = MeasureFrame(camera, plan, frame, camera.Stars, saturation);
    EXPECT_GE(JsonNumber(o, "bright"), 5) << o;
    EXPECT_LE(JsonNumber(o, "shift"), JsonNumber(o, "limit") + 0.02) << o;
    EXPECT_LT(JsonNumber(o, "worst_centroid"), 0.05) << o;
    EXPECT_LT(JsonNumber(o, "worst_flux"), 0.03) << o;
    EXPECT_LT(JsonNumber(o, "worst_fwhm"), 0.05) << o;
}
