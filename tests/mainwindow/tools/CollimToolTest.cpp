// The collimation and focusing-mask section without widgets: its texts and states, the 300 ms
// throttle, the smoothing and its restart, the sign, the simulator's mask, and the marks drawn
// over the preview (never over a stack view).
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include "ToolsFixtures.h"
#include "tools/uCollimTool.h"

using namespace toolstest;

namespace {

// The tool reads time from Now through a lambda that holds this, so a test moves the clock by
// assigning Now, and a Rig must stay where it was built. View is declared after Tool and does not
// exist yet when Tool is constructed, which is why it is attached in the constructor body.
struct Rig {
    int64_t Now = 0;
    TCollimTool Tool{[this] { return Now; }};
    struct TRecView : TCollimView {
        std::vector<TCollimFaces> Shown;
        int Repaints = 0;
        void ShowCollim(const TCollimFaces& F) override { Shown.push_back(F); }
        void InvalidatePreview() override { ++Repaints; }
    } View;
    Rig() { Tool.View = &View; }
    const std::string& Label() const { return Tool.Faces().Label; }
};

// Starts with one empty string, so a text without a line break gives one line, "a\nb" gives two,
// and a trailing break adds an empty last one. The line counts asserted below rest on this.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> out(1);
    for (char c : Text)
        if (c == '\n')
            out.emplace_back();
        else
            out.back() += c;
    return out;
}

} // namespace

TEST(CollimTool, TextsOfTheToolsAndTheDirection) {
    Rig r;
    EXPECT_EQ(r.Label(), "Measurement is off.");
    EXPECT_FALSE(r.Tool.CollimationOn());
    // Only the two mask tools, 1 and 2, let the sign be inverted; the defocused star, 3, and the
    // idle state, 0, do not.
    const struct {
        int32_t Tool;
        bool Sign;
        const char* Label;
    } cases[] = {{1, true, "Waiting for a frame."},
                 {2, true, "Waiting for a frame."},
                 {3, false, "Waiting for a frame."},
                 {0, false, "Measurement is off."}};
    for (const auto& c : cases) {
        r.Tool.CollimChange(c.Tool, false);
        EXPECT_EQ(r.Tool.Faces().SignEnabled, c.Sign) << c.Tool;
        EXPECT_EQ(r.Label(), c.Label);
        // What the view last received has to equal the tool's own state, so a change that is
        // stored but not shown fails here.
        EXPECT_EQ(r.View.Shown.back(), r.Tool.Faces());
    }
    // Four tool changes give one repaint each, which also takes old marks off the preview when the
    // tool is switched off.
    EXPECT_EQ(r.View.Repaints, 4);
    // The limit is 0.1 and belongs to the direction side: 0.099 still reads "in focus", 0.1
    // already names a direction. Positive means higher, negative lower.
    const struct {
        double E;
        const char* Text;
    } dirs[] = {{0, "in focus"},
                {0.099, "in focus"},
                {-0.099, "in focus"},
                {0.1, "focuser to a higher position"},
                {-0.5, "focuser to a lower position"}};
    for (const auto& d : dirs)
        EXPECT_EQ(TCollimTool::FocusDirectionText(d.E), d.Text) << d.E;
    // Zero also carries a plus sign, so the numbers in the label always start with a sign.
    EXPECT_EQ(TCollimTool::Signed(0), "+0.00");
    EXPECT_EQ(TCollimTool::Signed(1.234), "+1.23");
    EXPECT_EQ(TCollimTool::Signed(-0.5), "-0.50");
    // The menu command starts an idle section with the Bahtinov mask, and leaves a chosen tool.
    r.Tool.MenuCommand();
    EXPECT_EQ(r.Tool.Faces().Tool, 1);
    r.Tool.CollimChange(3, false);
    r.Tool.MenuCommand();
    EXPECT_EQ(r.Tool.Faces().Tool, 3);
}

