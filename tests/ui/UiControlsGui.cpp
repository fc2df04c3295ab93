// The flat controls, pages, radio group, status mirror, icon lists, the exposure spin edit, the
// automatic layout and the theming walk, on the offscreen platform.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QStatusBar>
#include <QTest>
#include <QVBoxLayout>

#include "TestSupport.h"
#include "UiSupport.h"
#include "uExposureSpin.h"
#include "uFlatCtrls.h"
#include "uTheme.h"
#include "uUIHelpers.h"

using uitest::App;

TEST(FlatButtonGui, ModalResultClosesOnClickEnterAndSpace) {
    App();
    // A fresh dialog is built on each pass, because the one before has already closed with a
    // result. Pass 0 clicks, pass 1 presses Return and pass 2 presses Space; the streamed number
    // tells which of them failed.
    for (int how = 0; how < 3; ++how) {
        QDialog d;
        d.resize(200, 100);
        auto* b = new TFlatButton(&d, "Yes");
        // No slot of the dialog is connected to the button, so the result and the closing can only
        // come from the button acting on its ModalResult.
        b->ModalResult = mrYes;
        int clicks = 0;
        QObject::connect(b, &TFlatButton::clicked, [&] { ++clicks; });
        d.show();
        b->setFocus();
        if (how == 0) QTest::mouseClick(b, Qt::LeftButton);
        if (how == 1) QTest::keyClick(b, Qt::Key_Return);
        if (how == 2) QTest::keyClick(b, Qt::Key_Space);
        EXPECT_EQ(d.result(), mrYes) << how;
        EXPECT_FALSE(d.isVisible()) << how;
        // A key acted on twice would still close the dialog with mrYes; only this count would show
        // it.
        EXPECT_EQ(clicks, 1) << how;
    }
    // A button made without parent and caption still has a default size, given in scaled units.
    TFlatButton size;
    EXPECT_EQ(size.size(), QSize(Scale(75), Scale(28)));
}

TEST(FlatCheckGui, EventsOfCheckAndRadioItems) {
    App();
    QWidget parent;
    auto* c = new TFlatCheck(&parent, "Cooler");
    int changes = 0, clicks = 0;
    QObject::connect(c, &TFlatCheck::changed, [&] { ++changes; });
    QObject::connect(c, &TFlatCheck::clicked, [&] { ++clicks; });
    c->SetChecked(true);
    // Setting the state it already has is no event: both counters stay at 1. The first call shows
    // that SetChecked reports clicked as well as changed, though no user was involved.
    c->SetChecked(true);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(clicks, 1);

    QWidget group;
    TFlatCheck* items[3];
    int fired[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        items[i] = new TFlatCheck(&group, "item");
        // No group object joins the three items. They exclude each other as radio items under one
        // parent, so a click on the third clears the first.
        items[i]->RadioItem = true;
        items[i]->setGeometry(0, i * 22, 120, 20);
        QObject::connect(items[i], &TFlatCheck::clicked, [&fired, i] { ++fired[i]; });
    }
    // The quiet setter checks the item without raising clicked. fired[0] is still 0 at the end,
    // although this item was first checked and then cleared by its sibling.
    items[0]->SetCheckedQuiet(true);
    group.show();
    QTest::mouseClick(items[2], Qt::LeftButton);
    EXPECT_FALSE(items[0]->Checked());
    EXPECT_FALSE(items[1]->Checked());
    EXPECT_TRUE(items[2]->Checked());
    EXPECT_EQ(fired[0], 0);
    EXPECT_EQ(fired[2], 1);
    QTest::mouseClick(items[2], Qt::LeftButton); // a checked radio item stays checked, silently
    EXPECT_EQ(fired[2], 1);
}

