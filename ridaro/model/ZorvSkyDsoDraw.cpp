/*
 * Paints galaxies, globular clusters, planetary nebulae and nebulae as smooth profiles scaled to
 * their total magnitude. DrawDsos places an object with SkyPixelJacobian, gets the integral of its
 * TProfile from a shared cache or sums it on a miss, and then evaluates the profile per pixel or
 * on a coarse grid. The mutex is held inside a single lookup or store, not between them, so two
 * threads may work out the same integral and store it twice with the same result.
 */
#include "ZorvSkyDsoDraw.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "ZorvSkyBodiesDraw.h"
#include "ZorvValueNoise.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;
constexpr size_t kCacheLimit = 20000;

// The profile integrals of every object drawn so far, for the whole run.
std::mutex gNormLock;
std::map<std::string, double> gNorm;

uint32_t Fnv1a(const std::string& Text) {
    uint32_t h = 2166136261u;
    // Reading bytes as unsigned keeps those above 127 from being sign-extended into the hash.
    for (unsigned char c : Text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

double Noise(double X, double Y, uint32_t Seed) {
    return SmoothLatticeNoise<374761393u, 668265263u, 2246822519u, 1274126177u>(X, Y, Seed);
}

double Texture(uint32_t h, double U, double V) {
    const double P = Noise(3 * U + 50, 3 * V + 50, h);
    const double Q = Noise(7 * U + 20, 7 * V + 20, h + 1);
    const double W = Noise(16 * U, 16 * V, h + 2);
    const double t = 0.5 * P + 0.3 * Q + 0.2 * W;
    // The constant 0.3 keeps gaps from going black, and squaring t deepens the contrast: t = 0.5
    // gives exactly 1.
    return t * t * 2.8 + 0.3;
}

// The profile with the name's hash worked out once per object instead of once per pixel.
struct TProfile {
    // A reference, so the object must outlive its profile.
    const TZorvDso& Dso;
    uint32_t Hash;
    double A, q, Re, Rb, hd, w;
    explicit TProfile(const TZorvDso& D) : Dso(D), Hash(Fnv1a(D.Name)) {
        // Half the major axis in arcseconds from a full axis in arcminutes, hence 30: an axis of
        // 10 gives 300. The floor of 1 keeps the divisions by A below from meeting zero.
        A = double(std::max(float(D.MajAx * 30), 1.0f));
        // The axis ratio is held to 0.05 or more, so a minor axis of 0 still gives a thin ellipse,
        // not a division by zero.
        q = std::min(std::max(D.MinAx / std::max(D.MajAx, 1e-6), 0.05), 1.0);
        Re = std::max(A / 3, 1e-6);
        Rb = A * 0.0625;
        hd = A / 3.2;
        // Weights the bulge to carry a quarter of the disc's light, 22.67 being the integral of
        // its law for a radius of 1. A cancels out, leaving about 1.73 * q.
        w = hd * hd * (0.25 * q * 2 * kPi) / (Rb * Rb * 22.67);
    }
    double operator()(double X, double Y) const {
        // Constant along an ellipse: Y, the minor axis, is stretched by 1 / q.
        const double f = std::sqrt(X * X + (Y / q) * (Y / q));
        switch (Dso.Kind) {
        case zdkGalaxy:
            if (Dso.Smooth) return std::exp(-7.669 * (std::pow(std::max(f, 0.0) / Re, 0.25) - 1));
            {
                // The bulge uses the plain radius and stays round, while the exponential disc
                // follows the ellipse.
                const double rho = std::sqrt(X * X + Y * Y);
                const double B = std::exp(-7.669 * (std::pow(rho / std::max(Rb, 1e-6), 0.25) - 1));
                return B * w + std::exp(-f / hd);
            }
        case zdkGlobular: {
            // The brightness is a quarter of the centre's at a sixth of the semi-axis and below a
            // thousandth at its end.
            const double t = f / (A / 6);
            return 1 / ((1 + t * t) * (1 + t * t));
        }
        case zdkPlanetary: {
            // A faint central glow plus a bright shell that peaks at 0.7 of the semi-axis.
            const double a = f / (A / 2), b = (f - 0.7 * A) / (0.25 * A);
            return 0.3 * std::exp(-a * a) + std::exp(-b * b);
        }
        case zdkNebula:
            // Texture coordinates are in units of A, so the pattern grows with the object.
            return std::exp(-f * f / (2 * (A / 2) * (A / 2))) * Texture(Hash, X / A, Y / A);
        default:
            return 0;
        }
    }
};

} // namespace

double DsoTotalMagnitude(const TZorvDso& Dso) {
    // NaN marks a missing magnitude, and the same holds for SurfBr below, where a typical value
    // for the kind steps in.
    if (!std::isnan(Dso.Mag)) return Dso.Mag;
    const double a = std::max(Dso.MajAx, 0.05), b = std::max(Dso.MinAx, 0.05);
    double S = Dso.SurfBr;
    if (std::isnan(S)) switch (Dso.Kind) {
        case zdkGalaxy:
            S = 22.5;
            break;
        case zdkGlobular:
            S = 19.5;
            break;
        case zdkPlanetary:
            S = 20;
            break;
        case zdkNebula:
            S = 22;
            break;
        default:
            S = 24;
        }
    // Spreads the surface brightness over the ellipse in square arcseconds. A 10 x 5 arcminute
    // galaxy at 22.5 covers about 141400 of them and comes to magnitude 9.62.
    return S - 2.5 * std::log10(a * (kPi / 4) * b * 3600);
}

double DsoProfile(const TZorvDso& Dso, double X, double Y) {
    return TProfile(Dso)(X, Y);
}

double NebulaTexture(const TZorvDso& Dso, double U, double V) {
    return Texture(Fnv1a(Dso.Name), U, V);
}

std::string DsoNormKey(const TZorvDso& Dso) {
    // Must name whatever TProfile depends on, or objects would share a wrong integral. The name
    // counts because it seeds the texture. PosAng does not alter the integral and merely separates
    // entries.
    return fmt::sprintf("%s|%d|%d|%g|%g|%g", Dso.Name, int32_t(Dso.Kind), Dso.Smooth ? 1 : 0, Dso.MajAx,
                        Dso.MinAx, Dso.PosAng);
}

bool DsoNormLookup(const std::string& Key, double& Value) {
    std::lock_guard<std::mutex> lock(gNormLock);
    const auto it = gNorm.find(Key);
    if (it == gNorm.end()) return false;
    Value = it->second;
    return true;
}

void DsoNormStore(const std::string& Key, double Value) {
    std::lock_guard<std::mutex> lock(gNormLock);
    // A full cache is emptied at once when a new key arrives. Entries can be recomputed, so this
    // costs time and no correctness.
    if (gNorm.size() >= kCacheLimit && gNorm.find(Key) == gNorm.end()) gNorm.clear();
    gNorm[Key] = Value;
}

size_t DsoNormCount() {
    std::lock_guard<std::mutex> lock(gNormLock);
    return gNorm.size();
}

int32_t DrawDsos(const TZorvSkyView& View, const TZorvSkyRender& Render, const TZorvDsos& Dsos,
                 std::vector<float>& Image) {
    const int32_t W = View.Width, H = View.Height;
    if (W <= 0 || H <= 0 || Image.size() < size_t(W) * size_t(H)) return 0;
    const double s = PlateScale(View);
    int32_t drawn = 0;
    for (const TZorvDso& d : Dsos) {
        if (d.Kind == zdkOpenCluster || d.Kind == zdkOther || !(d.MajAx > 0)) continue;
        double x, y, dxE, dyE, dxN, dyN;
        if (!SkyPixelJacobian(View, d.RA, d.Dec, x, y, dxE, dyE, dxN, dyN)) continue;
        const double A = std::max(d.MajAx * 30, 1.0);
        // Where the profile is cut, in semi-axes. At 1.8 a nebula's Gaussian is down to about
        // 0.0015.
        const double R = A * (d.Kind == zdkGalaxy ? 1.6 : d.Kind == zdkNebula ? 1.8 : 1.3);
        // s is not zero here, because SkyPixelJacobian has already refused a view without a scale.
        const double Rs = R / s;
        if (x < -Rs || y < -Rs || x > W + Rs || y > H + Rs) continue;
        const double F = BodyElectronRate(Render, DsoTotalMagnitude(d), 0.8) * Render.Exposure *
                         (d.Kind == zdkGlobular ? 0.6 : 1);
        const TProfile profile(d);
        const std::string key = DsoNormKey(d);
        double N = 0;
        if (!DsoNormLookup(key, N)) {
            // Samples cell midpoints over a square of side 2 * R, so N is in square arcseconds and
            // independent of the view. That is why the key holds nothing of the view.
            const double step = 2 * R / 256;
            double sum = 0;
            for (int32_t m = 0; m < 256; ++m)
                for (int32_t n = 0; n < 256; ++n)
                    sum += profile((m + 0.5) * step - R, (n + 0.5) * step - R);
            N = step * step * sum;
            DsoNormStore(key, N);
        }
        if (!(N > 0)) continue;
        const double det = dxE * dyN - dxN * dyE;
        if (!(std::fabs(det) >= 1e-12)) continue;
        const double p = d.PosAng * kRad, cp = std::cos(p), sp = std::sin(p);
        // Profile value at a pixel offset from the centre.
        auto at = [&](double Dx, double Dy) {
            const double E = (dyN * Dx - dxN * Dy) / det;
            const double Nn = (dxE * Dy - dyE * Dx) / det;
            // Turns east and north onto the object's axes, with the position angle counted from
            // north through east: at 0 X is north, at 90 degrees X is east.
            return profile(Nn * cp + E * sp, Nn * sp - E * cp);
        };
        const int32_t bx0 = int32_t(std::max(std::floor(x - Rs), 0.0));
        const int32_t bx1 = int32_t(std::min(std::ceil(x + Rs), double(W - 1)));
        const int32_t by0 = int32_t(std::max(std::floor(y - Rs), 0.0));
        const int32_t by1 = int32_t(std::min(std::ceil(y + Rs), double(H - 1)));
        const int32_t c = A / s >= 6 ? 1 : 3;
        int32_t G = 1;
        // The grid step grows with size: a semi-axis of 640 pixels gives 5, and one below 256
        // gives 1, which means no interpolation.
        if (Render.FastExtended && c == 1) G = std::clamp(int32_t(std::floor(A / s / 128)), 1, 16);
        // Electrons per pixel for a profile value of 1: the pixel's area over the integral, times
        // the object's electrons.
        const double gain = s * s * F / N;
        if (G < 2) {
            for (int32_t j = by0; j <= by1; ++j) {
                float* row = Image.data() + size_t(j) * size_t(W);
                for (int32_t i = bx0; i <= bx1; ++i) {
                    double sum = 0;
                    for (int32_t k = 0; k < c; ++k)
                        for (int32_t l = 0; l < c; ++l)
                            sum += at((k + 0.5) / c + i - 0.5 - x, (l + 0.5) / c + j - 0.5 - y);
                    const double mean = sum / (c * c);
                    if (mean > 0) row[i] += float(gain * mean);
                }
            }
        } else if (bx0 <= bx1 && by0 <= by1) {
            // The extra 2 nodes give the last column a right-hand neighbour: a span of 10 with G =
            // 4 needs nodes at 0, 4, 8 and 12. The test above matters because a centre just under
            // Rs beyond the frame can leave an empty box.
            const int32_t nx = (bx1 - bx0) / G + 2, ny = (by1 - by0) / G + 2;
            std::vector<double> grid(size_t(nx) * size_t(ny));
            for (int32_t h = 0; h < ny; ++h)
                for (int32_t g = 0; g < nx; ++g)
                    grid[size_t(h) * nx + g] = at(bx0 + g * G - x, by0 + h * G - y);
            // Inside this radius the profile is too sharply peaked for straight-line
            // interpolation, so pixels are evaluated exactly. With G = 5 and a semi-axis of 640
            // pixels it is 170 pixels.
            const double nearR = 2 * G + 0.25 * A / s;
            const double near2 = nearR * nearR;
            for (int32_t j = by0; j <= by1; ++j) {
                float* row = Image.data() + size_t(j) * size_t(W);
                const int32_t cy = (j - by0) / G;
                const double fy = double((j - by0) % G) / G;
                for (int32_t i = bx0; i <= bx1; ++i) {
                    double v;
                    if ((i - x) * (i - x) + (j - y) * (j - y) < near2) {
                        v = at(i - x, j - y);
                    } else {
                        const int32_t cx = (i - bx0) / G;
                        const double fx = double((i - bx0) % G) / G;
                        // The upper left node of the pixel's cell. The lines below blend along x
                        // on two rows of nodes, then along y.
                        const double* g0 = grid.data() + size_t(cy) * nx + cx;
                        const double* g1 = g0 + nx;
                        const double a = g0[0] + (g0[1] - g0[0]) * fx;
                        const double b = g1[0] + (g1[1] - g1[0]) * fx;
                        v = a + (b - a) * fy;
                    }
                    if (v > 0) row[i] += float(gain * v);
                }
            }
        }
        ++drawn;
    }
    return drawn;
}
