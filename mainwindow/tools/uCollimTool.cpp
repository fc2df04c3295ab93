/*
 * Measures a star image with one of three analyses, smooths the result over successive frames, and
 * offers it as label text and as an overlay. CollimChange selects the tool and drops earlier
 * results; MeasureCollimation then takes frames at a limited rate and hands them to the measuring
 * method of that tool. Each keeps its last result, which DrawOverlay later reads, and sends its
 * text through SetLabel to the view. All tools share one frame counter, and setting it to 0
 * restarts the averaging.
 */
#include "tools/uCollimTool.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "sim/uSimCamera.h"
#include "uTranslate.h"

namespace {

constexpr TOvColor kMiddleColor = OvRGB(0xFF, 0x00, 0x00);
constexpr TOvColor kOuterColor = OvRGB(0x00, 0xFF, 0x00);
constexpr TOvColor kMarkColor = OvRGB(0xFF, 0xFF, 0x00);

// The line runs Radius times the direction to both sides of the line's point. The ends are
// computed in image coordinates and mapped afterwards, so the spike follows zoom and pan.
void DrawSpike(TDrawer& D, const TImageMap& M, const TBahtinovLine& L, double Radius, TOvColor C) {
    D.Line(M.X(L.X - Radius * L.DX), M.Y(L.Y - Radius * L.DY), M.X(L.X + Radius * L.DX),
           M.Y(L.Y + Radius * L.DY), C, 1);
}

void DrawSpikes(TDrawer& D, const TImageMap& M, const TBahtinovLine& A, const TBahtinovLine& Mid,
                const TBahtinovLine& B, double Radius) {
    DrawSpike(D, M, A, Radius, kOuterColor);
    DrawSpike(D, M, Mid, Radius, kMiddleColor);
    DrawSpike(D, M, B, Radius, kOuterColor);
}

} // namespace

TCollimTool::TCollimTool(std::function<int64_t()> Now) : FNow(std::move(Now)) {
    FFaces.Label = Translate("Measurement is off.");
}

// Only the plus is added by hand, as the format writes the minus itself: 1.234 gives "+1.23", zero
// gives "+0.00".
std::string TCollimTool::Signed(double V) {
    return (V >= 0 ? "+" : "") + fmt::sprintf("%.2f", V);
}

// Errors below 0.1 px either way count as focused, which keeps the advice from flipping around
// zero.
std::string TCollimTool::FocusDirectionText(double Error) {
    if (std::fabs(Error) < 0.1) return Translate("in focus");
    return Error > 0 ? Translate("focuser to a higher position") : Translate("focuser to a lower position");
}

void TCollimTool::Show() {
    if (View) View->ShowCollim(FFaces);
}

// Unchanged text is not sent to the view again, as measuring repeats several times with the same
// message.
void TCollimTool::SetLabel(const std::string& Text) {
    if (FFaces.Label == Text) return;
    FFaces.Label = Text;
    Show();
}

// Clearing the results and the counter keeps the new tool from showing or averaging in what
// another one measured. A Tool outside 0..3 is limited, so 7 selects 3.
void TCollimTool::CollimChange(int32_t Tool, bool InvertSign) {
    FFaces.Tool = std::clamp(Tool, 0, 3);
    FFaces.SignChecked = InvertSign;
    FBahtinov = TBahtinovResult();
    FTriBahtinov = TTriBahtinovResult();
    FDefocus = TDefocusResult();
    FCollimCount = 0;
    // The sign choice is applied to the focus errors of tools 1 and 2 only; the offset of tool 3
    // does not use it.
    FFaces.SignEnabled = FFaces.Tool == 1 || FFaces.Tool == 2;
    FFaces.Label = FFaces.Tool >= 1 ? Translate("Waiting for a frame.") : Translate("Measurement is off.");
    Show();
    if (View) View->InvalidatePreview();
}

// The index is limited before it is stored, so this method passes on only 0, 1 or 2.
void TCollimTool::SimMaskChange(int32_t Index) {
    FFaces.SimMask = std::clamp(Index, 0, 2);
    SimMaskKind.store(FFaces.SimMask);
}

void TCollimTool::UpdateSimMaskVisibility(bool SimulatorCamera) {
    if (FFaces.MaskVisible == SimulatorCamera) return;
    FFaces.MaskVisible = SimulatorCamera;
    Show();
}