TEST(FlatTrackGui, LimitsKeysAndWheel) {
    App();
    TFlatTrack t;
    t.resize(150, 26);
    // The position starts at 0. With a range up to 50, Right adds 1, Page Up adds 10 (1 + 10 = 11)
    // and End jumps to the maximum.
    t.SetMax(50);
    t.show();
    t.setFocus();
    QTest::keyClick(&t, Qt::Key_Right);
    EXPECT_EQ(t.Position(), 1);
    QTest::keyClick(&t, Qt::Key_PageUp);
    EXPECT_EQ(t.Position(), 11);
    QTest::keyClick(&t, Qt::Key_End);
    EXPECT_EQ(t.Position(), 50);
    // The arrow step depends on the range: with a maximum of 1000 one key press moves by 10
    // instead of 1.
    t.SetMax(1000);
    t.SetPosition(0);
    QTest::keyClick(&t, Qt::Key_Up);
    EXPECT_EQ(t.Position(), 10);
    // An angle delta of 120 is one notch of a common mouse wheel. It moves the track from 10 to
    // 30, which is two arrow steps at this range.
    QWheelEvent wheel(QPointF(10, 10), t.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&t, &wheel);
    EXPECT_EQ(t.Position(), 30);

    TFlatTrack m;
    m.SetPosition(3);
    // The counter is connected after SetPosition(3), so it counts only what SetMax causes.
    int changes = 0;
    QObject::connect(&m, &TFlatTrack::changed, [&] { ++changes; });
    // A maximum below the minimum pulls the minimum down with it, which leaves the range -5 to -5.
    // The position follows from 3 to -5 and is reported once, not once for each limit that moved.
    m.SetMax(-5);
    EXPECT_EQ(m.Min(), -5);
    EXPECT_EQ(m.Max(), -5);
    EXPECT_EQ(m.Position(), -5);
    EXPECT_EQ(changes, 1);
    // With Min equal to Max there is no span to divide by. Any point must still map to the one
    // legal value, and the thumb rests at the left end.
    EXPECT_EQ(m.PositionAt(120), -5);
    EXPECT_EQ(m.ThumbRect().left(), 0);
}

TEST(FlatSpeedGui, FitToCaptionAndDisabledGlyph) {
    App();
    QWidget host;
    host.resize(200, 60);
    auto* s = new TFlatSpeed(&host);
    s->SetCaption("Capture");
    s->resize(400, 32);
    // FitToCaption only ever widens here. At 400 pixels the caption already fits, so it returns
    // false and leaves the width alone; at 10 pixels it grows the button and returns true.
    EXPECT_FALSE(s->FitToCaption(4));
    EXPECT_EQ(s->width(), 400);
    s->resize(10, 32);
    EXPECT_TRUE(s->FitToCaption(4));
    EXPECT_GT(s->width(), 10);

    // A disabled button draws its glyph from the disabled list, never in the list's own green.
    TIconList* icons = TIconList::CreateSized(&host, 24, RGBColor(0, 255, 0));
    auto* g = new TFlatSpeed(&host);
    g->setGeometry(0, 0, 32, 32);
    // Without a caption, text pixels cannot add to the colour counts below.
    g->ShowCaption = false;
    g->Images = icons;
    // GlyphIndex returns the position of the glyph in the list, and that position is what the
    // button stores, not the character code.
    g->ImageIndex = icons->GlyphIndex(0xE711);
    g->setEnabled(false);
    host.show();
    // RGB32 has no alpha channel, so the colour functions below read the values as they appear on
    // screen.
    const QImage img = g->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int green = 0, grey = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            // A pixel counts as green when its green exceeds its red by more than 40. The list's
            // own 0, 255, 0 would count, while a grey of 109, 109 has a difference of 0 and goes
            // to the other counter.
            if (qGreen(p) > qRed(p) + 40) ++green;
            if (std::abs(qRed(p) - 109) < 12 && std::abs(qGreen(p) - 109) < 12) ++grey;
        }
    EXPECT_EQ(green, 0);
    // This second count is needed because a button that painted no glyph at all would also have no
    // green pixel.
    EXPECT_GT(grey, 0);
}

