// The kit's rules that need no widget: scaling arithmetic, palettes and the night transform,
// exposure steps and undo, file-size texts, filters, tab and radio layout, dock tiles, section
// ordering and the audit findings.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "ZorvGuiTour.h"
#include "ZorvUndo.h"
#include "uDockPanels.h"
#include "uExposureSpin.h"
#include "uFileDlg.h"
#include "uFlatCtrls.h"
#include "uLayoutAudit.h"
#include "uTheme.h"
#include "uUIHelpers.h"

namespace {

// Checks the plain functions behind the user interface by feeding them fixed numbers, strings and
// rectangles and comparing exact results, so no window is ever created. Scaling and night mode
// live in globals that the functions read, so a test that changes them holds a guard whose
// destructor puts the defaults back, even when an ASSERT leaves the test early. The guards write
// fixed defaults instead of the earlier values, so they do not nest. The audit tests build small
// trees of nodes by hand and compare the whole list of findings, order included.
struct ScaleGuard {
    ~ScaleGuard() {
        GuiScalePercent = 100;
        FontFitPercent = 100;
        ScreenPpiOverride = 0;
    }
};

// Switches the global palette on construction and always ends in day mode, whatever was set
// before. Colours read while the guard lives depend on it, so its position inside a test matters.
struct NightGuard {
    explicit NightGuard(bool On) { SetNightMode(On); }
    ~NightGuard() { SetNightMode(false); }
};

} // namespace

TEST(UiScaling, ScaleAndUnscale) {
    ScaleGuard g;
    // Pins the pixel density so the result does not depend on the screen of the machine. At 96
    // both functions return their input unchanged.
    ScreenPpiOverride = 96;
    for (int v : {0, 1, 75, 1000}) {
        EXPECT_EQ(Scale(v), v);
        EXPECT_EQ(Unscale(v), v);
    }
    ScreenPpiOverride = 120;
    // 75 * 120 / 96 is 93.75, which rounds to 94.
    EXPECT_EQ(Scale(75), 94);
    // 94 * 96 / 120 is 75.2 but 76 is expected, so the way back rounds up. Scaling 75 and
    // unscaling the result therefore does not return to 75.
    EXPECT_EQ(Unscale(94), 76);
    // The density and the percentage are multiplied into one fraction and rounded once: 144 * 125
    // = 18000 over 96 * 100 = 9600. For 100 that gives 187.5, hence 188 below.
    EXPECT_EQ(ScaleBy(100, 144, 125), MulDiv(100, 18000, 9600));
    EXPECT_EQ(ScaleBy(100, 144, 125), 188);
}

TEST(UiScaling, MulDivRoundsHalfAwayFromZero) {
    // 2.5 goes to 3 and -2.5 to -3, so negative coordinates mirror positive ones. A zero divisor
    // does not trap but answers -1.
    EXPECT_EQ(MulDiv(5, 1, 2), 3);
    EXPECT_EQ(MulDiv(-5, 1, 2), -3);
    EXPECT_EQ(MulDiv(7, 3, 0), -1);
    EXPECT_EQ(MulDiv(2000000000, 3, 4), 1500000000); // no 32-bit overflow in between
}

TEST(UiScaling, FontFitAndGuiScale) {
    ScaleGuard g;
    // A font that is only 2 % off counts as no deviation, while 10 % is carried through.
    EXPECT_EQ(FontFitPercentOf(1.02), 100);
    EXPECT_EQ(FontFitPercentOf(1.10), 110);
    GuiScalePercent = 150;
    FontFitPercent = FontFitPercentOf(1.10);
    // The user's scale and the font fit multiply: 150 * 110 / 100 = 165.
    EXPECT_EQ(UiScalePercent(), 165);
    EXPECT_EQ(ClampGuiScale(10), 75);
    EXPECT_EQ(ClampGuiScale(500), 200);
    // Text that is empty or uses a decimal comma falls back to the neutral factor 1.0; "1,25" is
    // not read as 1.
    EXPECT_DOUBLE_EQ(ParseFontFit("1.25"), 1.25);
    EXPECT_DOUBLE_EQ(ParseFontFit(""), 1.0);
    EXPECT_DOUBLE_EQ(ParseFontFit("1,25"), 1.0);
    // A null pointer and text that is no number both give the default of 2500 ms, so callers may
    // pass an unset value straight in.
    EXPECT_EQ(TourIntervalMs(nullptr), 2500);
    EXPECT_EQ(TourIntervalMs("abc"), 2500);
    EXPECT_EQ(TourIntervalMs("40"), 40);
}