void TCollimTool::MenuCommand() {
    // A tool already selected is kept together with its running average; only "off" is replaced.
    if (FFaces.Tool == 0) CollimChange(1, FFaces.SignChecked);
}

// An exponential moving average: each new value moves it by the fraction kSmoothing of the
// difference. With Count 0 the old average is ignored, which is why callers reset only the counter
// and not the averages.
double TCollimTool::Smooth(double Avg, double Value, int32_t Count) {
    return Count == 0 ? Value : Avg + (Value - Avg) * kSmoothing;
}

void TCollimTool::MeasureCollimation(const TQXFrame& Frame) {
    if (FFaces.Tool < 1) return;
    const int64_t now = FNow ? FNow() : 0;
    // FMeasured lets the first frame through whatever the clock shows. The unsigned difference
    // turns a clock that went backwards into a huge number, so measuring goes on instead of
    // waiting for the old time to return.
    if (FMeasured && uint64_t(now - FCollimTick) < uint64_t(kMeasureMs)) return;
    FMeasured = true;
    FCollimTick = now;
    const double sign = FFaces.SignChecked ? -1.0 : 1.0;
    switch (FFaces.Tool) {
    case 1:
        MeasureBahtinov(Frame, sign);
        break;
    case 2:
        MeasureTriBahtinov(Frame, sign);
        break;
    default:
        MeasureDefocus(Frame);
        break;
    }
}

void TCollimTool::MeasureBahtinov(const TQXFrame& Frame, double Sign) {
    // A failed analysis ends the average, so the next good frame starts a new one and is not
    // blended with values from before the gap.
    if (!AnalyzeBahtinov(&Frame, FBahtinov)) {
        FCollimCount = 0;
        SetLabel(Translate("Not measuring: ") + FBahtinov.Message);
        return;
    }
    const double e = Sign * FBahtinov.FocusError;
    FCollimAvgX = Smooth(FCollimAvgX, e, FCollimCount);
    ++FCollimCount;
    SetLabel(
        fmt::sprintf(Translate("Focus error %s px"), Signed(e)) + "\n" +
        fmt::sprintf(Translate("average %s px → %s"), Signed(FCollimAvgX), FocusDirectionText(FCollimAvgX)) +
        "\n" + fmt::sprintf(Translate("spike spread %.1f°"), FBahtinov.Spread));
}

void TCollimTool::MeasureTriBahtinov(const TQXFrame& Frame, double Sign) {
    if (!AnalyzeTriBahtinov(&Frame, FTriBahtinov)) {
        FCollimCount = 0;
        SetLabel(Translate("Not measuring: ") + FTriBahtinov.Message);
        return;
    }
    // One counter serves all three sets, so it is raised after the loop. Raised inside, it would
    // let the second and third set blend their first value with an old average.
    for (int i = 0; i < 3; ++i)
        FTriAvg[i] = Smooth(FTriAvg[i], Sign * FTriBahtinov.Sets[i].FocusError, FCollimCount);
    ++FCollimCount;
    const double avg = (FTriAvg[0] + FTriAvg[1] + FTriAvg[2]) / 3;
    static const char* const letters[3] = {"A", "B", "C"};
    std::string sets = Translate("Sets");
    int worst = 0;
    // The mean is the common focus error, and what each set deviates from it points to
    // collimation. With averages 1.0, 1.3 and 0.4 the mean is 0.9 and the deviations are +0.10,
    // +0.40 and -0.50, so C is named. On a tie the earlier letter stays.
    for (int i = 0; i < 3; ++i) {
        sets += std::string(" ") + letters[i] + " " + Signed(FTriAvg[i] - avg);
        if (std::fabs(FTriAvg[i] - avg) > std::fabs(FTriAvg[worst] - avg)) worst = i;
    }
    const double dev = FTriAvg[worst] - avg;
    const std::string verdict = std::fabs(dev) < 0.15
                                    ? Translate("Collimation: the sets match")
                                    : fmt::sprintf(Translate("Collimation: set %s differs the most (%s px)"),
                                                   letters[worst], Signed(dev));
    SetLabel(
        fmt::sprintf(Translate("Focus (average of sets) %s px → %s"), Signed(avg), FocusDirectionText(avg)) +
        "\n" + sets + " px\n" + verdict + "\n" +
        fmt::sprintf(Translate("spread %.1f / %.1f / %.1f°"), FTriBahtinov.Sets[0].Spread,
                     FTriBahtinov.Sets[1].Spread, FTriBahtinov.Sets[2].Spread));
}

