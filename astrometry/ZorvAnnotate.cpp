/*
 * Turns a plate solution and a deep-sky catalogue into labelled ellipses painted into an 8-bit RGB
 * buffer. BuildAnnotations projects catalogue positions with ProjectTan, measures the local pixel
 * scale by projecting points one arcminute away, drops what cannot be drawn or seen and returns
 * the rest largest first. DrawAnnotations draws that list with DrawThickLine and DrawLabelText,
 * which both end in a clipped fill, so shapes may reach past the image. ExportAnnotated ties the
 * steps together: stretch to 8 bits, build, draw, save. Pixels count from 1 in the projection and
 * from 0 in the annotation list.
 */
#include "ZorvAnnotate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "uImageExport.h"
#include "uTranslate.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// One arcminute in radians, kDeg / 60.
constexpr double kArcmin = 0.0002908882086657216;

// The position of a character here is its row in kFont, so both must be changed together and keep
// the same order.
const char kFontChars[] = " ()+-./0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Five bytes per glyph, one for each column from the left; bit 0 is the top row and bit 6 the
// bottom one, as DrawLabelText reads them.
const uint8_t kFont[44][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x1C, 0x22, 0x41, 0x00}, {0x00, 0x41, 0x22, 0x1C, 0x00},
    {0x08, 0x08, 0x3E, 0x08, 0x08}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31}, {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E}, {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x01, 0x01},
    {0x3E, 0x41, 0x41, 0x51, 0x32}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x04, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x7F, 0x20, 0x18, 0x20, 0x7F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x03, 0x04, 0x78, 0x04, 0x03}, {0x61, 0x51, 0x49, 0x45, 0x43},
};

// Lower case is folded to upper case, and a character without a glyph gets entry 0, the space. The
// zero character needs its own test: strchr would find the terminator of kFontChars and give index
// 44, one past the table.
const uint8_t* Glyph(char Ch) {
    const char u = char(std::toupper(static_cast<unsigned char>(Ch)));
    const char* p = u == 0 ? nullptr : std::strchr(kFontChars, u);
    return kFont[p ? p - kFontChars : 0];
}

bool IsLetter(char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

// The step range [First, Last] of a walk x0 + i (x1 - x0) / n, i = 0..n, that can come within
// Margin of [Lo, Hi]; empty (First > Last) when none can.
void StepRange(double X0, double X1, double N, double Lo, double Hi, double& First, double& Last) {
    // First and Last are narrowed, not set, so a call for x followed by one for y leaves the steps
    // that suit both axes. An axis without movement either changes nothing or empties the range,
    // and a range emptied as 1..0 stays empty in later calls.
    const double d = X1 - X0;
    if (d == 0) {
        if (X0 < Lo || X0 > Hi) First = 1, Last = 0;
        return;
    }
    // Solves for the step at which the walk crosses each bound; a walk toward smaller values gives
    // them in reverse, hence the swap. From -100 to 100 in 200 steps with bounds -3 and 50 the
    // crossings are 97 and 150, widened by one step to 96..151 against rounding.
    double a = (Lo - X0) * N / d, b = (Hi - X0) * N / d;
    if (a > b) std::swap(a, b);
    First = std::max(First, std::floor(a) - 1);
    Last = std::min(Last, std::ceil(b) + 1);
}

bool Finite(const TZorvAnnotation& A) {
    return std::isfinite(A.X) && std::isfinite(A.Y) && std::isfinite(A.RadiusA) && std::isfinite(A.RadiusB) &&
           std::isfinite(A.Angle);
}

} // namespace

// The values are matched by position, so their order has to follow the field order of
// TTanSolution.
TTanSolution TanParams(const TSolveResult& R) {
    return {R.CrPix1, R.CrPix2, R.CrVal1, R.CrVal2, R.Cd11, R.Cd12, R.Cd21, R.Cd22};
}