TEST(IconListGui, GlyphsAreCachedRecolouredAndFromTheIconFont) {
    App();
    QObject owner;
    TIconList* l = TIconList::CreateSized(&owner, 16, RGBColor(200, 10, 10));
    // The first request for a code adds the glyph and later ones find it again. Two different
    // codes therefore give a Count of 2 after three calls.
    const int a = l->GlyphIndex(0xE70D);
    EXPECT_EQ(l->GlyphIndex(0xE70D), a);
    const int b = l->GlyphIndex(0xE711);
    EXPECT_EQ(l->Count(), 2);
    // An index just before the start or just past the end gives 0 instead of reading outside the
    // list.
    EXPECT_EQ(l->CodeAt(-1), 0);
    EXPECT_EQ(l->CodeAt(l->Count()), 0);
    // A new list is found in the global registry without the caller having entered it there.
    EXPECT_NE(std::find(AllIconLists().begin(), AllIconLists().end(), l), AllIconLists().end());
    // Recolouring must keep the index of each glyph, since buttons hold only the index. A changed
    // order would put wrong icons on them.
    l->SetGlyphColor(RGBColor(0, 0, 250));
    EXPECT_EQ(l->CodeAt(a), 0xE70D);
    EXPECT_EQ(l->CodeAt(b), 0xE711);
    // Every pixel carries the glyph colour; the shape is in the alpha channel.
    const QImage& img = l->Image(b);
    int opaque = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            EXPECT_EQ(qBlue(p), 250);
            if (qAlpha(p) > 128) ++opaque;
        }
    // The two bounds rule out an empty picture and a fully filled 16 by 16 square, neither of
    // which would be a glyph.
    EXPECT_GT(opaque, 0);
    EXPECT_LT(opaque, 16 * 16);
    // Debian's fonts-font-awesome provides the icon font.
    ZORV_REQUIRE_PROGRAM("/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf");
    // The code points expected below hold for this font only, so the test stops here if another
    // one was chosen. The codes used by callers are translated: 0xE70D becomes 0xF078 in
    // FontAwesome.
    ASSERT_EQ(IconFontName(), "FontAwesome");
    EXPECT_EQ(IconGlyph(0xE70D), QString(QChar(0xF078)));
    EXPECT_EQ(IconGlyph(0xE001), QString(QChar(0xF128)));
}

TEST(FlatPagesGui, ActivationHidingAndWrapping) {
    App();
    TFlatPages p;
    p.resize(300, 200);
    p.show();
    int changes = 0;
    QObject::connect(&p, &TFlatPages::changed, [&] { ++changes; });
    // The first page added becomes active by itself. The two that follow do not take over, so the
    // active index is still 0 after them.
    QWidget* a = p.AddPage("Capture");
    EXPECT_EQ(p.ActivePage(), a);
    EXPECT_TRUE(p.TabStrip->isVisible());
    QWidget* b = p.AddPage("Tools");
    QWidget* c = p.AddPage("Log");
    EXPECT_EQ(p.ActiveIndex(), 0);
    // The tab is hidden before it is asked for, so that SetActiveIndex(1) has to be ignored and
    // page 0 stays active.
    p.SetTabVisible(1, false);
    p.SetActiveIndex(1);
    EXPECT_EQ(p.ActiveIndex(), 0); // a hidden tab cannot be activated
    // Hiding the tab of the active page forces a move to another one. Tools is hidden too, so the
    // choice passes over it and lands on Capture.
    p.SetActivePage(c);
    p.SetTabVisible(2, false);
    EXPECT_EQ(p.ActivePage(), a);
    EXPECT_TRUE(a->isVisible());
    EXPECT_FALSE(b->isVisible());
    p.SetTabVisible(0, false);
    EXPECT_EQ(p.ActivePage(), a); // no visible tab left: the page stays shown
    // Indexes count hidden pages as well: Tools keeps index 1. A widget that is no page gives -1,
    // and an index beyond the last page reads as not visible.
    EXPECT_EQ(p.IndexOfPage(b), 1);
    EXPECT_EQ(p.IndexOfPage(&p), -1);
    EXPECT_FALSE(p.TabVisible(7));

    TFlatPages narrow;
    narrow.resize(30, 200);
    narrow.AddPage("First");
    const int one = narrow.TabStrip->height();
    // A strip 30 pixels wide has no room for two tabs side by side. The second one wraps to a new
    // row, and the strip grows by just one row height.
    narrow.AddPage("Second");
    EXPECT_EQ(narrow.TabStrip->height(), one + Scale(26));
    // Two changes are certain: the move to Log and the fallback to Capture. The lower bound leaves
    // open whether adding the first page counts as a change too.
    EXPECT_GE(changes, 2);
}