void TCollimTool::MeasureDefocus(const TQXFrame& Frame) {
    if (!AnalyzeDefocusedStar(&Frame, FDefocus)) {
        FCollimCount = 0;
        SetLabel(Translate("Not measuring: ") + FDefocus.Message);
        return;
    }
    // FCollimAvgX also holds the focus average of tool 1; the two never mix because changing the
    // tool resets the counter.
    FCollimAvgX = Smooth(FCollimAvgX, FDefocus.OffsetX, FCollimCount);
    FCollimAvgY = Smooth(FCollimAvgY, FDefocus.OffsetY, FCollimCount);
    ++FCollimCount;
    // The length is taken from the averaged components, so jitter in opposite directions cancels
    // out. Averages of 3 and 4 px give 5.0 px, or 10.0 % of a 50 px outer radius. A radius of 0
    // gives 0 % instead of a division by zero.
    const double len = std::hypot(FCollimAvgX, FCollimAvgY);
    const double pct = FDefocus.Outer.R > 0 ? len * 100 / FDefocus.Outer.R : 0;
    SetLabel(fmt::sprintf(Translate("Shadow offset %.1f px (%.1f %% of radius)"), len, pct) + "\n" +
             fmt::sprintf(Translate("direction X %s, Y %s px"), Signed(FCollimAvgX), Signed(FCollimAvgY)) +
             "\n" +
             fmt::sprintf(Translate("ring r %.1f px, shadow %.0f %%"), FDefocus.Outer.R,
                          100 * FDefocus.ShadowRatio));
}

void TCollimTool::DrawOverlay(TDrawer& D, const TImageMap& M) const {
    const TDrawEnv& env = D.Env();
    switch (FFaces.Tool) {
    case 1: {
        const TBahtinovResult& r = FBahtinov;
        if (!r.OK) return;
        DrawSpikes(D, M, r.SpikeA, r.Middle, r.SpikeB, r.Radius);
        // The centre goes through the image map, but the size comes from env.S, so the mark does
        // not grow with zoom.
        D.Circle(M.X(r.CrossX), M.Y(r.CrossY), env.S(6), kMarkColor);
        break;
    }
    case 2: {
        const TTriBahtinovResult& r = FTriBahtinov;
        if (!r.OK) return;
        static const char* const letters[3] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            const TBahtinovSet& s = r.Sets[i];
            DrawSpikes(D, M, s.SpikeA, s.Middle, s.SpikeB, r.Radius);
            // The letter sits along the middle spike on the side towards the top of the screen.
            const double k = s.Middle.DY > 0 ? -0.4 : 0.4;
            // k puts the letter at 0.4 of the radius from the crossing, with its sign opposite to
            // DY. For a vertical spike and radius 100 both DY = 1 and DY = -1 give CrossY - 40, so
            // the letter does not jump when the direction is reported reversed.
            const double px = s.CrossX + k * r.Radius * s.Middle.DX;
            const double py = s.CrossY + k * r.Radius * s.Middle.DY;
            D.Text(M.X(px) + env.S(6), M.Y(py) - env.S(8), letters[i], kMarkColor, 11, true);
        }
        D.Circle(M.X(r.CenterX), M.Y(r.CenterY), env.S(6), kMarkColor);
        break;
    }
    case 3: {
        const TDefocusResult& r = FDefocus;
        if (!r.OK) return;
        const double ox = M.X(r.Outer.X), oy = M.Y(r.Outer.Y);
        // Radii are image pixels and need M.Scale, unlike the arms of the cross below, which keep
        // their screen size.
        D.Circle(ox, oy, r.Outer.R * M.Scale, kOuterColor);
        D.Line(ox - env.S(8), oy, ox + env.S(8), oy, kOuterColor);
        D.Line(ox, oy - env.S(8), ox, oy + env.S(8), kOuterColor);
        const double ix = M.X(r.Inner.X), iy = M.Y(r.Inner.Y);
        D.Circle(ix, iy, r.Inner.R * M.Scale, kMarkColor);
        // This line joins the centres of shadow and outer ring and so shows the offset of this
        // frame, while the label gives the smoothed one. Its width never falls below 2.
        D.Line(ix, iy, ox, oy, kMarkColor, std::max(2, env.S(2)));
        break;
    }
    default:
        break;
    }
}
