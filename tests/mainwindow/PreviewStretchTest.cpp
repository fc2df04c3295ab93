// The display state: its text, the view undo, the stretch controls, histogram drags and paint.
#include <gtest/gtest.h>

#include <cmath>

#include "PreviewFixture.h"
#include "preview/uStretchLayout.h"
#include "preview/uViewState.h"

using namespace previewtest;

namespace {

// A rig showing a frame with a histogram box of 300 x 120.
struct Shown : PreviewRig {
    explicit Shown(std::unique_ptr<TQXFrame> F) {
        Arrive(*F);
        M().HistW = 300;
        M().HistH = 120;
        M().HistPaint(); // sets the axis the hit tests use
    }
    TStretchModel& M() { return P->Stretch; }
};

} // namespace

TEST(PreviewViewState, TextOfTheDefaultDisplay) {
    PreviewRig rig;
    rig.P->Stretch.Controls.Auto = false;
    const std::string t = rig.P->Stretch.ViewStateText();
    EXPECT_EQ(t.rfind("s=0;0.5;1;0\nl0=0;0.5;1;0\nl1=0;0.5;1;0\nl2=0;0.5;1;0\nauto=0\nbal=0\nbalm=1\n", 0),
              0u)
        << t;
    EXPECT_EQ(t.find("enh="), std::string::npos); // no enhancement controls yet
}

TEST(PreviewViewState, ParsingFallsBackPerField) {
    struct Row {
        const char* Value;
        TStretchParams Expect; // Black, White, Midtone, Shift
    };
    const Row rows[] = {
        {"0.1;0.3;0.9;0.02", {0.1, 0.9, 0.3, 0.02}},
        {"nan;inf;-inf;x", {0, 1, 0.5, 0}},              // unreadable parts take their fallbacks
        {";;;", {0, 1, 0.5, 0}},                         // empty parts kept and unreadable
        {"0.1;0.3;0.9", {0, 1, 0.5, 0}},                 // three parts: default levels
        {"0.1;0.3;0.9;0.02;7;8", {0.1, 0.9, 0.3, 0.02}}, // extra parts ignored
        {"", {0, 1, 0.5, 0}},
        {"1e-3;0.5;1;0", {0.001, 1, 0.5, 0}},
    };
    for (const Row& r : rows) {
        const TStretchParams p = ParseStretchText(r.Value);
        EXPECT_DOUBLE_EQ(p.Black, r.Expect.Black) << r.Value;
        EXPECT_DOUBLE_EQ(p.White, r.Expect.White) << r.Value;
        EXPECT_DOUBLE_EQ(p.Midtone, r.Expect.Midtone) << r.Value;
        EXPECT_DOUBLE_EQ(p.Shift, r.Expect.Shift) << r.Value;
    }
    const TViewStateValues v = ParseViewState("s=0.2;0.4;0.8;0\nauto=1\nbal=yes\nbalm=-1\nzzz=1\n");
    EXPECT_DOUBLE_EQ(v.Stretch.Black, 0.2);
    EXPECT_DOUBLE_EQ(v.Channels[1].White, 1);
    EXPECT_TRUE(v.Auto);
    EXPECT_FALSE(v.Balance);
    EXPECT_EQ(v.BalanceIndex, -1);
    EXPECT_EQ(ParseViewState("balm=2\n").BalanceIndex, 2);
    EXPECT_EQ(ParseViewState("balm=nan\n").BalanceIndex, -1);
}

TEST(PreviewViewState, UndoKeepsFiftyAndRestoresWhatWasShown) {
    Shown rig(MonoFrame(64, 48));
    TStretchModel& m = rig.M();
    // Undo with nothing pushed does nothing; the button is off.
    EXPECT_FALSE(m.Controls.UndoEnabled);
    const TStretchParams before = rig.Stretch;
    m.ViewUndoClick();
    EXPECT_DOUBLE_EQ(rig.Stretch.Black, before.Black);
    // Fifty-one undoable changes keep only the last fifty states.
    for (int i = 0; i < 51; ++i) {
        rig.Host.Now += 10;
        m.ResetStretchClick();
        rig.Stretch.Black = 0.001 * (i + 1); // a distinct shown state before the next push
        rig.P->RenderPreview();
    }
    EXPECT_EQ(m.FViewUndo.Items.size(), 50u);
    EXPECT_TRUE(m.Controls.UndoEnabled);
    // The same state twice produces one step.
    const size_t n = m.FViewUndo.Items.size();
    m.PushViewUndo(0);
    EXPECT_EQ(m.FViewUndo.Items.size(), n);
}

