/*
 * Projects sky positions into camera pixels through a tangent-plane view and describes the same
 * geometry as FITS cards. SkyToPixel is the core: PlateScale gives its pixel size, TrigOf its
 * cached sines and cosines, SkyPixelJacobian takes differences of it, and ViewWcs inverts its
 * linear part for WcsCards. DrawTrail stands apart and adds a streak to an image already in pixel
 * coordinates. The state kept between calls is one cached view per thread, so threads share
 * nothing here.
 */
#include "ZorvRidAro.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ZorvSkyBodiesDraw.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegPerRad = 180.0 / kPi;

// The rotation coefficients of the picture: a = -cos PA, b = sin PA, mirrored with Flip.
struct TTurn {
    double Sin, Cos, A, B;
};

TTurn TurnOf(const TZorvSkyView& View) {
    const double t = View.PA / kDegPerRad;
    TTurn r{std::sin(t), std::cos(t), 0, 0};
    // A and B carry xi and eta into the pixel column. With PA 0 and no flip A is -1 and B is 0, so
    // east lies left; Flip negates both, which mirrors x and leaves y alone.
    r.A = View.Flip ? r.Cos : -r.Cos;
    r.B = View.Flip ? -r.Sin : r.Sin;
    return r;
}

// The trigonometry of the view's axis and turn, kept per thread: a render projects thousands of
// stars through one view, and these four of its eight sines and cosines are the same for all.
struct TViewTrig {
    // NaN equals nothing, not even itself, so the first comparison in TrigOf fails and fills the
    // cache.
    double Dec = std::nan("");
    double PA = std::nan("");
    bool Flip = false;
    double SinDec = 0, CosDec = 1;
    TTurn Turn{0, 1, -1, 0};
};

const TViewTrig& TrigOf(const TZorvSkyView& View) {
    thread_local TViewTrig t;
    // The key holds just what the cached values depend on. A new field used in the block below
    // must join this test, or a changed view would get stale trigonometry. The reference returned
    // is overwritten by the thread's next call with another view.
    if (!(t.Dec == View.Dec && t.PA == View.PA && t.Flip == View.Flip)) {
        t.Dec = View.Dec;
        t.PA = View.PA;
        t.Flip = View.Flip;
        t.SinDec = std::sin(View.Dec);
        t.CosDec = std::cos(View.Dec);
        t.Turn = TurnOf(View);
    }
    return t;
}

} // namespace

TZorvSkyView DefaultSkyView() {
    return TZorvSkyView{};
}

double PlateScale(const TZorvSkyView& View) {
    if (!(View.FocalMm > 0)) return 0;
    const int32_t bin = View.Binning <= 0 ? 1 : View.Binning;
    // 206.264806 is arcseconds per radian divided by 1000, for micrometres over millimetres. The
    // default view gives 206.264806 * 2.9 / 575 = 1.04 arcseconds per pixel.
    return 206.264806 * View.PixelUm * bin / View.FocalMm;
}

double FieldRadius(const TZorvSkyView& View) {
    // Takes the half diagonal times the scale as an angle, without an arctangent. The default view
    // has a half diagonal of 1112 pixels, about 0.32 degrees.
    return std::hypot(double(View.Width), double(View.Height)) * 0.5 * PlateScale(View) * kRadPerArcsec;
}

bool SkyToPixel(const TZorvSkyView& View, double RA, double Dec, double& X, double& Y) {
    X = 0;
    Y = 0;
    const TViewTrig& v = TrigOf(View);
    const double sd = std::sin(Dec), cd = std::cos(Dec);
    const double sD = v.SinDec, cD = v.CosDec;
    const double dra = RA - View.RA;
    const double cdra = std::cos(dra);
    // The cosine of the angle between the position and the axis. Dividing by it below puts the
    // point on the tangent plane, so it must stay clear of zero and be positive.
    const double cosc = sd * sD + cd * cD * cdra;
    if (!(cosc > 1e-6)) return false; // also refuses NaN
    const double s = PlateScale(View) * kRadPerArcsec;
    const double xi = cd * std::sin(dra) / cosc / s;
    const double eta = (sd * cD - cd * sD * cdra) / cosc / s;
    const TTurn& t = v.Turn;
    // The frame centre is (Width - 1) / 2 because pixel centres are integers: 1936 columns give
    // 967.5. The y line subtracts because rows grow downwards while eta grows to the north.
    const double x = (View.Width - 1) / 2.0 + xi * t.A + eta * t.B;
    const double y = (View.Height - 1) / 2.0 - (xi * t.Sin + eta * t.Cos);
    // A view without a scale or a position that is not a number gives no pixel.
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    X = x;
    Y = y;
    return true;
}