TEST(CollimTool, BahtinovThrottleSmoothingRestartAndSign) {
    TQXFrame a, b, blank;
    ShootMask(a, 1, 2);
    ShootMask(b, 1, 1);
    blank.SetSize(200, 200, 1);
    // An even grey frame has no spikes to fit; it serves below as the frame whose analysis fails.
    std::fill(blank.Data.begin(), blank.Data.begin() + 200 * 200, uint16_t(500));
    TBahtinovResult ra, rb;
    ASSERT_TRUE(AnalyzeBahtinov(&a, ra)) << ra.Message;
    ASSERT_TRUE(AnalyzeBahtinov(&b, rb)) << rb.Message;
    // The error has to lie well beyond the 0.1 px limit of "in focus", otherwise the check of the
    // inverted direction further down would find no direction text.
    ASSERT_GT(std::fabs(ra.FocusError), 1);

    Rig r;
    r.Tool.CollimChange(1, false);
    // Frames every 100 ms: measured at 0, 300 and 600 ms, three of seven.
    int measured = 0;
    for (int i = 0; i < 7; ++i) {
        // The frames come at 1000, 1100 ... 1600 ms. With 300 ms between measurements those at i =
        // 0, 3 and 6 are used; 3 is odd, so the order measured is a, b, a.
        r.Now = 1000 + 100 * i;
        const int32_t before = r.Tool.FCollimCount;
        r.Tool.MeasureCollimation(i % 2 ? b : a);
        // After a success the counter goes up, so an unchanged counter means that the throttle
        // dropped the frame.
        measured += r.Tool.FCollimCount != before;
    }
    EXPECT_EQ(measured, 3);
    // a, a (at 300: frame index 3 is b), a: 0 -> a, 300 -> b, 600 -> a.
    double avg = ra.FocusError;
    // The first success sets the average, and each later one moves it a quarter of the way to the
    // new value. With a = 4 and b = 0 it would run 4, 3, 3.25.
    avg += (rb.FocusError - avg) * 0.25;
    avg += (ra.FocusError - avg) * 0.25;
    EXPECT_NEAR(r.Tool.FCollimAvgX, avg, 1e-12);
    const std::vector<std::string> l = Lines(r.Label());
    ASSERT_EQ(l.size(), 3u) << r.Label();
    // The first line shows the latest single measurement, here frame a, while the second shows the
    // smoothed value and takes its direction from it.
    EXPECT_EQ(l[0], "Focus error " + TCollimTool::Signed(ra.FocusError) + " px");
    EXPECT_EQ(l[1], "average " + TCollimTool::Signed(avg) + " px → " + TCollimTool::FocusDirectionText(avg));
    EXPECT_EQ(l[2], fmt::sprintf("spike spread %.1f°", ra.Spread));

    // A failure restarts the average at the next success.
    r.Now += 300;
    // The clock was moved a full 300 ms first; without that the throttle would drop this frame and
    // the old result would stay.
    r.Tool.MeasureCollimation(blank);
    EXPECT_EQ(r.Tool.FCollimCount, 0);
    EXPECT_EQ(r.Label(), "Not measuring: " + r.Tool.FBahtinov.Message);
    EXPECT_FALSE(r.Tool.FBahtinov.OK);
    r.Now += 300;
    r.Tool.MeasureCollimation(b);
    EXPECT_EQ(r.Tool.FCollimCount, 1);
    // Exactly the new value: nothing of the average from before the failure is mixed in.
    EXPECT_DOUBLE_EQ(r.Tool.FCollimAvgX, rb.FocusError);

    // Inverted, a positive raw error reads "lower" (and a negative one "higher").
    r.Tool.CollimChange(1, true);
    // Changing only the sign also drops the average and the stored result, because values gathered
    // with the other sign would pull the new average the wrong way.
    EXPECT_EQ(r.Tool.FCollimCount, 0);
    EXPECT_FALSE(r.Tool.FBahtinov.OK);
    r.Now += 300;
    r.Tool.MeasureCollimation(a);
    // The sign is applied before the averaging, so the average itself is negated and not just its
    // text.
    EXPECT_DOUBLE_EQ(r.Tool.FCollimAvgX, -ra.FocusError);
    EXPECT_NE(
        r.Label().find(ra.FocusError > 0 ? "focuser to a lower position" : "focuser to a higher position"),
        std::string::npos)
        << r.Label();
    // Changing the tool clears the stored result.
    r.Tool.CollimChange(3, false);
    EXPECT_FALSE(r.Tool.FBahtinov.OK);
}