TEST(UiScaling, WrapLineCount) {
    // Stands in for a real font measurement: ten pixels per character, spaces included, so the
    // expected line breaks can be counted by hand.
    const auto tenPerChar = [](const std::string& s) { return int(s.size()) * 10; };
    // Neither word fits into 5 px, yet each gets its own line; an overlong word is never split.
    // Empty text takes no line, but a blank line between two breaks counts.
    EXPECT_EQ(WrapLineCount(tenPerChar, "a b", 5), 2);
    EXPECT_EQ(WrapLineCount(tenPerChar, "", 100), 0);
    EXPECT_EQ(WrapLineCount(tenPerChar, "a\n\nb", 1000), 3);
    EXPECT_EQ(WrapLineCount(tenPerChar, "aaa bbb ccc", 70), 2);  // "aaa bbb" is exactly 70
    EXPECT_EQ(WrapLineCount(tenPerChar, "verylongword", 20), 1); // a word wider than the width
}

TEST(UiPalette, NightTransformAndRoleMapping) {
    EXPECT_EQ(NightColor(RGBColor(0, 0, 255)), RGBColor(0, 0, 255));
    {
        // The transform applies only while night mode is on. The inner block ends the guard, so
        // the mapping checks below run in day mode again.
        NightGuard n(true);
        EXPECT_EQ(NightColor(RGBColor(0, 0, 255)), RGBColor(255, 51, 0));
    }
    // The last argument decides whether system colours such as clWindowText are translated too.
    // With false they pass through unchanged, while palette colours are still mapped, as the
    // PanelBack check shows.
    EXPECT_EQ(MapThemeColor(clWindowText, DayColors, NightColors, true), RGBColor(235, 120, 40));
    EXPECT_EQ(MapThemeColor(clWindowText, DayColors, NightColors, false), clWindowText);
    // SectionText and LightGreen share their night value; the lower role decides.
    EXPECT_EQ(MapThemeColor(RGBColor(208, 40, 30), NightColors, DayColors, true), DayColors.SectionText);
    // A colour that belongs to no role of the source palette comes back unchanged.
    EXPECT_EQ(MapThemeColor(RGBColor(1, 2, 3), DayColors, NightColors, false), RGBColor(1, 2, 3));
    EXPECT_EQ(MapThemeColor(DayColors.PanelBack, DayColors, NightColors, false), NightColors.PanelBack);
}

TEST(UiPalette, NightPaletteIsRedAndSwitchReturnsPrevious) {
    // Goes through the roles by index, so a role added to the palette is covered without touching
    // this test. The index is printed because a failing comparison alone would not name the role.
    for (int i = 0; i < ThemeRoleCount; ++i) {
        const TColor c = NightColors.Role(i);
        EXPECT_GE(RedOf(c), GreenOf(c)) << "role " << i;
        EXPECT_GE(RedOf(c), BlueOf(c)) << "role " << i;
    }
    // SetNightMode returns the palette it replaces, kept here as a copy. The test relies on
    // starting in day mode, and the second call also restores that mode for the tests that follow.
    const TThemeColors before = SetNightMode(true);
    EXPECT_TRUE(before == DayColors);
    EXPECT_TRUE(NightMode);
    EXPECT_TRUE(SetNightMode(false) == NightColors);
    EXPECT_TRUE(ThemeColors == DayColors);
}