TEST(PreviewViewState, HistogramDragIsOneUndoStepThatBringsAutoBack) {
    Shown rig(MonoFrame(64, 48));
    TStretchModel& m = rig.M();
    ASSERT_TRUE(m.Controls.Auto);
    const TStretchParams shown = rig.Stretch;
    int32_t b, mid, w;
    m.HistogramSliderPositions(b, mid, w);
    m.HistMouseDown(1, w, 60);
    ASSERT_EQ(m.FHistDrag, 3);
    for (int x = w; x > w - 40; x -= 5) {
        rig.Host.Now += 5;
        m.HistMouseMove(x, 60);
    }
    m.HistMouseUp();
    EXPECT_FALSE(m.Controls.Auto); // a common slider turns the automatic stretch off
    EXPECT_LT(rig.Stretch.White, shown.White);
    EXPECT_EQ(m.FViewUndo.Items.size(), 1u);
    m.ViewUndoClick();
    EXPECT_TRUE(m.Controls.Auto);
    EXPECT_NEAR(rig.Stretch.White, shown.White, 1e-9);
    EXPECT_NEAR(rig.Stretch.Black, shown.Black, 1e-9);
    EXPECT_FALSE(m.Controls.UndoEnabled);
}

TEST(PreviewStretch, SliderLimitsAndDragRenderThrottle) {
    Shown rig(MonoFrame(64, 48));
    TStretchModel& m = rig.M();
    m.HistZoomChange(false); // the axis spans 0..MaxADU
    m.ResetStretchClick();
    m.HistPaint();
    int32_t b, mid, w;
    m.HistogramSliderPositions(b, mid, w);
    // Black past white stops at White - 0.0001.
    m.HistMouseDown(1, b, 60);
    ASSERT_EQ(m.FHistDrag, 1);
    m.HistMouseMove(299, 60);
    EXPECT_NEAR(rig.Stretch.Black, rig.Stretch.White - 1e-4, 1e-12);
    m.HistMouseUp();
    // The midtone never reaches 0 or 1.
    m.ResetStretchClick();
    m.HistPaint();
    m.HistogramSliderPositions(b, mid, w);
    m.HistMouseDown(1, mid, 60);
    ASSERT_EQ(m.FHistDrag, 2);
    m.HistMouseMove(-50, 60);
    EXPECT_DOUBLE_EQ(rig.Stretch.Midtone, 1e-4);
    m.HistMouseMove(100000, 60);
    EXPECT_DOUBLE_EQ(rig.Stretch.Midtone, 0.9999);
    // Within 40 ms of the last render a move only repaints the histogram.
    const int renders = rig.P->RenderCount;
    rig.Host.Now += 1000;
    m.HistMouseMove(150, 60);
    rig.Host.Now += 10;
    m.HistMouseMove(151, 60);
    EXPECT_EQ(rig.P->RenderCount, renders + 1);
    m.HistMouseUp();
}