// Screen readers and AT-SPI clients reach the self-painted controls by role and name, and press them.
TEST(FlatAccessGui, ControlsAndTabsHaveRoleNameAndPress) {
    App();
    QWidget w;
    auto* find = new TFlatButton(&w, "Find");
    auto* check = new TFlatCheck(&w, "Mirror");
    auto* speed = new TFlatSpeed(&w);
    speed->SetCaption("Loop");
    auto* pages = new TFlatPages(&w);
    pages->setGeometry(0, 40, 300, 150);
    pages->AddPage("Camera");
    pages->AddPage("Astrometry");
    w.resize(320, 200);
    w.show();
    int finds = 0, loops = 0;
    QObject::connect(find, &TFlatButton::clicked, [&] { ++finds; });
    QObject::connect(speed, &TFlatSpeed::clicked, [&] { ++loops; });

    // An ASSERT inside the lambda leaves only the lambda, not the test. That is enough to keep
    // doAction from being called on a null interface or with a name the control does not list.
    auto press = [](QAccessibleInterface* I, const QString& Action) {
        ASSERT_NE(I, nullptr);
        auto* A = I->actionInterface();
        ASSERT_NE(A, nullptr);
        ASSERT_TRUE(A->actionNames().contains(Action)) << I->text(QAccessible::Name).toStdString();
        A->doAction(Action);
    };
    struct Case {
        QWidget* W;
        QAccessible::Role Role;
        const char* Name;
    };
    for (const Case& c : {Case{find, QAccessible::Button, "Find"}, Case{check, QAccessible::CheckBox, "Mirror"},
                          Case{speed, QAccessible::Button, "Loop"}}) {
        // The controls paint themselves, so role and name are not there by default as they are for
        // a stock Qt button. The speed button has to report itself as a plain Button.
        QAccessibleInterface* I = QAccessible::queryAccessibleInterface(c.W);
        ASSERT_NE(I, nullptr);
        EXPECT_EQ(I->role(), c.Role) << c.Name;
        EXPECT_EQ(I->text(QAccessible::Name), c.Name);
    }
    press(QAccessible::queryAccessibleInterface(find), QAccessibleActionInterface::pressAction());
    press(QAccessible::queryAccessibleInterface(speed), QAccessibleActionInterface::pressAction());
    // A check box offers toggle where the buttons offer press. The new state must then show both
    // in the control and in the state that the interface reports.
    press(QAccessible::queryAccessibleInterface(check), QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(finds, 1);
    EXPECT_EQ(loops, 1);
    EXPECT_TRUE(check->Checked());
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(check)->state().checked);
    // The disabled button must still list its press action, or the helper's own check would fail.
    // Only carrying it out has no effect.
    find->setEnabled(false);
    press(QAccessible::queryAccessibleInterface(find), QAccessibleActionInterface::pressAction());
    EXPECT_EQ(finds, 1); // a disabled button cannot be pressed this way either

    QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(pages->TabStrip);
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->role(), QAccessible::PageTabList);
    ASSERT_EQ(strip->childCount(), 2);
    // A tab is reached as a child of the strip. parent() and indexOfChild() have to agree with
    // child(1), because clients walk the tree in both directions.
    QAccessibleInterface* tab = strip->child(1);
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->role(), QAccessible::PageTab);
    EXPECT_EQ(tab->text(QAccessible::Name), "Astrometry");
    EXPECT_EQ(tab->parent(), strip);
    EXPECT_EQ(strip->indexOfChild(tab), 1);
    EXPECT_FALSE(tab->state().selected);
    // Both rect() and childAt() work in screen coordinates, so the centre of the tab's rectangle
    // must lead back to the same tab.
    const QRect r = tab->rect();
    ASSERT_FALSE(r.isEmpty());
    EXPECT_EQ(strip->childAt(r.center().x(), r.center().y()), tab);
    // The pointer taken before the press is read again after it, so the interface has to survive
    // the change of page and report its state afresh.
    press(tab, QAccessibleActionInterface::pressAction());
    EXPECT_EQ(pages->ActiveIndex(), 1);
    EXPECT_TRUE(tab->state().selected);
    EXPECT_EQ(strip->child(1), tab); // the same interface each time
}

TEST(FlatRadioGroupGui, ItemIndexAndUserClicks) {
    App();
    TFlatRadioGroup g(nullptr, "Filter");
    g.resize(200, 120);
    g.SetItems({"L", "R", "G"});
    int clicks = 0;
    QObject::connect(&g, &TFlatRadioGroup::clicked, [&] { ++clicks; });
    // With three items, 5 is out of range. It selects nothing and reads back as -1; it is not cut
    // down to the last item.
    g.SetItemIndex(5);
    EXPECT_EQ(g.ItemIndex(), -1);
    for (TFlatCheck* c : g.ItemControls())
        EXPECT_FALSE(c->Checked());
    // Selecting from code is silent in the group, unlike SetChecked on a single check. Only the
    // mouse click further down raises clicked.
    g.SetItemIndex(1);
    EXPECT_TRUE(g.ItemControls()[1]->Checked());
    EXPECT_EQ(clicks, 0);
    g.show();
    QTest::mouseClick(g.ItemControls()[2], Qt::LeftButton);
    EXPECT_EQ(g.ItemIndex(), 2);
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(g.ItemControls()[1]->Checked());
    // A column count below 1 is raised to 1, so laying out the items never divides by zero
    // columns.
    g.SetColumns(0);
    EXPECT_EQ(g.Columns(), 1);
    // Two columns fill row by row: L and R share the first row and G starts the second, so G has
    // the same x as L and a larger y.
    g.SetColumns(2);
    EXPECT_EQ(g.ItemControls()[2]->x(), g.ItemControls()[0]->x());
    EXPECT_GT(g.ItemControls()[2]->y(), g.ItemControls()[0]->y());
}