TEST(UiPalette, FontAwesomeTable) {
    EXPECT_EQ(FontAwesomeCode(0xE70D), 0xF078);
    EXPECT_EQ(FontAwesomeCode(0xF272), 0xF05B);
    EXPECT_EQ(FontAwesomeCode(0xE001), 0xF128);
}

TEST(UiExposure, StepsGrowWithTheValue) {
    struct Case {
        double from;
        bool up;
        double to;
    };
    // Times are in milliseconds. The step depends on the value and on the direction at a boundary:
    // 1000 goes up by 1000 but down by 10, and 120000 goes up by 60000 but down by 10000. A value
    // between steps snaps to the next multiple instead of moving a full step, so 1234 becomes 2000
    // or 1000.
    const Case cases[] = {{990, true, 1000},       {1000, true, 2000},      {2000, false, 1000},
                          {1000, false, 990},      {115000, true, 120000},  {120000, true, 180000},
                          {180000, false, 120000}, {120000, false, 110000}, {1234, true, 2000},
                          {1234, false, 1000},     {10, false, 0}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(NextExposureStep(c.from, c.up), c.to) << c.from << (c.up ? " up" : " down");
}

TEST(UiExposure, PresetCaptions) {
    std::vector<std::string> captions;
    for (double ms : ExposurePresets)
        captions.push_back(FormatExposure(ms));
    const std::vector<std::string> expected = {"1 ms",  "10 ms", "50 ms", "100 ms", "500 ms", "1 s",
                                               "2 s",   "5 s",   "10 s",  "20 s",   "30 s",   "1 min",
                                               "2 min", "3 min", "5 min", "10 min"};
    // Comparing whole vectors pins the number and order of the presets as well as their texts.
    EXPECT_EQ(captions, expected);
    // Decimals appear only where they are needed: 1000 reads "1 s" but 1500 reads "1.5 s".
    EXPECT_EQ(FormatExposure(1500), "1.5 s");
}

TEST(UiUndo, CoalescesBurstsAndKeepsDepth) {
    TZorvUndo u(50);
    // The arguments are the state, the merge window in ms and the time of the push. A window of 0
    // merges nothing by time, but a state equal to the newest one is still not stored twice.
    u.Push("A", 0, 10);
    u.Push("B", 0, 20);
    u.Push("B", 0, 30);
    EXPECT_EQ(u.Items, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(u.Pop(), "B");
    EXPECT_EQ(u.Pop(), "A");
    // Popping an empty stack is allowed and returns an empty string.
    EXPECT_EQ(u.Pop(), "");
    EXPECT_FALSE(u.CanUndo());

    TZorvUndo t(50);
    t.Push("A", 1000, 1);
    t.Push("B", 1000, 500);
    // C comes 1199 ms after A but only 700 ms after B. It is still merged, so a merged push also
    // restarts the window. A burst thus keeps its first state however long it lasts.
    t.Push("C", 1000, 1200);
    EXPECT_EQ(t.Items, (std::vector<std::string>{"A"}));
    // 2300 - 1200 = 1100 ms is outside the window, so a new entry begins.
    t.Push("D", 1000, 2300);
    EXPECT_EQ(t.Items, (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(t.Pop(), "D");
    // Pop clears the time of the last push. Otherwise E, only 100 ms after D, would fall into the
    // window and be lost.
    EXPECT_EQ(t.LastTime(), 0);
    t.Push("E", 1000, 2400); // never merged into the burst before the undo
    EXPECT_EQ(t.Items.back(), "E");

    TZorvUndo d(50);
    for (int i = 0; i < 51; ++i)
        d.Push(std::to_string(i), 0, i);
    // 51 pushes into a depth of 50 drop the oldest entry, "0". A requested depth of 0 is raised to
    // 1.
    EXPECT_EQ(d.Items.size(), 50u);
    EXPECT_EQ(d.Items.front(), "1");
    EXPECT_EQ(TZorvUndo(0).MaxDepth(), 1);
}

TEST(UiFileDialog, FileSizeTexts) {
    EXPECT_EQ(FormatFileSize(1023), "1023 B");
    EXPECT_EQ(FormatFileSize(1024), "1 kB");
    // Kilobytes are cut off, not rounded: 1048575 / 1024 is just under 1024 and shows as 1023.
    EXPECT_EQ(FormatFileSize(1048575), "1023 kB");
    EXPECT_EQ(FormatFileSize(1048576), "1.0 MB");
    EXPECT_EQ(FormatFileSize(int64_t(1) << 30), "1.00 GB");
    EXPECT_EQ(FormatFileSize((int64_t(1) << 30) + 1), "1.00 GB");
    // The unit is chosen from the raw byte count before rounding. One byte below 1 GB therefore
    // stays in megabytes and rounds up to 1024.0.
    EXPECT_EQ(FormatFileSize(1073741823), "1024.0 MB");
}

TEST(UiFileDialog, FiltersMasksAndNearestFolder) {
    // The text is read in pairs of caption and mask, so the last part, which has no mask, is
    // dropped.
    const auto f = ParseFilter("FITS files|*.fits;*.fit|All files|*.*|dangling");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].Mask, "*.fits;*.fit");
    // Masks are separated by semicolons and compared without regard to case. The mask "*.*" also
    // accepts a name without a dot.
    EXPECT_TRUE(MatchesMask("M31.FIT", f[0].Mask));
    EXPECT_FALSE(MatchesMask("m31.png", f[0].Mask));
    EXPECT_TRUE(MatchesMask("anything", "*.*"));
    EXPECT_TRUE(ParseFilter("").empty());

    zorvtest::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "a" / "b");
    // Climbs from the wanted path until a folder exists: d.txt and c are missing, so a/b is the
    // answer. A folder that exists is returned as it is.
    EXPECT_EQ(NearestExistingDir(tmp.file("a/b/c/d.txt")), tmp.file("a/b"));
    EXPECT_EQ(NearestExistingDir(tmp.file("a")), tmp.file("a"));
    EXPECT_EQ(NearestExistingDir(""), "");
    EXPECT_EQ(DriveRoots().front(), "/");
}

TEST(UiLayout, TabRowsWrap) {
    std::vector<QRect> rects;
    // Captions of 80 px make tabs of 100 px; a strip of 230 px holds two per row.
    const int h = LayoutTabRects({80, 80, 80}, {false, false, false}, 230, rects);
    // Tabs start 2 px in and are 26 px high. The second ends at 202; a third would end at 302,
    // past 230, so it opens a new row.
    EXPECT_EQ(rects[0], QRect(2, 2, 100, 26));
    EXPECT_EQ(rects[1], QRect(102, 2, 100, 26));
    EXPECT_EQ(rects[2], QRect(2, 28, 100, 26));
    EXPECT_EQ(h, 2 + 26 + 26 + 1);
    // Narrower than one tab: each tab alone on its row; a hidden tab takes no room.
    EXPECT_EQ(LayoutTabRects({80, 80, 80}, {false, true, false}, 50, rects), 2 + 2 * 26 + 1);
    // The hidden tab keeps its index with a null rectangle, so the rectangles still match the
    // captions one to one.
    EXPECT_TRUE(rects[1].isNull());
}

TEST(UiLayout, RadioItemsInColumns) {
    const auto one = ArrangeRadioRects({30, 30}, 1, 200, true);
    // With a caption the items start 22 px down and lose 12 px on each side, so 200 leaves 176.
    EXPECT_EQ(one[0], QRect(12, 22, 176, 22));
    EXPECT_EQ(one[1], QRect(12, 44, 176, 22));
    // Three items in two columns: 0 and 1 in the first row, 2 under 0.
    const auto two = ArrangeRadioRects({40, 60, 40}, 2, 212, false);
    EXPECT_EQ(two[0].topLeft(), QPoint(8, 4));
    EXPECT_EQ(two[1].top(), 4);
    EXPECT_EQ(two[2].topLeft(), QPoint(8, 26));
    // columns of 66 and 86 px share the spare room of 200 - 152 px
    EXPECT_EQ(two[0].width(), 90);
    // The spare 48 px are halved: 66 + 24 = 90 and 86 + 24 = 110. The second column starts at 8 +
    // 90 = 98.
    EXPECT_EQ(two[1].width(), 110);
    EXPECT_EQ(two[1].left(), 98);
}

TEST(UiLayout, TrackGeometry) {
    // A range whose ends are equal must not divide by zero; both directions answer 5.
    EXPECT_EQ(TrackThumbCenter(150, 5, 5, 5, 10), 5);
    EXPECT_EQ(TrackPositionAt(150, 5, 5, 100, 10), 5);
    // A thumb of 10 px on a track of 110 px leaves 100 px of travel, so its centre runs from 5 to
    // 105. Position 100 lies at 105, and pixel 55 gives back 50.
    EXPECT_EQ(TrackThumbCenter(110, 0, 100, 100, 10), 105);
    EXPECT_EQ(TrackPositionAt(110, 0, 100, 55, 10), 50);
    // The track is shorter than the thumb and leaves no travel, so the minimum is returned.
    EXPECT_EQ(TrackPositionAt(8, 0, 100, 3, 10), 0);
}

TEST(UiDock, TileWidthsShrinkProportionally) {
    // 300 and 440 would fit into 1000 px, but part of the strip is held back, and both shrink by
    // about a third to keep their ratio.
    EXPECT_EQ(ComputeTileWidths(1000, {300, 440}), (std::vector<int>{199, 291}));
    EXPECT_EQ(ComputeTileWidths(4000, {300, 440}), (std::vector<int>{300, 440}));
    EXPECT_EQ(ComputeTileWidths(300, {300}), (std::vector<int>{120})); // never below the minimum
    EXPECT_TRUE(ComputeTileWidths(1000, {}).empty());
}

TEST(UiDock, StoredSizesAndFloatBounds) {
    // 400 stored at 100 % becomes 600 at 150 %. The last argument caps the result, which is why
    // 500 comes out below.
    EXPECT_EQ(RescaleStoredSize(400, 100, 150, 150, 10000), 600);
    EXPECT_EQ(RescaleStoredSize(400, 100, 150, 150, 864), 600);
    EXPECT_EQ(RescaleStoredSize(400, 100, 150, 150, 500), 500);
    EXPECT_EQ(RescaleStoredSize(100, 0, 100, 150, 500), 500); // a stored scale of 0 counts as 1
    QRect r;
    // The four numbers are left, top, width and height, and fewer are refused. A part that is not
    // a number reads as 0 without failing the rest.
    EXPECT_FALSE(ParseFloatBounds("1,2,3", r));
    ASSERT_TRUE(ParseFloatBounds("10,20,300,200", r));
    EXPECT_EQ(r.topLeft(), QPoint(10, 20));
    EXPECT_EQ(r.x() + r.width(), 310);
    EXPECT_EQ(r.y() + r.height(), 220);
    ASSERT_TRUE(ParseFloatBounds("x,20,300,200", r));
    EXPECT_EQ(r.x(), 0);
    const QRect owner(100, 100, 1000, 800), desk(0, 0, 1920, 1080);
    EXPECT_EQ(FitFloatBounds(QRect(), owner, desk), QRect(680, 220, 340, 480));
    // A rectangle off the desktop keeps its size and moves to 100 px right of and below the
    // owner's corner. An empty one gets a default size and place inside the owner.
    EXPECT_EQ(FitFloatBounds(QRect(5000, 10, 300, 300), owner, desk), QRect(200, 200, 300, 300));
}

TEST(UiSections, DefaultAndSavedOrder) {
    const std::vector<TSectionSortItem> items = {{0, 1000, 1, "A"}, {0, 2000, 2, "B"}, {0, 3000, 3, "C"}};
    EXPECT_EQ(SectionOrder(items, {}), (std::vector<int>{0, 1, 2}));
    // The result holds indexes into the items, not keys. C is missing from the saved order and
    // follows its default predecessor B, giving B, C, A.
    EXPECT_EQ(SectionOrder(items, {"B", "A"}), (std::vector<int>{1, 2, 0}));
    // Equal positions keep creation order; a new section follows its default predecessor.
    const std::vector<TSectionSortItem> withNew = {{0, 1000, 1, "A"}, {0, 1000, 4, "N"}, {0, 2000, 2, "B"}};
    EXPECT_EQ(SectionOrder(withNew, {"B", "A"}), (std::vector<int>{2, 0, 1}));
    // The first field outranks the position: X has position 0 but sorts after Y at 5000.
    EXPECT_EQ(SectionOrder({{1, 0, 1, "X"}, {0, 5000, 2, "Y"}}, {}), (std::vector<int>{1, 0}));
    EXPECT_EQ(MergeSavedOrder({"C", "A"}, {"A", "B", "C"}), (std::vector<std::string>{"C", "A", "B"}));
    // X has no predecessor in the default order, so it goes to the front.
    EXPECT_EQ(MergeSavedOrder({"A"}, {"X", "A"}), (std::vector<std::string>{"X", "A"}));
    EXPECT_EQ(SectionKeyOf("Manual mount control"), "Manual_mount_control");
}

TEST(UiDialogs, NightButtonOrderAndFlags) {
    // The buttons are a set of flags, so their order comes from the function and not from the
    // caller. The first one is the default for Enter.
    auto b = NightDialogButtons(mbCancel | mbOK | mbYes);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].ModalResult, mrYes);
    EXPECT_EQ(b[1].ModalResult, mrOK);
    EXPECT_EQ(b[2].ModalResult, mrCancel);
    EXPECT_TRUE(b[0].Default);
    EXPECT_TRUE(b[2].Cancel);
    // Yes, No, Cancel: Esc answers Cancel, never No.
    b = NightDialogButtons(mbYes | mbNo | mbCancel);
    EXPECT_FALSE(b[1].Cancel);
    EXPECT_TRUE(b[2].Cancel);
    // Without a Cancel button, Esc falls to No. A single button answers both keys.
    b = NightDialogButtons(mbYes | mbNo);
    EXPECT_TRUE(b[1].Cancel);
    b = NightDialogButtons(mbYes);
    EXPECT_TRUE(b[0].Cancel && b[0].Default);
    // An empty set still yields OK, so the dialog can always be closed.
    b = NightDialogButtons(0);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].ModalResult, mrOK);
    // Twelve bits are set but eleven buttons come back, so not every bit adds one.
    EXPECT_EQ(NightDialogButtons(0xFFF).size(), 11u);
    EXPECT_EQ(FlatTextColor(clRed, true), clRed);
    // Placed after the day check on purpose: from here to the end of the test the night palette is
    // active, and clRed becomes the error colour.
    NightGuard n(true);
    EXPECT_EQ(FlatTextColor(clRed, true), NightColors.Error);
    EXPECT_EQ(FlatTextColor(clDefault, true), NightColors.Text);
    EXPECT_EQ(FlatTextColor(clDefault, false), NightColors.DisabledText);
}