bool SkyPixelJacobian(const TZorvSkyView& View, double RA, double Dec, double& X, double& Y, double& DxE,
                      double& DyE, double& DxN, double& DyN) {
    DxE = DyE = DxN = DyN = 0;
    if (!SkyToPixel(View, RA, Dec, X, Y)) return false;
    // One microradian short of a right angle, so the cosine that divides the east step below
    // cannot reach zero at a pole.
    const double lim = 1.5707953267948966;
    const double dc = std::clamp(Dec, -lim, lim);
    double xe, ye, xn, yn;
    // One arcsecond on the sky to the east is 1 / cos(Dec) arcseconds of RA: at Dec 60 degrees the
    // step in RA is doubled.
    if (!SkyToPixel(View, RA + kRadPerArcsec / std::cos(dc), dc, xe, ye) ||
        !SkyToPixel(View, RA, dc + kRadPerArcsec, xn, yn)) {
        // The first projection has already filled X and Y, so they are cleared to keep the rule
        // that a failure leaves zeros.
        X = Y = 0;
        return false;
    }
    DxE = xe - X;
    DyE = ye - Y;
    DxN = xn - X;
    DyN = yn - Y;
    return true;
}

double SkySeparation(double RA1, double Dec1, double RA2, double Dec2) {
    // Sines of half differences keep small angles accurate, where the arccosine of a value near 1
    // would lose digits.
    const double s1 = std::sin((Dec2 - Dec1) / 2), s2 = std::sin((RA2 - RA1) / 2);
    const double h = s1 * s1 + std::cos(Dec1) * std::cos(Dec2) * s2 * s2;
    const double root = double(float(std::sqrt(h)));
    return 2 * std::asin(std::min(1.0, root));
}

TSkyWcs ViewWcs(const TZorvSkyView& View) {
    const TTurn t = TurnOf(View);
    const double f = PlateScale(View) / 3600;
    // h is -1 for a normal view and +1 for a flipped one. The CD matrix is the inverse of
    // SkyToPixel's turn, from pixels to degrees, and h is the negated determinant of that turn.
    // For the default view Cd11 and Cd22 are both about -0.000289 and the other two are zero.
    const double h = t.A * t.Cos - t.B * t.Sin;
    TSkyWcs w;
    // FITS counts pixels from 1, hence the extra 1: 967.5 becomes 968.5.
    w.CrPix1 = (View.Width - 1) / 2.0 + 1;
    w.CrPix2 = (View.Height - 1) / 2.0 + 1;
    w.CrVal1 = View.RA * kDegPerRad;
    w.CrVal2 = View.Dec * kDegPerRad;
    w.Cd11 = t.Cos / h * f;
    w.Cd12 = t.B / h * f;
    w.Cd21 = -t.Sin / h * f;
    w.Cd22 = -t.A / h * f;
    return w;
}