TEST(StatusMirrorGui, RepaintsOnlyOnChangedTexts) {
    App();
    QWidget w;
    w.resize(400, 300);
    auto* bar = new QStatusBar(&w);
    bar->setGeometry(0, 270, 400, 30);
    auto* a = new QLabel("Idle", bar);
    a->setGeometry(0, 0, 150, 30);
    auto* b = new QLabel("-5.0 °C", bar);
    b->setGeometry(150, 0, 250, 30);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    uitest::NightScope night(true);
    ApplyStatusBarTheme(bar);
    ASSERT_NE(StatusMirror, nullptr);
    EXPECT_TRUE(StatusMirror->isVisible());
    // ApplyStatusBarTheme has painted the mirror already, so the count is taken as a base and not
    // assumed to be 0.
    const int painted = StatusMirror->PaintCount;
    // With the label texts unchanged the refresh paints nothing, so it can be called often at
    // little cost.
    RefreshStatusMirror();
    EXPECT_EQ(StatusMirror->PaintCount, painted);
    a->setText("Exposing");
    RefreshStatusMirror();
    EXPECT_EQ(StatusMirror->PaintCount, painted + 1);
    // This comes after the comparisons of PaintCount, because grab() makes the widget paint itself
    // once more.
    EXPECT_EQ(uitest::NonRedPixels(StatusMirror->grab().toImage()), 0);
    // By day the mirror is hidden and the real bar shows again. ApplyStatusBarTheme must be called
    // after the mode is changed, since it acts on the mode in force.
    SetNightMode(false);
    ApplyStatusBarTheme(bar);
    EXPECT_FALSE(StatusMirror->isVisible());
    EXPECT_TRUE(bar->isVisible());
    delete StatusMirror;
}

TEST(ExposureSpinGui, StepsPresetsAndWheel) {
    App();
    TExposureSpinEdit e;
    e.setDecimals(3);
    e.setRange(0.001, 3600);
    e.SecondsMode = true;
    e.setValue(1.5);
    // In seconds mode a step goes to the next whole second rather than adding one: 1.5 goes up to
    // 2, not 2.5, and down to 1, not 0.5.
    e.StepValue(true);
    EXPECT_DOUBLE_EQ(e.value(), 2);
    e.setValue(1.5);
    e.StepValue(false);
    EXPECT_DOUBLE_EQ(e.value(), 1);
    e.PresetMenu->actions()[1]->trigger(); // 10 ms
    EXPECT_DOUBLE_EQ(e.value(), 0.01);
    // A preset below the minimum is raised to it: 10 ms would be 0.01, but the field ends at 0.05.
    e.setMinimum(0.05);
    e.PresetMenu->actions()[1]->trigger();
    EXPECT_DOUBLE_EQ(e.value(), 0.05);
    // The presets above are triggered by their position in the menu, so its size and order are
    // pinned here. Qt would count separators among the actions too.
    EXPECT_EQ(e.PresetMenu->actions().size(), 16);
    EXPECT_EQ(e.PresetMenu->actions()[11]->text(), QStringLiteral("1 min"));

    // Without SecondsMode the value itself is in milliseconds, which is why the range is given as
    // 1 to 600000 with no decimals.
    TExposureSpinEdit ms;
    ms.setRange(1, 600000);
    ms.setDecimals(0);
    ms.SetValueMs(10);
    ms.StepValue(false);
    EXPECT_DOUBLE_EQ(ms.ValueMs(), 1); // 0 raised to the minimum
    // One step from 990 adds 10 and gives 1000. stepBy has to lead to the same steps as StepValue,
    // or keys and buttons would differ.
    ms.SetValueMs(990);
    ms.stepBy(1); // the arrows and keys
    EXPECT_DOUBLE_EQ(ms.ValueMs(), 1000);
    // StepValue changes the value from code, where Qt's own read-only handling does not reach, so
    // it has to respect the flag itself.
    ms.setReadOnly(true);
    ms.StepValue(true);
    EXPECT_DOUBLE_EQ(ms.ValueMs(), 1000);
    // Read-only is lifted first, so that the missing focus is the only reason left for the wheel
    // to have no effect.
    ms.setReadOnly(false);
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&ms, &wheel); // without the focus the wheel does nothing
    EXPECT_DOUBLE_EQ(ms.ValueMs(), 1000);
    EXPECT_TRUE(ms.toolTip().contains(QStringLiteral("Right button")));
}