TEST(CollimTool, TriBahtinovVerdicts) {
    Rig r;
    r.Tool.CollimChange(2, false);
    TQXFrame sim;
    ShootMask(sim, 2, 0);
    r.Tool.MeasureCollimation(sim);
    ASSERT_TRUE(r.Tool.FTriBahtinov.OK) << r.Label();
    std::vector<std::string> l = Lines(r.Label());
    ASSERT_EQ(l.size(), 4u) << r.Label();
    const double* s = r.Tool.FTriAvg;
    // The focus error is the mean of the three sets, and the second line shows how far each set
    // lies from it. Sets of 1.0, 1.0 and 1.8 would give a mean of 1.27 and the deviations -0.27,
    // -0.27 and +0.53.
    const double avg = (s[0] + s[1] + s[2]) / 3;
    EXPECT_EQ(l[0], "Focus (average of sets) " + TCollimTool::Signed(avg) + " px → " +
                        TCollimTool::FocusDirectionText(avg));
    EXPECT_EQ(l[1], "Sets A " + TCollimTool::Signed(s[0] - avg) + " B " + TCollimTool::Signed(s[1] - avg) +
                        " C " + TCollimTool::Signed(s[2] - avg) + " px");
    // The simulator's mask has a collimation error of 0.8 px: one set stands out.
    EXPECT_EQ(l[2].rfind("Collimation: set ", 0), 0u) << l[2];
    // Which set differs and by how much is left open; only the wording around it is fixed.
    EXPECT_NE(l[2].find(" differs the most ("), std::string::npos);
    const TBahtinovSet* sets = r.Tool.FTriBahtinov.Sets;
    EXPECT_EQ(l[3],
              fmt::sprintf("spread %.1f / %.1f / %.1f°", sets[0].Spread, sets[1].Spread, sets[2].Spread));

    // Sets that agree within 0.15 px match.
    TQXFrame drawn;
    DrawAgreeingTriMask(drawn, 1.0);
    r.Tool.CollimChange(2, false);
    // The first frame was measured at 0 ms, so this one comes at 300 ms, just when the throttle
    // lets the next one through.
    r.Now += 300;
    r.Tool.MeasureCollimation(drawn);
    ASSERT_TRUE(r.Tool.FTriBahtinov.OK) << r.Label();
    l = Lines(r.Label());
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[2], "Collimation: the sets match");
}

TEST(CollimTool, DefocusedStarOffsetAndFailure) {
    Rig r;
    r.Tool.CollimChange(3, false);
    TQXFrame f;
    DrawDonut(f, 400, 200.3, 190.7, 60, 20, 3, -4);
    r.Tool.MeasureCollimation(f);
    ASSERT_TRUE(r.Tool.FDefocus.OK) << r.Label();
    const TDefocusResult& d = r.Tool.FDefocus;
    // The shadow is drawn 3 px and -4 px off the ring's centre, and the length of (3, -4) is 5.
    EXPECT_NEAR(d.Offset, 5, 0.3);
    const std::vector<std::string> l = Lines(r.Label());
    ASSERT_EQ(l.size(), 3u);
    // The percentage relates the offset to the radius of the outer ring: 5 px on a radius of 60 px
    // would read 8.3 %.
    EXPECT_EQ(l[0],
              fmt::sprintf("Shadow offset %.1f px (%.1f %% of radius)", std::hypot(d.OffsetX, d.OffsetY),
                           std::hypot(d.OffsetX, d.OffsetY) * 100 / d.Outer.R));
    EXPECT_EQ(l[1], "direction X " + TCollimTool::Signed(d.OffsetX) + ", Y " +
                        TCollimTool::Signed(d.OffsetY) + " px");
    EXPECT_EQ(l[2], fmt::sprintf("ring r %.1f px, shadow %.0f %%", d.Outer.R, 100 * d.ShadowRatio));

    TQXFrame tiny;
    // Too small for a star to be measured. The count, above zero after the donut, has to fall back
    // to 0 and the label has to give the reason.
    tiny.SetSize(16, 16, 1);
    r.Now += 300;
    r.Tool.MeasureCollimation(tiny);
    EXPECT_EQ(r.Tool.FCollimCount, 0);
    EXPECT_EQ(r.Label(), "Not measuring: " + r.Tool.FDefocus.Message);
}

