/*
 * Follows a toolbar from its comma list to button positions, and checks the menu table whose tags
 * link buttons, command states and handlers. Words are resolved to numbers, bars become a flag on
 * the next entry, and the entries are placed by width until the rest must go into the overflow.
 * The menu tests check the tags for gaps and repeats, derive the state of commands from a
 * snapshot, and run handlers by tag. No widgets are needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "uMainController.h"
#include "shell/uMainMenu.h"
#include "shell/uToolbarLayout.h"

namespace {

// Empty pieces are kept, so n commas give n + 1 words; the last one has no comma after it and is
// added behind the loop.
std::vector<std::string> Split(const std::string& Text) {
    std::vector<std::string> out;
    size_t b = 0;
    for (size_t e; (e = Text.find(',', b)) != std::string::npos; b = e + 1)
        out.push_back(Text.substr(b, e - b));
    out.push_back(Text.substr(b));
    return out;
}

// Command words resolve to their index; "m" words with a menu item without sub-items to 100 + tag.
int32_t Resolve(const std::string& W) {
    const int32_t i = ToolbarWordIndex(W);
    if (i >= 0) return i;
    const int32_t tag = MenuWordTag(W);
    // The result -1 makes the resolver drop the word. Tag 0 stands for a word that names no menu
    // item, and the panels and profiles tags have sub-items, so one button cannot run them.
    if (tag == 0 || tag == kPanelsTag || tag == kProfilesTag || MenuCaptionOf(tag).empty()) return -1;
    return 100 + tag;
}

} // namespace

TEST(ToolbarLayout, WordsAndSeparators) {
    struct TCase {
        // A bar counts only between two items, as a flag on the one that follows: leading, doubled
        // and trailing bars vanish. A repeated word gives one entry, and spaces around it do not
        // matter.
        const char* List;
        std::vector<TToolbarEntry> Want;
    } cases[] = {
        {"|,live,|,|,capture,|", {{3, false}, {5, true}}},
        {" live ,live,Live,m33,m4,m0,m100,mx,m55", {{3, false}, {155, false}}},
        {"m000055,m5x,m7", {{105, false}, {107, false}}}, // five characters: "00005"
    };
    for (const auto& c : cases) {
        const auto got = ResolveToolbarItems(Split(c.List), Resolve);
        ASSERT_EQ(got.size(), c.Want.size()) << c.List;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Control, c.Want[i].Control) << c.List;
            EXPECT_EQ(got[i].Separated, c.Want[i].Separated) << c.List;
        }
    }
}

TEST(ToolbarLayout, OverflowAfterTheThirdItemAndBack) {
    const auto entries = ResolveToolbarItems(Split(TMainController::kDefaultToolbar), Resolve);
    ASSERT_GE(entries.size(), 6u);
    const std::vector<int32_t> widths(entries.size(), 40);
    TToolbarMetrics m;
    // Three items: 4 + 40+2 + 10+40+2 + 10+40 = 148, then the "»" (30) and its gap must fit too.
    const auto narrow = LayoutToolbarItems(entries, widths, 148 + 2 + 30 + 2 + 5, 30, m);
    ASSERT_EQ(narrow.Placed.size(), 3u);
    // The second item's gap starts at 4 + 40 + 2 = 46; the line is drawn 4 into it, and the gap of
    // 10 puts the button at 56. An item without a separator has -1.
    EXPECT_EQ(narrow.Placed[1].SeparatorLeft, 46 + 4);
    EXPECT_EQ(narrow.Placed[1].Left, 56);
    EXPECT_EQ(narrow.Placed[0].SeparatorLeft, -1);
    EXPECT_EQ(narrow.MoreLeft, 150);
    EXPECT_EQ(narrow.Overflow.size(), entries.size() - 3);
    EXPECT_EQ(narrow.Overflow.front(), entries[3].Control);

    const auto wide = LayoutToolbarItems(entries, widths, 5000, 30, m);
    EXPECT_EQ(wide.Placed.size(), entries.size());
    EXPECT_TRUE(wide.Overflow.empty());
    EXPECT_EQ(wide.MoreLeft, -1);
    // Exactly fitting (the last item's trailing gap may be missing) needs no "»".
    int32_t need = m.LeftMargin;
    // Adds up the full row with the gap after the last item. Without that gap the row just fits,
    // and one pixel less must bring the overflow.
    for (const auto& e : entries)
        need += (e.Separated ? m.SeparatorGap : 0) + 40 + m.After;
    EXPECT_TRUE(LayoutToolbarItems(entries, widths, need - m.After, 30, m).Overflow.empty());
    EXPECT_FALSE(LayoutToolbarItems(entries, widths, need - m.After - 1, 30, m).Overflow.empty());
}

TEST(ToolbarLayout, MenuButtonCaptionsAndPaths) {
    // Stands in for the translation and returns each caption as it is, so the paths show the
    // table's own texts.
    const auto id = [](const std::string& s) { return s; };
    EXPECT_EQ(MenuButtonCaption(55, MenuCaptionOf(55)), "GoTo/Sync");
    EXPECT_EQ(MenuButtonCaption(22, MenuCaptionOf(22)), "");                 // icon only
    EXPECT_EQ(MenuButtonCaption(68, MenuCaptionOf(68)), "Program settings"); // no "…"
    EXPECT_EQ(MenuButtonCaption(7, MenuCaptionOf(7)), "Exit");               // cut at the tab
    EXPECT_EQ(MenuPathOf(1, id), "Menu File › Save frame");
    EXPECT_EQ(MenuPathOf(66, id), "Menu Tools › Stack files › Mono stack from files…");
    EXPECT_EQ(MenuPathOf(8, id), "");
    EXPECT_EQ(MenuTagIcon(53), 59309);
    EXPECT_EQ(MenuTagIcon(3), 0);
}

TEST(MainMenu, TagTableIsComplete) {
    std::set<int32_t> tags;
    for (const auto& m : MainMenuTable())
        for (const auto& r : m.Rows)
            if (r.Tag > 0) {
                // A repeated tag makes insert report false. Two rows with one tag would share a
                // state and a handler.
                EXPECT_TRUE(tags.insert(r.Tag).second) << r.Tag;
            }
    // Tags 8, 9 and 37 to 39 must stay unused, and every other number up to 72 must appear in the
    // table.
    for (int32_t t = 1; t <= 72; ++t)
        EXPECT_EQ(tags.count(t), (t == 8 || t == 9 || (t >= 37 && t <= 39)) ? 0u : 1u) << t;
    for (int32_t t : AdvancedTags()) {
        bool adv = false;
        for (const auto& m : MainMenuTable())
            for (const auto& r : m.Rows)
                if (r.Tag == t) adv = r.Advanced;
        // Also fails when a listed tag has no menu row at all. The opposite case, an advanced row
        // missing from the list, is not checked.
        EXPECT_TRUE(adv) << t;
    }
    int advSeparators = 0;
    // Picks the fourth menu by position, so reordering the menus changes what is counted.
    for (const auto& r : MainMenuTable()[3].Rows)
        advSeparators += r.Tag == 0 && r.Advanced;
    EXPECT_EQ(advSeparators, 3);
}

namespace {
// A tag without a rule gives a default state whose Tag is 0, which the last check of the next test
// relies on.
TCommandState StateOf(const TCommandSnapshot& S, int32_t Tag) {
    for (const auto& c : CommandStates(S))
        if (c.Tag == Tag) return c;
    return {};
}
} // namespace

TEST(MainMenu, CommandStates) {
    TCommandSnapshot s;
    s.CaptureEnabled = true;
    s.CamWorker = s.CameraReady = true;
    s.SequenceRunning = true;
    s.Reticle = 2;
    EXPECT_EQ(StateOf(s, 2).Enabled, 0); // no capture while a sequence runs
    EXPECT_EQ(StateOf(s, 4).Enabled, 0);
    EXPECT_EQ(StateOf(s, 48).Enabled, 0);
    EXPECT_STREQ(StateOf(s, 58).Caption, "Stop sequence");
    EXPECT_EQ(StateOf(s, 26).Checked, 1);
    EXPECT_EQ(StateOf(s, 25).Checked, 0);
    EXPECT_EQ(StateOf(s, 10).Enabled, 0);
    EXPECT_EQ(StateOf(s, 18).Enabled, 1);
    EXPECT_EQ(StateOf(s, 49).Enabled, 0);
    s.SequenceRunning = false;
    s.Capturing = true;
    EXPECT_EQ(StateOf(s, 2).Enabled, 1);
    EXPECT_EQ(StateOf(s, 2).Checked, 1);
    EXPECT_STREQ(StateOf(s, 2).Caption, "Stop capture");
    s.FocuserConnected = true;
    EXPECT_EQ(StateOf(s, 49).Enabled, 1);
    s = {};
    // With all else reset, no focuser or camera is connected, yet the command stays enabled: a run
    // in progress must remain possible to abort.
    s.AutofocusRuns = true;
    EXPECT_EQ(StateOf(s, 49).Enabled, 1);
    EXPECT_STREQ(StateOf(s, 49).Caption, "Abort autofocus");
    EXPECT_EQ(StateOf(s, 18).Enabled, 0);
    s.SolveBusy = false;
    EXPECT_EQ(StateOf(s, 53).Enabled, 0); // needs the mount
    EXPECT_EQ(StateOf(s, 7).Tag, 0);      // commands without a rule stay as they are
}

TEST(MainMenu, DispatchAndProfiles) {
    TMenuDispatch d;
    int ran = 0, profile = -1;
    d.Bind(40, [&] { ++ran; });
    d.OnProfile = [&](int32_t i) { profile = i; };
    d.ProfileCount = 2;
    EXPECT_TRUE(d.Run(40));
    EXPECT_FALSE(d.Run(41));
    EXPECT_FALSE(d.Run(8));
    // Profile commands are numbered from 1000, so 1001 passes index 1. With two profiles 1001 is
    // the last valid one, and 1002 is refused without calling the handler.
    EXPECT_TRUE(d.Run(1001));
    EXPECT_EQ(profile, 1);
    EXPECT_FALSE(d.Run(1002)); // the list shrank since the menu was built
    EXPECT_EQ(ran, 1);
}