TEST(AutoFitLayoutGui, LongCaptionsPushTheirRowAndChecksGrow) {
    App();
    QWidget form;
    form.resize(400, 300);
    auto* label = new QLabel("Belichtungszeit der Kamera", &form); // grew by translation
    label->setGeometry(10, 10, 60, 20);
    auto* edit = new QLineEdit(&form);
    edit->setGeometry(80, 10, 100, 22);
    auto* below = new QLineEdit(&form); // same column, overlapping the label vertically
    below->setGeometry(80, 25, 100, 22);
    auto* wide = new QLineEdit(&form); // second row: reaches the right edge
    auto* label2 = new QLabel("Verstärkung des Sensors, lang", &form);
    label2->setGeometry(10, 60, 60, 20);
    wide->setGeometry(80, 60, 310, 22);
    auto* anchored = new QLabel("Rechts verankert und sehr lang", &form);
    // The layout learns of the right anchor through this dynamic property, so the spelling must
    // match on both sides; a wrong name would go unnoticed by the compiler.
    anchored->setProperty("zorvAnchorRight", true);
    anchored->setGeometry(10, 120, 40, 20);
    auto* check = new TFlatCheck(&form, "Kühlung einschalten und halten");
    check->setGeometry(10, 200, 50, 20);
    auto* multi = new QLabel("Zeile eins\nZeile zwei", &form);
    multi->setGeometry(10, 240, 100, 40);
    form.show();
    // The needed widths are measured with the font in use, so the expectations hold on any
    // machine.
    const int need = TextWidthOf(label, "Belichtungszeit der Kamera");
    const int need2 = TextWidthOf(label2, "Verstärkung des Sensors, lang");
    AutoFitLayout(&form);
    // Each label needs its left edge 10, its text and a gap before the old field column at 80; the
    // larger need moves the whole column. With texts of 150 and 170 pixels and a gap of 6, the
    // rows ask for 86 and 106, so the fields start at 186 and the wide one keeps its right edge
    // with 204 pixels.
    const int shift = std::max(10 + need + Scale(6) - 80, 10 + need2 + Scale(6) - 80);
    EXPECT_EQ(edit->x(), 80 + shift);
    EXPECT_EQ(below->x(), 80 + shift);
    EXPECT_EQ(edit->width(), 100);
    EXPECT_EQ(wide->x(), 80 + shift); // moved, but narrower so that its right edge stays
    EXPECT_EQ(wide->x() + wide->width(), 390);
    EXPECT_EQ(anchored->geometry(), QRect(10, 120, 40, 20)); // neither moved nor widened
    // The check grows to its box plus caption, but no further than the form's right margin. The
    // smaller of the two is taken, so a wide font does not break the test.
    EXPECT_GE(check->width(),
              std::min(Scale(22) + TextWidthOf(check, check->Caption()), 400 - 10 - Scale(4)));
    EXPECT_EQ(multi->geometry(), QRect(10, 240, 100, 40)); // fits inside: left alone
    EXPECT_EQ(multi->text(), QStringLiteral("Zeile eins\nZeile zwei"));
}

TEST(AutoFitLayoutGui, WrappedLabelsGrowAndLongMultiLineLabelsReflow) {
    App();
    QWidget form;
    form.resize(300, 400);
    auto* wrap = new QLabel("one two three four five six seven eight nine ten eleven twelve", &form);
    wrap->setWordWrap(true);
    // Only 18 pixels high, the label has room for about one line, while the text needs several at
    // 80 pixels. The field at y 100 limits how far it may grow.
    wrap->setGeometry(10, 10, 80, 18);
    auto* under = new QLineEdit(&form);
    under->setGeometry(10, 100, 80, 22);
    auto* multi = new QLabel("A first line that is really quite long\nand a second one, also long", &form);
    // The label starts at 10 and is 400 wide in a form of 300, so it sticks out on the right. It
    // is cut to the form's inner width, its fixed line break is dropped and word wrap takes over.
    multi->setGeometry(10, 200, 400, 40);
    auto* next = new QLineEdit(&form);
    next->setGeometry(10, 245, 100, 22);
    form.show();
    AutoFitLayout(&form);
    EXPECT_GT(wrap->height(), 18);
    EXPECT_LE(wrap->y() + wrap->height(), 100 - Scale(2)); // never runs into the control below
    EXPECT_TRUE(multi->wordWrap());
    EXPECT_EQ(multi->width(), 300 - 10 - Scale(4));
    EXPECT_FALSE(multi->text().contains('\n'));
    // The reflowed text can be taller than before, so the field below it has to move down to keep
    // the gap.
    EXPECT_GE(next->y(), multi->y() + multi->height() + Scale(4));
}