bool ProjectTan(const TTanSolution& S, double RA, double Dec, double& X, double& Y) {
    // Set before the tests, so every failing return leaves NaN in both outputs.
    X = NAN;
    Y = NAN;
    const double a0 = S.CrVal1 * kDeg, d0 = S.CrVal2 * kDeg;
    const double da = RA - a0;
    // h is the cosine of the angle between the point and the reference point. It divides both
    // plane coordinates below, so values near zero or negative have no usable image; written as a
    // negated comparison, the test also rejects NaN.
    const double h = std::cos(da) * std::cos(d0) * std::cos(Dec) + std::sin(d0) * std::sin(Dec);
    if (!(h > 0.01)) return false;
    const double det = S.Cd11 * S.Cd22 - S.Cd12 * S.Cd21;
    if (!(std::fabs(det) > 1e-20)) return false;
    // xi and eta are the tangent-plane offsets toward east and north, turned back into degrees
    // because the CD matrix is in degrees per pixel.
    const double xi = std::sin(da) * std::cos(Dec) / h / kDeg;
    const double eta =
        (std::cos(d0) * std::sin(Dec) - std::cos(da) * std::sin(d0) * std::cos(Dec)) / h / kDeg;
    // Applies the inverse of the 2 x 2 CD matrix to (xi, eta), then adds the reference pixel,
    // which counts from 1.
    X = (S.Cd22 * xi - S.Cd12 * eta) / det + S.CrPix1;
    Y = (S.Cd11 * eta - S.Cd21 * xi) / det + S.CrPix2;
    return true;
}

// A Messier name wins over the catalogue name. Otherwise NGC and IC numbers lose their leading
// zeros and gain a space, so "NGC0224" becomes "NGC 224"; other names just have underscores turned
// into spaces, so "Sh2_155" becomes "SH2 155".
std::string AnnotationLabel(const TZorvDso& Dso) {
    if (!Dso.Messier.empty()) return AsciiUpperCase(Dso.Messier);
    size_t n = 0;
    while (n < Dso.Name.size() && IsLetter(Dso.Name[n]))
        ++n;
    const std::string letters = AsciiUpperCase(Dso.Name.substr(0, n));
    std::string rest = Dso.Name.substr(n);
    if ((letters == "NGC" || letters == "IC") && !rest.empty()) {
        // A zero goes only while another digit follows it, so "000" ends as "0" and not as an
        // empty number.
        while (rest.size() >= 2 && rest[0] == '0' && std::isdigit(static_cast<unsigned char>(rest[1])))
            rest.erase(0, 1);
        return letters + " " + AsciiUpperCase(rest);
    }
    std::string s = Dso.Name;
    std::replace(s.begin(), s.end(), '_', ' ');
    return AsciiUpperCase(s);
}

TZorvAnnotations BuildAnnotations(const TTanSolution& S, int32_t Width, int32_t Height, const TZorvDsos& Dsos,
                                  int32_t MaxCount, double MinSizePx) {
    TZorvAnnotations out;
    const double diag = std::sqrt(double(Width) * Width + double(Height) * Height);
    for (const TZorvDso& d : Dsos) {
        double x, y, x1, y1, x2, y2;
        if (!ProjectTan(S, d.RA, d.Dec, x, y)) continue;
        const double p = d.PosAng * kDeg;
        // A step in right ascension covers less sky by the factor cos(Dec), so the offsets below
        // are divided by it; the lower bound prevents a division by zero at the poles.
        const double c = std::max(std::cos(d.Dec), 1e-6);
        // Projects a point one arcminute from the centre along the position angle, counted from
        // north toward east. The next call does the same at right angles, for the minor axis.
        if (!ProjectTan(S, d.RA + kArcmin * std::sin(p) / c, d.Dec + kArcmin * std::cos(p), x1, y1)) continue;
        if (!ProjectTan(S, d.RA + kArcmin * std::cos(p) / c, d.Dec - kArcmin * std::sin(p), x2, y2)) continue;
        TZorvAnnotation a;
        // From FITS numbering to pixels counted from 0.
        a.X = x - 1;
        a.Y = y - 1;
        // The distance to the projected point is the scale in pixels per arcminute, and half the
        // full axis is the radius: at 30 pixels per arcminute a 10 arcminute axis gives 150.
        // Measuring each axis separately also covers a scale that differs with direction.
        a.RadiusA = d.MajAx * 0.5 * std::hypot(x1 - x, y1 - y);
        a.RadiusB = d.MinAx * 0.5 * std::hypot(x2 - x, y2 - y);
        // Taken from the projected points, so rotation and mirroring of the image are already
        // included.
        a.Angle = std::atan2(y1 - y, x1 - x);
        // A catalogue row with a missing or broken size or angle cannot be drawn.
        if (!Finite(a)) continue;
        // The limit applies to the full major diameter; Messier objects are kept however small
        // they are.
        if (MinSizePx > 2 * a.RadiusA && d.Messier.empty()) continue;
        // Uses the square around a circle of the major radius, so an object centred outside stays
        // if its outline might reach in.
        if (a.X + a.RadiusA < 0 || a.Y + a.RadiusA < 0 || a.X - a.RadiusA > Width - 1 ||
            a.Y - a.RadiusA > Height - 1)
            continue;
        const bool outside = a.X < 0 || a.Y < 0 || a.X > Width - 1 || a.Y > Height - 1;
        // With the centre outside and a radius above the image diagonal (5000 for 4000 x 3000),
        // the object is left out rather than drawn as a stray arc.
        if (outside && a.RadiusA > diag) continue;
        a.Label = AnnotationLabel(d);
        a.Kind = d.Kind;
        out.push_back(std::move(a));
    }
    // Largest first, so the cut below drops the smallest. Equal radii keep their catalogue order,
    // which makes the selection repeatable.
    std::stable_sort(out.begin(), out.end(), [](const TZorvAnnotation& l, const TZorvAnnotation& r) {
        return l.RadiusA > r.RadiusA;
    });
    // A MaxCount of zero or less means no limit.
    if (MaxCount > 0 && int64_t(out.size()) > MaxCount) out.resize(size_t(MaxCount));
    return out;
}

