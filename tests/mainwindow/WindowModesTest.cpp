/*
 * Checks the shell's key map and its window modes without a real window. Keys go in as plain
 * values and come back as actions. The mode tests run TWindowModes against a host that only
 * records what it is told, so both the final state and the calls on the way can be compared. The
 * night switch is tested alone, through the answers it gives to a row of calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/uWindowModes.h"

namespace {

// Keeps the last state set by TWindowModes. Trace gets "F" or "f" for each call of
// ApplyFullScreen, so a needless call shows even when the state is the same.
struct THost : TWindowModesHost {
    bool Full = false, Hidden = false, Chrome = true;
    int Relayouts = 0;
    std::string Trace;
    void ApplyFullScreen(bool On) override {
        Full = On;
        Trace += On ? "F" : "f";
    }
    bool AllPanelsHidden() override { return Hidden; }
    void SetAllPanelsHidden(bool H) override { Hidden = H; }
    void ShowChrome(bool On) override { Chrome = On; }
    void Relayout() override { ++Relayouts; }
};

} // namespace

TEST(WindowModes, KeyMap) {
    // After the key come Ctrl and Shift; the fourth flag means that an edit field has the focus,
    // the fifth that there is a view to undo, and the last two are preview only and full screen.
    // With both of these on, F11 leaves preview only first.
    struct TCase {
        TKeyInput In;
        TKeyAction Want;
    } cases[] = {
        {{skF9, false, false, false, false, false, true, false}, kaLeavePreviewOnly}, // not the panels
        {{skF11, false, false, false, false, false, true, true}, kaLeavePreviewOnly},
        {{skEscape, false, false, false, false, false, false, true}, kaLeaveFullScreen},
        {{skEscape, false, false, false, false, false, false, false}, kaNone},
        {{skF9, false, false, false, false, false, false, false}, kaTogglePanels},
        {{skF11, false, false, false, false, false, false, false}, kaToggleFullScreen},
        {{skF5, false, false, false, false, false, false, false}, kaLive},
        {{skF1, false, false, false, true, false, false, false}, kaUserGuide}, // also from a field
        {{skDigit0, true, true, false, false, false, false, false}, kaZoomFit}, // Ctrl+Shift+0
        {{skDigit1, true, false, true, false, false, false, false}, kaZoom100},
        {{skPlus, true, false, false, false, false, false, false}, kaZoomIn},
        {{skMinus, true, false, false, false, false, false, false}, kaZoomOut},
        {{skDigit0, false, false, false, false, false, false, false}, kaNone},
        {{skN, true, false, false, false, false, false, false}, kaNight},
        {{skZ, true, false, false, false, true, false, false}, kaViewUndo},
        {{skZ, true, false, false, true, true, false, false}, kaNone}, // left to the edit field
        {{skZ, true, true, false, false, true, false, false}, kaNone}, // Ctrl alone only
        {{skZ, true, false, false, false, false, false, false}, kaNone},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(MapShellKey(cases[i].In), cases[i].Want) << i;
    // The reticle mode is held to 0 to 3.
    EXPECT_EQ(ClampReticleMode(7), 3);
    EXPECT_EQ(ClampReticleMode(-1), 0);
}

TEST(WindowModes, PreviewOnlyReturnsToTheModeBefore) {
    THost h;
    TWindowModes m(h);
    m.SetPreviewOnly(true);
    EXPECT_TRUE(h.Full && h.Hidden && !h.Chrome);
    m.SetPreviewOnly(true); // again: nothing
    m.SetPreviewOnly(false);
    EXPECT_FALSE(h.Full);
    EXPECT_FALSE(h.Hidden);
    EXPECT_TRUE(h.Chrome);
    // The repeated call adds no letter and no relayout: one of each for entering and one for
    // leaving.
    EXPECT_EQ(h.Trace, "Ff");
    EXPECT_EQ(h.Relayouts, 2);

    m.SetFullScreen(true);
    h.Hidden = true; // panels hidden before: stay hidden
    m.SetPreviewOnly(true);
    m.SetPreviewOnly(false);
    EXPECT_TRUE(h.Full);
    EXPECT_TRUE(h.Hidden);
    // Only SetFullScreen added an "F". Preview only found the window already in full screen, so it
    // neither switched it on nor took it away on leaving.
    EXPECT_EQ(h.Trace, "FfF");
    m.SetPreviewOnly(true);
    // Unlike SetPreviewOnly(false), this also ends the full screen that was on before.
    m.LeaveAll();
    EXPECT_FALSE(m.FullScreen());
    EXPECT_FALSE(m.PreviewOnly());
    EXPECT_TRUE(h.Chrome);
}

TEST(WindowModes, NightSwitchFirstCallAlwaysApplies) {
    TNightSwitch n;
    // Begin answers whether the palette must be applied. After the first call, asking for the mode
    // already set gives false.
    EXPECT_TRUE(n.Begin(false, false)); // day at start: the day palette is applied once
    EXPECT_FALSE(n.Begin(false, false));
    EXPECT_TRUE(n.Begin(true, false));
    EXPECT_FALSE(n.Begin(true, true));
}