namespace {

// A small window built from the kit's own controls, designed in day colours.
QWidget* BuildKitWindow() {
    // The window has no parent, so the caller owns it; both calls here put it into a unique_ptr.
    auto* w = new QDialog;
    w->setObjectName(QStringLiteral("frmKit"));
    w->resize(460, 330);
    auto* b = new TFlatButton(w, "Connect…");
    b->setGeometry(10, 10, 100, 28);
    auto* d = new TFlatButton(w, "Disabled");
    d->setGeometry(120, 10, 100, 28);
    // A disabled button is included so that the pixel check by night covers the disabled colours
    // too.
    d->setEnabled(false);
    auto* c = new TFlatCheck(w, "Cooler on");
    c->setGeometry(10, 50, 140, 20);
    c->SetChecked(true);
    auto* r = new TFlatCheck(w, "Radio");
    r->RadioItem = true;
    r->SetCheckedQuiet(true);
    r->setGeometry(160, 50, 100, 20);
    auto* l = new QLabel("Exposure", w);
    l->setGeometry(10, 80, 80, 20);
    auto* e = new QLineEdit("1.5", w);
    e->setGeometry(100, 80, 120, 24);
    auto* cb = new QComboBox(w);
    cb->addItems({"Mono", "Colour"});
    cb->setGeometry(230, 80, 120, 24);
    auto* t = new TFlatTrack(w);
    t->setGeometry(10, 112, 200, 26);
    t->SetMax(100);
    t->SetPosition(40);
    auto* g = new TFlatRadioGroup(w, "Filter");
    g->setGeometry(10, 145, 200, 80);
    g->SetItems({"L", "R", "G", "B"});
    g->SetColumns(2);
    g->SetItemIndex(1);
    auto* box = new TFlatGroupBox(w, "Cooling");
    box->setGeometry(220, 145, 230, 80);
    auto* pages = new TFlatPages(w);
    pages->setGeometry(10, 230, 300, 90);
    pages->AddPage("Capture");
    pages->AddPage("Tools");
    auto* s = new TFlatSpeed(w);
    s->setGeometry(320, 230, 80, 32);
    s->SetCaption("Live");
    s->SetDown(true);
    auto* pb = new QProgressBar(w);
    pb->setGeometry(320, 270, 130, 20);
    pb->setValue(60);
    auto* host = new QWidget(w);
    // The section column starts at 460, just outside the first window width. The resize at the end
    // makes it visible: 460 + 220 leaves a margin of 10 within 690.
    host->setGeometry(460, 10, 220, 310);
    QWidget* open = AddSection(host, "Imaging", 1000);
    auto* ob = new TFlatButton(open, "Start");
    ob->setGeometry(8, 4, 100, 28);
    QWidget* folded = AddSection(host, "Cooling", 2000);
    new QLabel("hidden", folded);
    // AddSection returns the inner body. The header belongs to its direct parent, so the cast
    // depends on that nesting.
    qobject_cast<TSectionOuter*>(folded->parentWidget())->Header->SetCollapsed(true);
    AddCommandSection(host, "Sequencer", 3000, [] {});
    w->resize(690, 330);
    return w;
}

void SaveShot(QWidget* W, const char* Name) {
    // The pictures go to the build tree, and the folder is made first because QPixmap::save does
    // not create one. They are for looking at; no expectation depends on them.
    const QString dir = QStringLiteral(ZORV_BINARY_DIR "/tests/ui/screenshots");
    QDir().mkpath(dir);
    W->grab().save(dir + "/" + Name);
}

} // namespace

