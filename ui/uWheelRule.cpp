#include "uWheelRule.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QWheelEvent>

namespace {

bool IsRuleControl(const QWidget* W) {
    return qobject_cast<const QAbstractSpinBox*>(W) != nullptr || qobject_cast<const QComboBox*>(W) != nullptr;
}

// The spin box or combo box that a wheel turned over W acts on: W itself (or the edit inside
// it) or the nearest such parent inside W's window.
QWidget* RuleControlOf(QWidget* W) {
    for (QWidget* p = W; p != nullptr; p = p->parentWidget()) {
        if (IsRuleControl(p)) return p;
        if (p->isWindow()) break;
    }
    return nullptr;
}

class TWheelRule : public QObject {
public:
    explicit TWheelRule(QObject* App) : QObject(App) {}

    bool eventFilter(QObject* O, QEvent* E) override {
        if (E->type() == QEvent::Polish) {
            // Spin boxes and combo boxes take the focus from a wheel by default, before any
            // filter sees the wheel: they keep taking it from a click and from Tab only.
            auto* w = qobject_cast<QWidget*>(O);
            if (w != nullptr && IsRuleControl(w) && w->focusPolicy() == Qt::WheelFocus)
                w->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (E->type() != QEvent::Wheel) return false;
        QWidget* control = RuleControlOf(qobject_cast<QWidget*>(O));
        if (control == nullptr) return false;
        const QWidget* focus = QApplication::focusWidget();
        if (focus != nullptr && (focus == control || control->isAncestorOf(focus))) return false;
        ScrollPanel(control, *static_cast<QWheelEvent*>(E));
        return true; // the control itself never sees it
    }

private:
    // The wheel goes to the nearest scrolling panel around the control, as if the control were
    // not there.
    static void ScrollPanel(QWidget* Control, const QWheelEvent& E) {
        for (QWidget* p = Control->parentWidget(); p != nullptr && !p->isWindow(); p = p->parentWidget()) {
            auto* area = qobject_cast<QAbstractScrollArea*>(p);
            if (area == nullptr) continue;
            QWidget* viewport = area->viewport();
            QWheelEvent moved(viewport->mapFromGlobal(E.globalPosition()), E.globalPosition(), E.pixelDelta(),
                              E.angleDelta(), E.buttons(), E.modifiers(), E.phase(), E.inverted(), E.source(),
                              E.pointingDevice());
            QCoreApplication::sendEvent(viewport, &moved);
            return;
        }
    }
};

QPointer<TWheelRule> gRule;

} // namespace

void InstallWheelRule() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr || gRule) return;
    gRule = new TWheelRule(app);
    app->installEventFilter(gRule);
}