TEST(PreviewStretch, ChannelShiftDragsAndLabels) {
    Shown rig(RgbFrame(64, 48));
    TStretchModel& m = rig.M();
    ASSERT_EQ(rig.FrameKind, 3);
    // With "R" chosen a right drag anywhere shifts red, clamped to half of MaxADU.
    m.HistChanChange(1);
    m.HistMouseDown(2, 10, 5);
    ASSERT_EQ(m.FHistDrag, 4);
    EXPECT_EQ(m.FHistDragChannel, 0);
    m.HistMouseMove(100000, 5);
    EXPECT_DOUBLE_EQ(rig.Channels[0].Shift, 0.5);
    m.HistMouseUp();
    EXPECT_EQ(m.Controls.ShiftLabel, "Shift R 32768  G 0  B 0 ADU");
    m.HistMouseDown(2, 200, 5);
    m.HistMouseMove(-100000, 5);
    m.HistMouseUp();
    EXPECT_DOUBLE_EQ(rig.Channels[0].Shift, -0.5);
    EXPECT_EQ(m.Controls.ShiftLabel, "Shift R -32768  G 0  B 0 ADU");
    // With "All" only a press near a painted curve starts a shift.
    m.HistChanChange(0);
    m.ShiftResetClick();
    m.HistPaint();
    // A column where the blue curve lies apart from red and green.
    int32_t x = -1;
    for (int32_t i = 0; i < 300 && x < 0; ++i) {
        const int32_t yb = m.FHistCurveY[2][size_t(i)];
        if (std::abs(yb - m.FHistCurveY[0][size_t(i)]) > 30 &&
            std::abs(yb - m.FHistCurveY[1][size_t(i)]) > 30)
            x = i;
    }
    ASSERT_GE(x, 0);
    const int32_t y = m.FHistCurveY[2][size_t(x)];
    EXPECT_EQ(m.HistogramChannelAt(x, y), 2);
    EXPECT_EQ(m.HistogramChannelAt(x, y + 11), 2);
    const int32_t far = y < 60 ? 119 : 0;
    bool nearAny = false;
    for (int c = 0; c < 3; ++c)
        nearAny = nearAny || std::abs(m.FHistCurveY[size_t(c)][size_t(x)] - far) < 12;
    if (!nearAny) {
        EXPECT_EQ(m.HistogramChannelAt(x, far), -1);
    }
    // "Default" zeroes the shifts.
    rig.Channels[1].Shift = 0.1;
    m.ShiftResetClick();
    EXPECT_EQ(rig.Channels[1].Shift, 0);
}

TEST(PreviewStretch, LinearMethodOffAndMono) {
    Shown rig(RgbFrame(64, 48));
    TStretchModel& m = rig.M();
    m.BalanceChange(true);
    ASSERT_TRUE(m.Controls.Balance && m.Controls.Auto);
    rig.P->RenderPreview();
    const std::string shown = m.FViewState;
    // "Linear": both checks off, all levels 0 / 0.5 / 1 without shifts, one undo step back.
    m.ResetStretchClick();
    EXPECT_FALSE(m.Controls.Auto);
    EXPECT_FALSE(m.Controls.Balance);
    for (const TStretchParams& p : {rig.Stretch, rig.Channels[0], rig.Channels[1], rig.Channels[2]}) {
        EXPECT_EQ(p.Black, 0);
        EXPECT_EQ(p.White, 1);
        EXPECT_EQ(p.Midtone, 0.5);
        EXPECT_EQ(p.Shift, 0);
    }
    m.ViewUndoClick();
    EXPECT_TRUE(m.Controls.Auto);
    EXPECT_TRUE(m.Controls.Balance);
    EXPECT_EQ(m.ViewStateText(), shown);
    // Method Off disables "Balance colors" and the channel choice and resets the choice to "All".
    m.HistChanChange(2);
    m.BalanceMethodClick(2);
    EXPECT_FALSE(m.Controls.BalanceEnabled);
    EXPECT_EQ(m.Controls.HistChanIndex, 0);
    EXPECT_EQ(m.FHistChannel, 0);
    EXPECT_EQ(rig.Host.StackOptions, 1);
    // A mono frame never shows channel curves.
    rig.Arrive(*MonoFrame(64, 48));
    m.HistPaint();
    EXPECT_EQ(m.HistogramChannelAt(10, 10), -1);
    EXPECT_TRUE(m.Controls.ShiftLabel.empty());
}

TEST(PreviewStretch, HistogramAxisFollowsTheZoomCheck) {
    // A dark frame: everything below 200 ADU of 65535.
    auto f = std::make_unique<TQXFrame>();
    f->SetSize(100, 100, 1);
    for (size_t i = 0; i < f->Data.size(); ++i)
        f->Data[i] = uint16_t(100 + i % 60);
    Shown rig(std::move(f));
    TStretchModel& m = rig.M();
    const int32_t level = HistogramLevel(m.FHistogram, int64_t(std::ceil(10000 * 0.9995)) - 1);
    EXPECT_EQ(m.FHistAxisMax, std::max(16, int(std::nearbyint(level * 1.25))));
    m.HistZoomChange(false);
    m.HistPaint();
    EXPECT_EQ(m.FHistAxisMax, 65535);
    // At least 16 ADU.
    auto flat = std::make_unique<TQXFrame>();
    flat->SetSize(10, 10, 1);
    std::fill(flat->Data.begin(), flat->Data.end(), uint16_t(2));
    rig.Arrive(*flat);
    m.HistZoomChange(true);
    m.HistPaint();
    EXPECT_EQ(m.FHistAxisMax, 16);
    // The text names the whole frame's figures and the axis.
    const TDisplayList l = m.HistPaint();
    EXPECT_EQ(l.back().Text, "min 2  max 2  mean 2.0  median 2   (axis 0–16)");
}