TEST(ThemeGui, NightWindowHasNoPixelWithMoreGreenOrBlueThanRed) {
    App();
    std::unique_ptr<QWidget> day(BuildKitWindow());
    day->show();
    SaveShot(day.get(), "kit-day.png");
    // The day window must have such pixels, which proves that the counter reacts. Otherwise the 0
    // expected by night would say little.
    EXPECT_GT(uitest::NonRedPixels(day->grab().toImage()), 0); // the day look is not red

    uitest::NightScope night(true);
    // The window is built anew in night mode with its day design, so theming on show has to
    // convert each control in it.
    std::unique_ptr<QWidget> w(BuildKitWindow());
    AttachDialogHelper(w.get());
    w->show(); // the dialog helper themes it when it is shown
    auto* edit = w->findChild<QLineEdit*>();
    // The colours are written out as numbers rather than read from NightColors, so a change to the
    // palette is noticed here.
    EXPECT_EQ(edit->palette().color(QPalette::Base), QColor(16, 6, 6));
    EXPECT_EQ(w->findChild<QLabel*>()->palette().color(QPalette::WindowText), QColor(235, 120, 40));
    const QImage img = w->grab().toImage();
    SaveShot(w.get(), "kit-night.png");
    EXPECT_EQ(uitest::NonRedPixels(img), 0);
}

TEST(ThemeGui, DayThemingKeepsDesignedColoursAndNightMapsExplicitOnes) {
    App();
    QWidget form;
    auto* l = new QLabel("dim", &form);
    QPalette p = l->palette();
    // The label gets an explicit colour, as a form designer would set it. Theming has to keep its
    // meaning as dimmed text and not reset it to the normal text colour.
    p.setColor(QPalette::WindowText, ToQColor(DayColors.DimText));
    l->setPalette(p);
    ApplyThemeToForm(&form);
    EXPECT_EQ(l->palette().color(QPalette::WindowText), ToQColor(DayColors.DimText));
    // SetNightMode returns the colours that were in force. ApplyThemeToControl needs them to
    // recognise an old colour and replace it with the one of the same role, so the mode is
    // switched first and the old set passed on.
    const TThemeColors previous = SetNightMode(true);
    ApplyThemeToControl(&form, previous);
    EXPECT_EQ(l->palette().color(QPalette::WindowText), ToQColor(NightColors.DimText));
    const TThemeColors night = SetNightMode(false);
    ApplyThemeToControl(&form, night);
    EXPECT_EQ(l->palette().color(QPalette::WindowText), ToQColor(DayColors.DimText));
    // Day mode is back, so the palette of the whole application is renewed before other tests run.
    ApplyApplicationPalette();
}

TEST(ThemeGui, SwitchingAtRunTimeRecoloursWindowsIconsMenusAndStatusBar) {
    App();
    QWidget main;
    main.setObjectName(QStringLiteral("frmMain"));
    main.resize(500, 300);
    auto* bar = new QStatusBar(&main);
    bar->setGeometry(0, 270, 500, 30);
    new QLabel("Ready", bar);
    auto* menu = new QMenu(&main);
    menu->addAction(QStringLiteral("Night mode"));
    TIconList* icons = TIconList::CreateSized(&main, 16, DayColors.IconColor);
    icons->GlyphIndex(0xE708);
    // It is a top-level window of its own, but the switch has to reach it through its owner.
    auto* owned = new QDialog(&main); // a window owned by the main window
    auto* edit = new QLineEdit(owned);
    main.show();
    owned->show();
    // This one call has to recolour the icon list, the owned dialog, the main window and the
    // status bar, all of which are already shown or filled in day colours.
    SwitchNightMode(&main, true, bar);
    EXPECT_TRUE(NightMode);
    EXPECT_EQ(icons->GlyphColor(), NightColors.IconColor);
    EXPECT_EQ(edit->palette().color(QPalette::Base), ToQColor(NightColors.InputBack));
    EXPECT_EQ(main.palette().color(QPalette::Window), ToQColor(NightColors.WindowBack));
    ASSERT_NE(StatusMirror, nullptr);
    EXPECT_TRUE(StatusMirror->isVisible());
    // The menu is themed by a call of its own before its palette is checked.
    ApplyMenuTheme(menu);
    EXPECT_EQ(menu->palette().color(QPalette::Window), ToQColor(NightColors.ButtonFace));
    EXPECT_EQ(uitest::NonRedPixels(main.grab().toImage()), 0);
    // The way back is tested too, since each colour must be mapped from its night value to the day
    // value it came from.
    SwitchNightMode(&main, false, bar);
    EXPECT_FALSE(NightMode);
    EXPECT_EQ(icons->GlyphColor(), DayColors.IconColor);
    EXPECT_FALSE(StatusMirror->isVisible());
    EXPECT_EQ(main.palette().color(QPalette::Window), ToQColor(DayColors.WindowBack));
    delete StatusMirror;
}