void PutPixel(const TAnnotImage& Img, int64_t X, int64_t Y, TAnnotColor C) {
    if (X < 0 || Y < 0 || X >= Img.Width || Y >= Img.Height) return;
    uint8_t* p = Img.Rgb + (size_t(Y) * size_t(Img.Width) + size_t(X)) * 3;
    p[0] = C.R;
    p[1] = C.G;
    p[2] = C.B;
}

// The pixels [X0, X1) x [Y0, Y1), clipped once and filled row by row.
static void FillRect(const TAnnotImage& Img, int64_t X0, int64_t Y0, int64_t X1, int64_t Y1, TAnnotColor C) {
    // After clamping, a rectangle that misses the image has its start at or beyond its end, so the
    // loops write nothing.
    X0 = std::max<int64_t>(X0, 0);
    Y0 = std::max<int64_t>(Y0, 0);
    X1 = std::min<int64_t>(X1, Img.Width);
    Y1 = std::min<int64_t>(Y1, Img.Height);
    for (int64_t y = Y0; y < Y1; ++y) {
        uint8_t* p = Img.Rgb + (size_t(y) * size_t(Img.Width) + size_t(X0)) * 3;
        for (int64_t x = X0; x < X1; ++x, p += 3) {
            p[0] = C.R;
            p[1] = C.G;
            p[2] = C.B;
        }
    }
}

void PutBlock(const TAnnotImage& Img, int64_t X, int64_t Y, int32_t Size, TAnnotColor C) {
    // An even size has no middle pixel and leans up and left: size 3 at 10 covers 9..11, size 4
    // covers 8..11.
    const int64_t x0 = X - Size / 2, y0 = Y - Size / 2;
    FillRect(Img, x0, y0, x0 + Size, y0 + Size, C);
}

