// Side-panel sections with their stored state and order, and the dock manager's sites, tabs,
// tiles, floating windows and stored layout.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QTest>

#include "TestSupport.h"
#include "UiSupport.h"
#include "uDockPanels.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "uTheme.h"
#include "uUIHelpers.h"

using uitest::App;

namespace {

// Drives real widgets through two areas: collapsible sections stacked in a side panel, and a dock
// manager that moves tool panels between sites, tabs, tiles and floating windows. Each fixture
// creates the application object before its first widget, since Qt needs one. Section state and
// the path of its ini file are global, so the section fixture resets them before and after each
// test and points them at a temporary file. Tests act through clicks, menu actions or manager
// calls, then check the geometry, the widgets' parents and what a freshly opened ini file
// contains.
struct SectionFixture {
    bool app = (App(), true); // before any widget member
    zorvtest::TempDir tmp;
    QWidget host;
    SectionFixture() {
        App();
        ResetSectionState();
        SectionsIniFile = tmp.file("ZorvCapture.cfg");
        host.resize(300, 800);
    }
    ~SectionFixture() {
        ResetSectionState();
        SectionsIniFile.clear();
    }
    // Returns the content widget, not the section around it; SectionOf leads from one to the
    // other.
    QWidget* Add(const std::string& caption, int position) {
        QWidget* c = AddSection(&host, caption, position);
        auto* l = new QLabel(QStr(caption), c);
        l->setGeometry(10, 4, 200, 20);
        return c;
    }
    std::vector<std::string> Order() {
        std::vector<std::string> keys;
        // Uses isHidden and not isVisible because a child of a host that was never shown is not
        // visible, and one of the tests never shows its host.
        for (TSectionOuter* s : SortSections(&host, true, false))
            if (!s->isHidden()) keys.push_back(s->Key);
        return keys;
    }
};

// Content must be the widget that AddSection returned, as the section is its direct parent. Any
// other parent gives null, which the callers do not check.
TSectionOuter* SectionOf(QWidget* Content) {
    return qobject_cast<TSectionOuter*>(Content->parentWidget());
}

} // namespace

TEST(SectionsGui, StackingFoldingAndStoredState) {
    SectionFixture f;
    RegisterSectionHost("Devices", &f.host);
    QWidget* a = f.Add("Manual mount control", 1000);
    QWidget* b = f.Add("Beta", 2000);
    f.host.show();
    TSectionOuter* sa = SectionOf(a);
    TSectionOuter* sb = SectionOf(b);
    EXPECT_EQ(sa->Key, "Manual_mount_control");
    EXPECT_EQ(sa->y(), 0);
    // The next section begins one scaled gap plus one pixel below the previous one. The same sum
    // is checked after folding, so it proves that the sections below move up.
    EXPECT_EQ(sb->y(), sa->height() + Scale(2) + 1);
    EXPECT_EQ(sa->width(), 300);
    const int open = sa->height();
    QTest::mouseClick(sa->Header, Qt::LeftButton);
    EXPECT_TRUE(sa->Header->Collapsed());
    EXPECT_LT(sa->height(), open);
    EXPECT_EQ(sb->y(), sa->height() + Scale(2) + 1);
    // Opens the file anew, so the state must have reached the disk. The default is false, so a
    // missing entry would fail too.
    EXPECT_TRUE(
        TQxMemIniFile(f.tmp.file("ZorvCapture.cfg")).ReadBool("Sections", "Manual_mount_control", false));

    // A section added again under the same key starts folded.
    QWidget other;
    // Uses another host, which shows that the folded state is found by key and not by host.
    QWidget* again = AddSection(&other, "Manual mount control", 0);
    EXPECT_TRUE(SectionOf(again)->Header->Collapsed());

    // A click right after a drag does not fold.
    RevealSection(a);
    EXPECT_FALSE(sa->Header->Collapsed());
    QTest::mousePress(sa->Header, Qt::LeftButton, {}, QPoint(20, 5));
    // Moves well past Scale(6), the distance at which a press turns into a drag, and beyond the
    // lower edge of the last section.
    QTest::mouseMove(sa->Header, QPoint(20, 5 + Scale(6) + sb->y() + sb->height()));
    QTest::mouseRelease(sa->Header, Qt::LeftButton, {}, QPoint(20, 5 + Scale(6) + sb->y() + sb->height()));
    EXPECT_FALSE(sa->Header->Collapsed());
    EXPECT_EQ(f.Order(), (std::vector<std::string>{"Beta", "Manual_mount_control"})); // dropped at the end
    // A short drag is a click.
    QTest::mousePress(sb->Header, Qt::LeftButton, {}, QPoint(20, 5));
    // One pixel short of the drag distance, so the release still folds the section.
    QTest::mouseMove(sb->Header, QPoint(20, 5 + Scale(6) - 1));
    QTest::mouseRelease(sb->Header, Qt::LeftButton, {}, QPoint(20, 5 + Scale(6) - 1));
    EXPECT_TRUE(sb->Header->Collapsed());
}