void DrawTrail(std::vector<float>& Image, int32_t Width, int32_t Height, const TZorvSkyTrail& Trail) {
    if (Width <= 0 || Height <= 0 || Image.size() < size_t(Width) * size_t(Height)) return;
    // The two points set the position and direction of an endless line. Nothing below limits the
    // streak to the stretch between them.
    const double dX = Trail.X2 - Trail.X1, dY = Trail.Y2 - Trail.Y1;
    const double L = std::hypot(dX, dY);
    if (!(L > 0)) return;
    const double sigma = std::max(Trail.WidthPx / 2.3548, 0.3);
    const double g = 2 * sigma * sigma;
    // At this distance, about 5.7 sigma, the Gaussian has fallen to exp(-16), roughly a
    // ten-millionth of the peak.
    const double reach = 4 * std::sqrt(g);
    // Makes the integral across the streak equal LineFlux, whatever its width.
    const double peak = Trail.LineFlux / std::sqrt(kPi * g);
    const double ay = dY / L; // p grows by ay per column
    for (int32_t i = 0; i < Height; ++i) {
        // Signed distance of column 0 from the line. For a vertical line at x = 100 with sigma 1
        // it is 100 in size, and the limits below come out as columns 93 to 107.
        const double p0 = ((0 - Trail.X1) * dY - (i - Trail.Y1) * dX) / L;
        // Only the columns near the line can pass the distance test; one column of margin keeps
        // rounding from dropping an edge pixel.
        int32_t j0 = 0, j1 = Width - 1;
        if (std::fabs(ay) > 1e-12) {
            const double a = (-reach - p0) / ay, b = (reach - p0) / ay;
            const double lo = std::min(a, b) - 1, hi = std::max(a, b) + 1;
            if (hi < 0 || lo > Width - 1) continue;
            // Clamped while still a double, because a nearly horizontal line gives limits too
            // large for an int32_t.
            j0 = int32_t(std::max(0.0, std::floor(lo)));
            j1 = int32_t(std::min(double(Width - 1), std::ceil(hi)));
        } else if (std::fabs(p0) >= reach) {
            continue;
        }
        float* row = Image.data() + size_t(i) * size_t(Width);
        for (int32_t j = j0; j <= j1; ++j) {
            const double p = ((j - Trail.X1) * dY - (i - Trail.Y1) * dX) / L;
            if (std::fabs(p) < reach) row[j] += float(peak * std::exp(-p * p / g));
        }
    }
}

void TCards::AddCard(const std::string& Text) {
    std::string c = Text.substr(0, 80);
    c.resize(80, ' ');
    FCards.push_back(std::move(c));
}

std::string TCards::FormatFloat(double Value) {
    // {fmt} ignores the locale unless asked, so the point is always '.'.
    return fmt::format("{:.14E}", Value);
}

void TCards::AddFloat(const std::string& Key, double Value, const std::string& Comment) {
    // The value ends in column 30, as FITS fixed format wants: "EQUINOX = 2.00000000000000E+03".
    std::string card = fmt::format("{:<8}= {:>20}", Key, FormatFloat(Value));
    if (!Comment.empty()) card += " / " + Comment;
    AddCard(card);
}

void TCards::AddString(const std::string& Key, const std::string& Text, const std::string& Comment) {
    std::string v = "'";
    for (char ch : Text) {
        v += ch;
        if (ch == '\'') v += '\'';
    }
    if (Text.size() < 8) v.append(8 - Text.size(), ' ');
    v += "'";
    std::string card = fmt::format("{:<8}= {:<20}", Key, v);
    if (!Comment.empty()) card += " / " + Comment;
    AddCard(card);
}

std::string TCards::Text() const {
    std::string s;
    s.reserve(FCards.size() * 80);
    for (const std::string& c : FCards)
        s += c;
    return s;
}

std::string WcsCards(const TZorvSkyView& View, int32_t WindowX, int32_t WindowY) {
    const TSkyWcs w = ViewWcs(View);
    const std::string axis = "[deg] true optical axis J2000 (simulator)";
    TCards c;
    c.AddString("CTYPE1", "RA---TAN");
    c.AddString("CTYPE2", "DEC--TAN");
    c.AddString("CUNIT1", "deg");
    c.AddString("CUNIT2", "deg");
    c.AddFloat("EQUINOX", 2000);
    // A sub-frame moves just the reference pixel: with WindowX 100, 968.5 becomes 868.5. The CD
    // terms stay, since a shift neither turns nor scales.
    c.AddFloat("CRPIX1", w.CrPix1 - WindowX);
    c.AddFloat("CRPIX2", w.CrPix2 - WindowY);
    c.AddFloat("CRVAL1", w.CrVal1);
    c.AddFloat("CRVAL2", w.CrVal2);
    c.AddFloat("CD1_1", w.Cd11);
    c.AddFloat("CD1_2", w.Cd12);
    c.AddFloat("CD2_1", w.Cd21);
    c.AddFloat("CD2_2", w.Cd22);
    c.AddFloat("SIM-RA", View.RA * kDegPerRad, axis);
    c.AddFloat("SIM-DEC", View.Dec * kDegPerRad, axis);
    c.AddFloat("SIM-PA", View.PA, "[deg] true position angle (simulator)");
    c.AddFloat("SIM-SCAL", PlateScale(View), "[\"/px] true scale (simulator)");
    return c.Text();
}