TEST(CollimTool, SimulatorMaskAndItsRow) {
    Rig r;
    r.Tool.SimMaskChange(2);
    EXPECT_EQ(SimMaskKind.load(), 2);
    // The mask kind is one value for the whole process, so it is set back to 0 and does not carry
    // over into later tests.
    r.Tool.SimMaskChange(0);
    EXPECT_EQ(SimMaskKind.load(), 0);
    // The view is sent new faces only when the visibility really changes. This count is the base:
    // false keeps it, the first true adds one, the second true adds nothing.
    const size_t shown = r.View.Shown.size();
    r.Tool.UpdateSimMaskVisibility(false);
    EXPECT_EQ(r.View.Shown.size(), shown); // no change, nothing shown
    r.Tool.UpdateSimMaskVisibility(true);
    ASSERT_EQ(r.View.Shown.size(), shown + 1);
    EXPECT_TRUE(r.View.Shown.back().MaskVisible);
    r.Tool.UpdateSimMaskVisibility(true);
    EXPECT_EQ(r.View.Shown.size(), shown + 1);
}

TEST(CollimTool, MarksOverThePreviewButNotOverAStack) {
    TQXFrame f;
    ShootMask(f, 1, 2);
    Rig r;
    r.Tool.CollimChange(1, false);
    r.Tool.MeasureCollimation(f);
    ASSERT_TRUE(r.Tool.FBahtinov.OK);
    TPreviewOverlays ov{TDrawEnv{}};
    // The overlay painter calls the tool through this slot. The lambda refers to r, so r has to
    // live as long as ov is used.
    ov.CollimationSlot = [&](TDrawer& D, const TImageMap& M) { r.Tool.DrawOverlay(D, M); };
    TOverlayState s;
    s.HaveFrame = true;
    // Bitmap, frame and target rectangle have the same size, so one image pixel is one screen
    // pixel and the positions can be compared directly.
    s.BitmapW = s.FrameW = f.Width;
    s.BitmapH = s.FrameH = f.Height;
    const TRectI rect{0, 0, f.Width, f.Height};
    TDisplayList list;
    ov.DrawPreviewOverlays(list, rect, s);
    int red = 0, green = 0, yellow = 0;
    for (const TDrawItem& i : list) {
        if (i.Kind == dkLine && i.Color == OvRGB(255, 0, 0)) ++red;
        if (i.Kind == dkLine && i.Color == OvRGB(0, 255, 0)) ++green;
        if (i.Kind == dkCircle && i.Color == OvRGB(255, 255, 0)) {
            ++yellow;
            EXPECT_EQ(i.Radius, 6);
            // Half a pixel is added before rounding: a crossing at 100.2 gives lround(100.7) =
            // 101, and the tolerance of 1 then accepts 100 to 102.
            EXPECT_NEAR(i.Pts[0].X, std::lround(r.Tool.FBahtinov.CrossX + 0.5), 1.0);
        }
    }
    EXPECT_EQ(red, 1);
    EXPECT_EQ(green, 2);
    EXPECT_EQ(yellow, 1);
    // This flag is the only thing changed, and the measurement is still valid, so the empty list
    // shows that the stack view alone keeps the marks away.
    s.StackViewShown = true;
    list.clear();
    ov.DrawPreviewOverlays(list, rect, s);
    EXPECT_TRUE(list.empty());

    // The defocused star: ring, cross, shadow and the offset line.
    TQXFrame donut;
    DrawDonut(donut, 400, 200, 200, 60, 20, 3, -4);
    r.Tool.CollimChange(3, false);
    r.Now += 300;
    r.Tool.MeasureCollimation(donut);
    ASSERT_TRUE(r.Tool.FDefocus.OK);
    TDisplayList d;
    TDrawer drawer(ov.Env(), d);
    // A 400 px image in an 800 px rectangle is drawn at scale 2, which is why the ring's radius
    // below is twice the measured one.
    r.Tool.DrawOverlay(drawer, TImageMap({0, 0, 800, 800}, 400));
    // The order of drawing is fixed: item 0 is the green ring, the cross takes two lines, item 3
    // is the yellow shadow and item 4 the offset line with its wider pen.
    ASSERT_EQ(d.size(), 5u);
    EXPECT_NEAR(d[0].Radius, r.Tool.FDefocus.Outer.R * 2, 1e-9);
    EXPECT_EQ(d[0].Color, OvRGB(0, 255, 0));
    EXPECT_EQ(d[3].Color, OvRGB(255, 255, 0));
    EXPECT_EQ(d[4].PenWidth, 2);
    // A result that failed draws nothing.
    r.Tool.CollimChange(2, false);
    // The drawer keeps writing into d, so clearing the list is enough to use it again for the next
    // check.
    d.clear();
    r.Tool.DrawOverlay(drawer, TImageMap({0, 0, 800, 800}, 400));
    EXPECT_TRUE(d.empty());
}
