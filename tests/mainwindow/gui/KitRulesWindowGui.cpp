// Rules of the kit as the composed window shows them: the mouse wheel over the spin boxes and
// combo boxes of a scrolled panel, Enter in the object fields of the astrometry and mount
// panels, and the glyphs of the mount panel's tracking buttons. Keys go to the widget that has
// the focus; wheels go, as from the window system, to the widget under the pointer.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "uAstrometryBinding.h"
#include "uDevicePanels.h"
#include "uExposureSpin.h"
#include "uFlatCtrls.h"
#include "uSolvePanelView.h"
#include "uTheme.h"

namespace {

// A window of its own settings folder, shown and active.
class KitRulesWindowGui : public ::testing::Test {
protected:
    void SetUp() override {
        uitest::App();
        setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("ZORV_CONFIG_DIR"); }
    void Show(TfrmMain& W, int Height = 900) {
        W.resize(1400, Height);
        W.show();
        W.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&W));
    }
    zorvtest::TempDir cfg;
};

// Brings W on screen: the tab pages around it show its page, the scroll boxes scroll to it.
void Reveal(QWidget* W) {
    for (QWidget* p = W->parentWidget(); p != nullptr; p = p->parentWidget())
        if (auto* pages = qobject_cast<TFlatPages*>(p))
            for (int i = 0; i < pages->PageCount(); ++i)
                if (pages->Page(i) == W || pages->Page(i)->isAncestorOf(W)) pages->SetActiveIndex(i);
    QApplication::processEvents();
    for (QWidget* p = W->parentWidget(); p != nullptr; p = p->parentWidget())
        if (auto* box = qobject_cast<QScrollArea*>(p)) box->ensureWidgetVisible(W);
    QApplication::processEvents();
}

// One notch of the wheel at the centre of Over, delivered as the window system delivers it: to
// the deepest widget there, spontaneous, so that focus and propagation rules apply.
void TurnWheel(QWidget* Over, int Notches) {
    const QPoint local = Over->rect().center();
    QWidget* receiver = Over->childAt(local);
    if (receiver == nullptr) receiver = Over;
    const QPointF global = Over->mapToGlobal(QPointF(local));
    QWheelEvent e(receiver->mapFromGlobal(global), global, QPoint(), QPoint(0, 120 * Notches), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&e);
    QApplication::instance()->notify(receiver, &e);
    QApplication::processEvents();
}

QScrollBar* PanelBar(QWidget* W) {
    for (QWidget* p = W->parentWidget(); p != nullptr; p = p->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(p)) return area->verticalScrollBar();
    return nullptr;
}

std::string KindOf(QWidget* W) {
    if (qobject_cast<TExposureSpinEdit*>(W)) return "exposure";
    if (qobject_cast<QDoubleSpinBox*>(W)) return "decimal";
    if (qobject_cast<QSpinBox*>(W)) return "integer";
    if (auto* c = qobject_cast<QComboBox*>(W)) return c->isEditable() ? "editable list" : "drop-down list";
    return "";
}

// The value a wheel would change, and whether one notch up (+1) or down (-1) can change it.
double ValueOf(QWidget* W) {
    if (auto* s = qobject_cast<QDoubleSpinBox*>(W)) return s->value();
    if (auto* s = qobject_cast<QSpinBox*>(W)) return s->value();
    return qobject_cast<QComboBox*>(W)->currentIndex();
}
int NotchThatSteps(QWidget* W) {
    if (auto* s = qobject_cast<QDoubleSpinBox*>(W)) return s->value() < s->maximum() ? 1 : -1;
    if (auto* s = qobject_cast<QSpinBox*>(W)) return s->value() < s->maximum() ? 1 : -1;
    auto* c = qobject_cast<QComboBox*>(W);
    return c->currentIndex() < c->count() - 1 ? -1 : 1; // the wheel down picks the next entry
}
bool CanStep(QWidget* W) {
    if (!W->isVisible() || !W->isEnabled()) return false;
    if (auto* s = qobject_cast<QAbstractSpinBox*>(W)) return !s->isReadOnly();
    return qobject_cast<QComboBox*>(W)->count() >= 2;
}

// The picker of the astrometry panel and the first one of the mount panel.
std::vector<TObjectPicker*> ObjectFields(TfrmMain& W) {
    std::vector<TObjectPicker*> r;
    if (W.AstrometryBinding() && W.AstrometryBinding()->Solve()) r.push_back(W.AstrometryBinding()->Solve()->Picker);
    for (TMountPanel* m : W.findChildren<TMountPanel*>())
        if (m->Pickers[0]) r.push_back(m->Pickers[0]);
    return r;
}

} // namespace