void DrawThickLine(const TAnnotImage& Img, double X0, double Y0, double X1, double Y1, int32_t Thickness,
                   TAnnotColor C) {
    if (!std::isfinite(X0) || !std::isfinite(Y0) || !std::isfinite(X1) || !std::isfinite(Y1)) return;
    // One step per pixel along the longer axis, so neighbouring blocks differ by at most one pixel
    // in x and y. The minimum of 1 keeps a zero-length line from dividing by zero; it paints a
    // single block.
    const double n = std::max(std::ceil(std::max(std::fabs(X1 - X0), std::fabs(Y1 - Y0))), 1.0);
    // Only the steps whose block can reach the image are walked; the others would be clipped
    // pixel by pixel anyway, so the drawing is the same, but a huge ellipse stays cheap.
    const double m = Thickness + 2.0;
    double first = 0, last = n;
    StepRange(X0, X1, n, -m, Img.Width - 1 + m, first, last);
    StepRange(Y0, Y1, n, -m, Img.Height - 1 + m, first, last);
    first = std::max(first, 0.0);
    last = std::min(last, n);
    // Consecutive blocks of one colour overlap: a block one pixel beside the last adds only its
    // new column and row, so only those are painted (the union is the same pixels).
    bool have = false;
    int64_t lx = 0, ly = 0;
    const int64_t t = Thickness, h = t / 2;
    for (double i = first; i <= last; i += 1) {
        const double x = std::nearbyint(X0 + i * (X1 - X0) / n), y = std::nearbyint(Y0 + i * (Y1 - Y0) / n);
        // Tested while still floating point, so the integer conversions below get values close to
        // the image.
        if (x < -m || y < -m || x > Img.Width + m || y > Img.Height + m) continue;
        const int64_t bx = int64_t(x), by = int64_t(y), dx = bx - lx, dy = by - ly;
        // The first block, or one that is not adjacent to the last painted one, has no overlap to
        // rely on and is painted whole.
        if (!have || dx < -1 || dx > 1 || dy < -1 || dy > 1) {
            PutBlock(Img, bx, by, Thickness, C);
        } else {
            const int64_t x0 = bx - h, y0 = by - h;
            // For thickness 3 a move from 10 to 11 changes the covered columns from 9..11 to
            // 10..12, so column 12 is painted. A diagonal move paints a column and a row, and no
            // move paints nothing.
            if (dx > 0) FillRect(Img, x0 + t - 1, y0, x0 + t, y0 + t, C);
            if (dx < 0) FillRect(Img, x0, y0, x0 + 1, y0 + t, C);
            if (dy > 0) FillRect(Img, x0, y0 + t - 1, x0 + t, y0 + t, C);
            if (dy < 0) FillRect(Img, x0, y0, x0 + t, y0 + 1, C);
        }
        have = true;
        lx = bx;
        ly = by;
    }
}

// Six cells per character, five for the glyph and one for the gap, without the gap after the last:
// three characters at scale 2 take 3 * 12 - 2 = 34 pixels. An empty text gives -Scale.
int32_t LabelTextWidth(const std::string& Text, int32_t Scale) {
    return int32_t(Text.size()) * 6 * Scale - Scale;
}

void DrawLabelText(const TAnnotImage& Img, int64_t X, int64_t Y, const std::string& Text, int32_t Scale,
                   TAnnotColor C, bool Outline) {
    // The eight neighbours of every pixel of a Scale x Scale cell together cover the cell grown
    // by one pixel on each side, so the black border is painted cell by cell; the colour pass
    // then paints the cells themselves, as pixel by pixel.
    const TAnnotColor black{0, 0, 0};
    // The whole border is painted before any colour, because the grown black cells overlap
    // neighbouring cells of the same glyph and would otherwise blot them out.
    for (int pass = Outline ? 0 : 1; pass < 2; ++pass) {
        for (size_t j = 0; j < Text.size(); ++j) {
            const uint8_t* g = Glyph(Text[j]);
            for (int k = 0; k < 5; ++k)
                for (int r = 0; r < 7; ++r) {
                    if (!(g[k] >> r & 1)) continue;
                    const int64_t bx = X + int64_t(Scale) * (6 * int64_t(j) + k), by = Y + int64_t(Scale) * r;
                    if (pass == 0)
                        PutBlock(Img, bx - 1 + (Scale + 2) / 2, by - 1 + (Scale + 2) / 2, Scale + 2, black);
                    else
                        PutBlock(Img, bx + Scale / 2, by + Scale / 2, Scale, C);
                }
        }
    }
}

// One unit per 800 pixels of the longer side, held to 1..8: 4000 gives 5, 600 gives 1 and 8000
// gives 8.
int32_t AnnotationScale(int32_t Width, int32_t Height) {
    const double s = std::nearbyint(std::max(Width, Height) / 800.0);
    return int32_t(std::min(std::max(s, 1.0), 8.0));
}