TEST(SectionsGui, SavedOrderMovesAndReset) {
    SectionFixture f;
    {
        TQxIniFile ini(SectionsIniFile);
        ini.WriteString("SectionOrder", "Side", "B,A");
    }
    RegisterSectionHost("Side", &f.host);
    f.Add("A", 1000);
    QWidget* b = f.Add("B", 2000);
    QWidget* c = f.Add("C", 3000);
    // C is not in the stored order and follows its default predecessor B, instead of going to the
    // end.
    EXPECT_EQ(f.Order(), (std::vector<std::string>{"B", "C", "A"}));

    SectionMenuAction(SectionOf(b), 0); // move up on the top section
    EXPECT_EQ(f.Order(), (std::vector<std::string>{"B", "C", "A"}));
    // Action 1 moves a section down one place, 3 sends it to the bottom and 4, used further on,
    // restores the default order. A move that is not possible changes nothing.
    SectionMenuAction(SectionOf(b), 1);
    EXPECT_EQ(f.Order(), (std::vector<std::string>{"C", "B", "A"}));
    SectionMenuAction(SectionOf(c), 3);
    EXPECT_EQ(f.Order(), (std::vector<std::string>{"B", "A", "C"}));
    SectionMenuAction(SectionOf(c), 3); // already at the bottom
    EXPECT_EQ(f.Order(), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(TQxMemIniFile(SectionsIniFile).ReadString("SectionOrder", "Side", ""), "B,A,C");

    // A section that is not present now keeps its place when the order is saved.
    delete SectionOf(b);
    MoveSection(SectionOf(c), 0);
    // The file held B,A,C and only A and C are left. Moving C to the front changes their order,
    // while the absent B stays ahead of them.
    EXPECT_EQ(TQxMemIniFile(SectionsIniFile).ReadString("SectionOrder", "Side", ""), "B,C,A");

    SectionMenuAction(SectionOf(c), 4);
    EXPECT_EQ(f.Order(), (std::vector<std::string>{"A", "C"}));
    // The reset removes the stored entry instead of writing the default order, and the sections
    // return to the positions given when they were added.
    EXPECT_FALSE(TQxMemIniFile(SectionsIniFile).ValueExists("SectionOrder", "Side"));
}

TEST(SectionsGui, CommandSectionsAndExclusiveExpansion) {
    SectionFixture f;
    RegisterSectionHost("Tools", &f.host);
    int runs = 0;
    AddCommandSection(&f.host, "Open the sequencer", 500, [&] { ++runs; });
    QWidget* a = f.Add("A", 1000);
    QWidget* b = f.Add("B", 2000);
    f.host.show();
    // Position 500 sorts before 1000, so the command section comes first.
    TSectionOuter* cmd = SortSections(&f.host, true, false).front();
    QTest::mouseClick(cmd->Header, Qt::LeftButton);
    // A click on a command header runs the callback and does not fold anything; the section is
    // just a header of Scale(26).
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(cmd->Header->Collapsed());
    EXPECT_EQ(cmd->height(), Scale(26));
    ExpandSectionExclusive(b);
    EXPECT_TRUE(SectionOf(a)->Header->Collapsed());
    EXPECT_FALSE(SectionOf(b)->Header->Collapsed());
    int markerY = 0;
    // The index counts the sections other than the dragged one. The command section and B remain,
    // so a drop far below gives 2.
    EXPECT_EQ(DropIndex(&f.host, SectionOf(a), 100000, markerY), 2);
    EXPECT_EQ(DropIndex(&f.host, SectionOf(a), 0, markerY), 0);
}

namespace {

// The manager is declared last and so destroyed first, while the form and the host it works on
// still exist. The host is a child of the form, which deletes it.
struct DockFixture {
    bool app = (App(), true);
    QWidget form;
    QWidget* host;
    std::unique_ptr<TPanelManager> m;
    DockFixture() {
        App();
        form.resize(1400, 900);
        host = new QWidget(&form);
        host->setGeometry(0, 0, 1400, 900);
        m = std::make_unique<TPanelManager>(&form, host);
    }
};

} // namespace

TEST(DockPanelsGui, SideTabsTitlesAndHiddenSites) {
    DockFixture f;
    TToolPanel* cap = f.m->AddPanel("Capture", "Capture", dpRight, true, 300);
    TToolPanel* tools = f.m->AddPanel("Tools", "Tools", dpRight, true, 300);
    TToolPanel* log = f.m->AddPanel("Log", "Log", dpLeft, true, 300);
    f.m->Relayout();
    f.form.show();
    TFlatPages* right = f.m->Sites[dpRight].Pages;
    EXPECT_EQ(right->PageCount(), 2);
    // The strip shows only with two or more pages. With one page it disappears and the panel's own
    // title takes over the caption, so the name is never shown twice.
    EXPECT_TRUE(right->TabStrip->isVisible());
    EXPECT_TRUE(cap->Title->text().isEmpty()); // the tab shows the caption
    f.m->SetPanelVisible(tools, false);
    EXPECT_EQ(right->PageCount(), 1);
    EXPECT_FALSE(right->TabStrip->isVisible());
    EXPECT_EQ(cap->Title->text(), QStringLiteral("Capture"));
    f.m->SetPanelVisible(log, false);
    EXPECT_FALSE(f.m->Sites[dpLeft].Panel->isVisible());
    f.m->SetPanelVisible(tools, true);
    EXPECT_EQ(right->ActivePage(), tools->Container->parentWidget()); // shown panels come to the front
    // Brings Capture to the front first; otherwise the next check would pass even if ShowPanel did
    // nothing.
    right->SetActiveIndex(0);
    f.m->ShowPanel(tools);
    EXPECT_EQ(right->ActivePage(), tools->Container->parentWidget());
    f.m->SetAllHidden(true);
    EXPECT_FALSE(f.m->Sites[dpRight].Panel->isVisible());
    // Hiding everything leaves each panel's own Visible flag alone, so the earlier arrangement can
    // come back. Showing a single panel ends the hidden state.
    EXPECT_TRUE(cap->Visible);
    f.m->ShowPanel(cap);
    EXPECT_FALSE(f.m->AllHidden());

    QMenu menu;
    f.m->FillPanelMenu(&menu);
    // The entries follow the order in which the panels were added, so index 2 is Log, which was
    // hidden above.
    ASSERT_EQ(menu.actions().size(), 3);
    EXPECT_FALSE(menu.actions()[2]->isChecked());
    menu.actions()[2]->trigger();
    EXPECT_TRUE(log->Visible);
}

TEST(DockPanelsGui, BottomTilesAndFloatingWindows) {
    DockFixture f;
    f.m->AddPanel("Histogram", "Histogram", dpBottom, true, 300);
    TToolPanel* b = f.m->AddPanel("Solve", "Solve", dpBottom, true, 300);
    TToolPanel* c = f.m->AddPanel("Sequence", "Sequence", dpBottom, true, 440);
    f.m->Relayout();
    f.form.show();
    QSplitter* tiles = f.m->Sites[dpBottom].Tiles;
    ASSERT_EQ(tiles->count(), 3);
    // Only the second and third panel have a computed width; Histogram, the first tile, is left
    // out of the list. The strip's real width is read after the form is shown, and the wanted
    // widths are scaled as well.
    const std::vector<int> want = ComputeTileWidths(tiles->width(), {Scale(300), Scale(440)});
    EXPECT_EQ(b->TileApplied, want[0]);
    EXPECT_EQ(c->TileApplied, want[1]);
    EXPECT_EQ(tiles->widget(1), b->Container); // tiles in panel order, left to right
    EXPECT_EQ(b->Title->text(), QStringLiteral("Solve"));

    f.m->ToggleFloat(b);
    ASSERT_TRUE(b->FloatForm);
    EXPECT_TRUE(b->FloatForm->isVisible());
    // Floating moves the same container into another window, so the panel's contents are kept and
    // not built again.
    EXPECT_EQ(b->Container->parentWidget(), b->FloatForm.data());
    EXPECT_TRUE(b->FloatButton->toolTip().startsWith(QStringLiteral("Dock")));
    b->FloatForm->move(200, 150);
    b->FloatForm->close(); // closing only hides the panel
    EXPECT_FALSE(b->Visible);
    EXPECT_FALSE(b->FloatForm->isVisible());
    EXPECT_FALSE(b->FloatBounds.isEmpty());
    // Copied before the panel is shown again, so that the reopened window is compared with the
    // place it had when it was closed.
    const QRect last = b->FloatBounds;
    f.m->ShowPanel(b);
    EXPECT_TRUE(b->FloatForm->isVisible());
    EXPECT_EQ(b->FloatForm->geometry().topLeft(), last.topLeft());
    f.m->ToggleFloat(b);
    // Docking again returns the panel to the site it left.
    EXPECT_EQ(b->Place, dpBottom);
    EXPECT_FALSE(b->FloatForm->isVisible());
}

TEST(DockPanelsGui, LayoutIsSavedAndRestored) {
    zorvtest::TempDir tmp;
    const std::string file = tmp.file("ZorvCapture.cfg");
    {
        DockFixture f;
        f.m->AddPanel("Capture", "Capture", dpRight, true, 300);
        TToolPanel* tools = f.m->AddPanel("Tools", "Tools", dpRight, true, 300);
        TToolPanel* log = f.m->AddPanel("Log", "Log", dpLeft, true, 300);
        f.m->Relayout();
        f.form.show();
        f.m->SetPlace(log, dpBottom);
        f.m->RevealPanel(tools);
        TQxIniFile ini(file);
        f.m->SaveLayout(ini);
        // Both entries are written after SaveLayout, which could otherwise replace them. Loading
        // must cope with an unknown panel name and with bounds that have only three numbers.
        ini.WriteString("Layout", "LeftActive", "Gone"); // a panel that no longer exists
        ini.WriteString("Layout", "Capture.Float", "1,2,3");
    }
    DockFixture g;
    // Capture starts on the left here but was saved on the right, so the check after loading can
    // pass only if the place comes from the file.
    TToolPanel* cap = g.m->AddPanel("Capture", "Capture", dpLeft, true, 300);
    TToolPanel* tools = g.m->AddPanel("Tools", "Tools", dpRight, true, 300);
    TToolPanel* log = g.m->AddPanel("Log", "Log", dpLeft, true, 300);
    g.form.show();
    g.m->LoadLayout(TQxMemIniFile(file));
    EXPECT_EQ(cap->Place, dpRight);
    EXPECT_EQ(log->Place, dpBottom);
    // The last dock follows the loaded place, not the one given to AddPanel.
    EXPECT_EQ(log->LastDock, dpBottom);
    EXPECT_TRUE(cap->FloatBounds.isEmpty());
    EXPECT_EQ(g.m->Sites[dpRight].Pages->ActivePage(), tools->Container->parentWidget());
    // Goes back to the places given to AddPanel in this fixture, so Capture and Log share the left
    // site as two pages.
    g.m->ResetLayout();
    EXPECT_EQ(cap->Place, dpLeft);
    EXPECT_EQ(log->Place, dpLeft);
    EXPECT_EQ(g.m->Sites[dpLeft].Pages->PageCount(), 2);
}