TEST_F(KitRulesWindowGui, WheelOverAnUnfocusedFieldScrollsItsPanelAndStepsItWithTheFocus) {
    TfrmMain w({"-connect", "sim"});
    ASSERT_NO_FATAL_FAILURE(Show(w, 640)); // low, so that the side panels scroll
    ASSERT_TRUE(wintest::Pump([&] { return w.Controller().FCamConnected && w.Controller().FHaveFrame; }, 60000));
    QApplication::processEvents();

    // The object fields are the window's editable lists; one gets entries to step through.
    const std::vector<TObjectPicker*> fields = ObjectFields(w);
    ASSERT_FALSE(fields.empty());
    fields.back()->cbObject->addItems({"M 31", "M 42", "M 45"});
    // One control of each kind that sits in a scrolling panel, taken from the whole window.
    std::map<std::string, QWidget*> controls;
    for (QWidget* c : w.findChildren<QWidget*>()) {
        const std::string kind = KindOf(c);
        if (kind.empty() || controls.count(kind) || PanelBar(c) == nullptr) continue;
        Reveal(c);
        if (CanStep(c) && PanelBar(c)->maximum() > 0) controls[kind] = c;
    }
    for (const char* kind : {"exposure", "decimal", "integer", "drop-down list", "editable list"})
        EXPECT_TRUE(controls.count(kind)) << "no " << kind << " in a scrolling panel of the window";

    for (const auto& [kind, c] : controls) {
        SCOPED_TRACE(kind + " " + c->objectName().toStdString());
        Reveal(c);
        QScrollBar* bar = PanelBar(c);
        w.Preview()->setFocus();
        QApplication::processEvents();
        const double before = ValueOf(c);
        const int notch = NotchThatSteps(c);
        // Scroll the panel to where the notch has room to move it.
        const int scroll = notch > 0 ? bar->value() : bar->maximum() - bar->value();
        TurnWheel(c, notch);
        EXPECT_EQ(ValueOf(c), before) << "the wheel changed a field that has no focus";
        EXPECT_FALSE(c->hasFocus() || c->isAncestorOf(QApplication::focusWidget())) << "the wheel took the focus";
        if (scroll > 0) {
            EXPECT_NE(bar->value(), notch > 0 ? scroll : bar->maximum() - scroll) << "the panel did not scroll";
        }

        Reveal(c);
        c->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
        TurnWheel(c, notch);
        EXPECT_NE(ValueOf(c), before) << "with the focus the wheel steps";
    }
}

TEST_F(KitRulesWindowGui, EnterInTheObjectFieldsRunsFind) {
    TfrmMain w(std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(Show(w));
    const std::vector<TObjectPicker*> pickers = ObjectFields(w);
    ASSERT_EQ(pickers.size(), 2u) << "the astrometry and the mount panel each have an object field";
    for (TObjectPicker* p : pickers) {
        Reveal(p->cbObject);
        for (const char* name : {"Jupiter", "Mars"}) {
            SCOPED_TRACE(name);
            p->FocusSearch();
            ASSERT_TRUE(wintest::Pump([&] { return QApplication::focusWidget() != nullptr; }, 5000));
            QWidget* f = QApplication::focusWidget();
            ASSERT_TRUE(f == p->cbObject || p->cbObject->isAncestorOf(f)) << "the object field has no focus";
            QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(QApplication::focusWidget(), name);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QApplication::processEvents();
            EXPECT_NE(p->Model.Status.find(name), std::string::npos) << "Enter found nothing: " << p->Model.Status;
            EXPECT_EQ(p->cbObject->currentText().toStdString().find("Jupiter") != std::string::npos,
                      std::string(name) == "Jupiter")
                << "the field shows " << p->cbObject->currentText().toStdString();
        }
    }
}

TEST_F(KitRulesWindowGui, MountTrackingButtonsShowTheirGlyphs) {
    if (IconFontName().empty()) GTEST_SKIP() << "no icon font: the buttons show plain symbols";
    TfrmMain w(std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(Show(w));
    const QList<TMountPanel*> panels = w.findChildren<TMountPanel*>();
    ASSERT_EQ(panels.size(), 1u);
    const uint16_t codes[4] = {0xE735, 0xE706, 0xE708, 0xE711};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        TFlatSpeed* b = panels[0]->btnTrack[0][k];
        ASSERT_NE(b, nullptr);
        ASSERT_NE(b->Images, nullptr);
        ASSERT_GE(b->ImageIndex, 0) << "no glyph assigned";
        EXPECT_EQ(b->Images->CodeAt(b->ImageIndex), codes[k]);
        Reveal(b);
        const QImage img = b->grab().toImage();
        const QRgb back = img.pixel(0, 0);
        int drawn = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                drawn += img.pixel(x, y) != back;
        EXPECT_GT(drawn, 10) << "the button draws nothing";
    }
}