void DrawAnnotations(std::vector<uint8_t>& Rgb, int32_t Width, int32_t Height, const TZorvAnnotations& List,
                     uint8_t R, uint8_t G, uint8_t B, int32_t Scale) {
    if (Width < 1 || Height < 1 || Rgb.size() < size_t(Width) * size_t(Height) * 3) return;
    const TAnnotImage img{Rgb.data(), Width, Height};
    const TAnnotColor col{R, G, B};
    const int32_t s = Scale > 0 ? Scale : AnnotationScale(Width, Height);
    for (const TZorvAnnotation& an : List) {
        if (!Finite(an)) continue;
        // Small objects are enlarged to a visible ring of at least 6 * s. The minor radius follows
        // with the same axis ratio but not below 3 * s: at s = 2, radii 4 and 2 become 12 and 6.
        const double a = std::max(an.RadiusA, 6.0 * s);
        const float ratio = float(std::min(an.RadiusB / std::max(an.RadiusA, 1e-9), 1.0));
        const double b = std::max({an.RadiusB, double(ratio) * 6 * s, 3.0 * s});
        const double cf = std::cos(an.Angle), sf = std::sin(an.Angle);
        double px = 0, py = 0;
        // The ellipse is 72 chords of 5 degrees. Step 0 just sets the starting point, and step 72
        // returns to it and closes the outline.
        for (int j = 0; j <= 72; ++j) {
            const double t = j * 2 * kPi / 72;
            const double x = an.X + a * std::cos(t) * cf - b * std::sin(t) * sf;
            const double y = an.Y + a * std::cos(t) * sf + b * std::sin(t) * cf;
            if (j > 0) DrawThickLine(img, px, py, x, y, s, col);
            px = x;
            py = y;
        }
        const int32_t w = LabelTextWidth(an.Label, s);
        // The label goes to the lower right of the outline. For a radius above a quarter of the
        // shorter side that spot could be far away, so the label sits beside the centre instead.
        double lx = an.X + 0.75 * a + 2 * s, ly = an.Y + 0.75 * a;
        if (a > std::min(Width, Height) * 0.25) {
            lx = an.X + 4 * s;
            ly = an.Y + 4 * s;
        }
        // Keeps a 2 pixel margin on both sides. When the text is wider than the image the upper
        // limit falls back to 2, so its beginning stays visible.
        lx = std::min(std::max(std::nearbyint(lx), 2.0), double(std::max(Width - w - 2, 2)));
        ly = std::min(std::max(std::nearbyint(ly), 2.0), double(std::max(Height - 7 * s - 2, 2)));
        DrawLabelText(img, int64_t(lx), int64_t(ly), an.Label, s, col, true);
    }
}

int32_t ExportAnnotated(const TQXFrame& Frame, const TRgbLUT& Luts, const TSolveResult& Solution,
                        const TZorvDsos& Objects, bool AsTiff, const std::string& FileName) {
    CheckExportFrame(Frame);
    const bool rgb = Frame.Channels == 3;
    // len becomes the shortest of the tables involved, so one clamp serves them all. A
    // single-channel frame is stretched through table 1, but table 0 must still be filled and also
    // limits the length.
    size_t len = Luts[0].size();
    for (int c = rgb ? 0 : 1; c < (rgb ? 3 : 2); ++c)
        len = std::min(len, Luts[size_t(c)].size());
    if (Luts[0].empty() || len == 0) throw Exception(Translate("Stretch LUT is missing"));
    // Samples past the table use its last entry: with 4096 entries a sample of 5000 reads entry
    // 4095. The cap at 65535 keeps a longer table from wrapping the 16-bit value.
    const uint16_t last = uint16_t(std::min<size_t>(len - 1, 65535));
    const size_t n = size_t(Frame.Width) * size_t(Frame.Height);
    std::vector<uint8_t> buf(n * 3);
    const uint16_t* s = Frame.Data.data();
    if (rgb) {
        for (size_t i = 0; i < n * 3; ++i)
            buf[i] = Luts[i % 3][std::min(s[i], last)];
    } else {
        for (size_t i = 0; i < n; ++i)
            buf[i * 3] = buf[i * 3 + 1] = buf[i * 3 + 2] = Luts[1][std::min(s[i], last)];
    }
    const TZorvAnnotations list =
        BuildAnnotations(TanParams(Solution), Frame.Width, Frame.Height, Objects, 60, 6.0);
    // Drawn after the stretch, so the marks keep their exact colour whatever the tables do; the
    // final 0 lets the image size choose the scale.
    DrawAnnotations(buf, Frame.Width, Frame.Height, list, 255, 210, 60, 0);
    if (AsTiff) {
        TQXFrame t;
        t.SetSize(Frame.Width, Frame.Height, 3);
        t.MaxADU = 65535;
        t.SensorType = 1;
        // Multiplying by 257 spreads 0..255 over the full 16-bit range: 255 becomes 65535 and 128
        // becomes 32896.
        for (size_t i = 0; i < n * 3; ++i)
            t.Data[i] = uint16_t(buf[i] * 257);
        SaveTiff16(t, FileName);
    } else {
        SavePngRgb8(buf, Frame.Width, Frame.Height, FileName);
    }
    return int32_t(list.size());
}