namespace {
// Fills in only what every node needs. Tests set texts, measured widths or client size afterwards,
// according to the check they want to trigger.
TAuditNode Leaf(const std::string& path, TAuditKind kind, QRect bounds) {
    TAuditNode n;
    n.Path = path;
    n.Kind = kind;
    n.Bounds = bounds;
    return n;
}
} // namespace

TEST(UiAudit, StripAccelerators) {
    EXPECT_EQ(StripAccelerators("&Open"), "Open");
    EXPECT_EQ(StripAccelerators("Save && close"), "Save & close");
    // Read from the left, the first pair becomes a literal ampersand and the third one marks b as
    // the accelerator and disappears.
    EXPECT_EQ(StripAccelerators("a&&&b"), "a&b");
}

TEST(UiAudit, FindingsOfSeededFaults) {
    TAuditNode win;
    win.FreeChildren = true; // a window never clip-checks its own children
    TAuditNode panel = Leaf("pnl", akOther, QRect(0, 0, 200, 100));
    panel.ClientWidth = 200;
    panel.ClientHeight = 100;
    TAuditNode label = Leaf("pnl.lblCut", akLabel, QRect(5, 5, 40, 16));
    label.Text = "A label that is much too long";
    label.OneLineWidth = 150;
    TAuditNode check = Leaf("pnl.chk", akCheck, QRect(5, 30, 50, 20));
    check.Text = "&Long caption";
    check.CaptionWidth = 80;
    TAuditNode a = Leaf("pnl.a", akOther, QRect(100, 30, 50, 20));
    // a spans 100 to 150 and b starts at 140, so they share 10 px across and 10 px down.
    TAuditNode b = Leaf("pnl.b", akOther, QRect(140, 40, 30, 20));
    // The right edge at 220 and the bottom edge at 120 both pass the panel's client area of
    // 200x100.
    TAuditNode out = Leaf("pnl.out", akOther, QRect(180, 80, 40, 40));
    TAuditNode hidden = Leaf("pnl.hidden", akOther, QRect(-50, -50, 10, 10));
    // Lies fully outside the panel, but a node that is not shown must produce no finding.
    hidden.Shown = false;
    panel.Children = {label, check, a, b, out, hidden};
    // The nodes are copied here, so the panel's children must be set first. The second child
    // covers part of the panel and is not reported, because the window has FreeChildren set.
    win.Children = {panel, Leaf("overlapsPanel", akOther, QRect(10, 10, 50, 50))};
    const std::vector<std::string> want = {
        "frmTest: OUTSIDE pnl.out (180,80 40x40) parent client 200x100",
        "frmTest: OVERLAP pnl.a (100,30 50x20) x pnl.b (140,40 30x20)",
        "frmTest: TEXT CUT pnl.lblCut (one line needs 150 px, width 40): \"A label that is much too long\"",
        "frmTest: TEXT CUT pnl.chk (needs 100 px, width 50): \"&Long caption\""};
    EXPECT_EQ(AuditFindings("frmTest", win, 96), want);
}