TEST(PreviewStretch, HistogramPageLayoutRules) {
    const auto s = [](int32_t V) { return V; };
    struct Row {
        int32_t W, H, Need;
        bool Beside;
        int32_t Size;
    };
    const Row rows[] = {
        {560, 1000, 200, true, 270}, // wide: beside
        {400, 250, 200, true, 270},  // low and at least 390: beside
        {380, 250, 200, false, 200}, // narrower: below, the full need
        {400, 400, 200, false, 200}, // tall enough: below
        {300, 120, 200, false, 70},  // below, limited by the page's height
        {300, 60, 200, false, 50},   // never below the least height
    };
    for (const Row& r : rows) {
        const THistPagePlace p = HistogramPageResize(r.W, r.H, r.Need, 50, s);
        EXPECT_EQ(p.Beside, r.Beside) << r.W << "x" << r.H;
        EXPECT_EQ(p.Size, r.Size) << r.W << "x" << r.H;
    }
    TColorsLayoutIn in;
    in.T0 = 8;
    in.T1 = 36;
    in.RightEdge = 250;
    in.ClientWidth = 200;
    in.GroupLeft = in.HistChanLeft = 8;
    in.LabelHeight = 16;
    in.GroupHeight = 30;
    in.ShiftResetLeft = 8;
    in.ShiftResetWidth = 80;
    in.ShiftResetHeight = 26;
    in.ShiftLabelHeight = 16;
    TColorsLayout o = LayoutStretchPanel(in, s);
    EXPECT_EQ(o.GroupWidth, 196 - 8); // right edge pulled in to the client width - 4
    EXPECT_EQ(o.LabelTop, 10);
    EXPECT_EQ(o.GroupTop, 28);
    EXPECT_EQ(o.BalanceTop, 62);
    EXPECT_EQ(o.SeColorRTop, 90);
    EXPECT_EQ(o.ShiftResetTop, 118);
    EXPECT_EQ(o.ShiftLabelLeft, 96);
    EXPECT_EQ(o.ShiftLabelTop, 123);
    in.BalanceVisible = in.StackGainVisible = false;
    o = LayoutStretchPanel(in, s);
    EXPECT_EQ(o.BalanceTop, -1);
    EXPECT_EQ(o.ShiftResetTop, 62);
}

TEST(PreviewViewState, EnhancementSlotTakesPartInTheUndo) {
    Shown rig(MonoFrame(32, 24));
    TStretchModel& m = rig.M();
    // A stand-in for the sharpening controls: their text, putting one back, and their change.
    int sharp = 0, changes = 0;
    m.Enhance.Text = [&] { return std::to_string(sharp) + ";0;0;0;0;0;0;0;0"; };
    m.Enhance.Apply = [&](const std::string& T) { sharp = std::stoi(T.substr(0, T.find(';'))); };
    m.Enhance.Change = [&] {
        ++changes;
        m.PushViewUndo(800);
        rig.P->RenderPreview();
    };
    auto userChanges = [&](int To) {
        m.PushViewUndo(800);
        sharp = To;
        rig.P->RenderPreview();
    };
    rig.P->RenderPreview();
    userChanges(5);
    rig.Host.Now += 100;
    userChanges(6); // within 800 ms: still one step
    EXPECT_EQ(m.FViewUndo.Items.size(), 1u);
    rig.Host.Now += 1000;
    userChanges(7);
    ASSERT_EQ(m.FViewUndo.Items.size(), 2u);
    // Undo puts 6 back and, through the change, stores the state shown before it (7).
    m.ViewUndoClick();
    EXPECT_EQ(sharp, 6);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(m.Controls.UndoEnabled);
    // The next undo brings back what was there before the first undo.
    m.ViewUndoClick();
    EXPECT_EQ(sharp, 7);
    // An out-of-range method index selects none in the group and the method becomes 0.
    m.FViewUndo.Push("balm=5\n", 0, rig.Host.Now);
    m.ViewUndoClick();
    EXPECT_EQ(m.FBalanceMethod, 0);
}