TEST(UiAudit, RadioComboAndGroupFindings) {
    TAuditNode win;
    win.FreeChildren = true;
    TAuditNode rg = Leaf("rg", akRadioGroup, QRect(0, 0, 100, 80));
    rg.ClientWidth = 100;
    rg.Columns = 2;
    rg.Text = "Mode";
    rg.CaptionWidth = 90;
    rg.Items = {"Short", "A much longer item"};
    // Two columns share 100 px, 50 each. An item needs its text plus 24 px: 20 + 24 = 44 fits, 40
    // + 24 = 64 does not.
    rg.ItemWidths = {20, 40};
    TAuditNode cb = Leaf("cb", akCombo, QRect(0, 90, 60, 22));
    // The widest item decides: 50 + 26 = 76 px against a width of 60.
    cb.ItemWidths = {10, 50};
    TAuditNode btn = Leaf("btn", akButton, QRect(0, 120, 40, 28));
    btn.Text = "Go";
    btn.CaptionWidth = 34;
    win.Children = {rg, cb, btn};
    const auto f = AuditFindings("w", win, 96);
    const std::vector<std::string> want = {
        "w: TEXT CUT rg item 1 (needs 64 px, column 50): \"A much longer item\"",
        "w: TEXT CUT rg caption (needs 106 px, width 100)",
        "w: combo items wider than cb (needs 76 px, width 60)"};
    EXPECT_EQ(f, want); // the button needs exactly its width and fits
}
