/*
 * Gives Qt's accessibility layer a view of controls that paint themselves. A factory is asked for
 * an interface when Qt needs one, and answers for the flat buttons, speed buttons, checks and tab
 * strips, with null for other objects. The control interfaces read caption and state from the live
 * widget at each call, so nothing has to be kept in step. The tab strip's interface makes its tabs
 * on demand and drops them when it dies; a tab reaches the page container through the strip, both
 * to answer and to act.
 */
#include "uFlatAccess.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>
#include <map>

#include "uFlatCtrls.h"

namespace {

// A name set on the widget wins over the painted caption, so a program can give screen readers a
// better text than the one shown.
QString CaptionOf(const QWidget* W, const std::string& Caption) {
    if (!W->accessibleName().isEmpty()) return W->accessibleName();
    if (!Caption.empty()) return QString::fromStdString(Caption);
    // A picture-only button still has its hint.
    return W->toolTip();
}

// A button, a speed button or a check: its caption as the name, and the action a click does.
class TFlatControlAccess : public QAccessibleWidget {
public:
    TFlatControlAccess(TFlatControl* C, QAccessible::Role R) : QAccessibleWidget(C, R) {}

    QString text(QAccessible::Text T) const override {
        if (T == QAccessible::Name) return CaptionOf(widget(), Control()->Caption());
        return QAccessibleWidget::text(T);
    }

    // The base class fills in the general flags such as focus and disabled; the branches add what
    // the painted control alone knows.
    QAccessible::State state() const override {
        QAccessible::State S = QAccessibleWidget::state();
        if (auto* B = qobject_cast<TFlatButton*>(widget())) {
            S.pressed = B->Pressed();
            S.defaultButton = B->Default;
        } else if (auto* C = qobject_cast<TFlatCheck*>(widget())) {
            S.checkable = true;
            S.checked = C->Checked();
        } else if (auto* D = qobject_cast<TFlatSpeed*>(widget())) {
            // A speed button counts as checkable only inside a group, while checked follows Down()
            // in either case.
            S.checkable = D->GroupIndex != 0;
            S.checked = D->Down();
        }
        return S;
    }

    QStringList actionNames() const override {
        QStringList Names = {qobject_cast<TFlatCheck*>(widget()) ? toggleAction() : pressAction()};
        return Names + QAccessibleWidget::actionNames();
    }

    // Press and toggle are both accepted for all three kinds and end in the same Click(); other
    // actions go to the base class.
    void doAction(const QString& Action) override {
        if (Action != pressAction() && Action != toggleAction()) return QAccessibleWidget::doAction(Action);
        // Click() does not test the enabled state itself; the mouse and key handlers do that
        // before they call it, so this path must do it too.
        if (!widget()->isEnabled()) return;
        if (auto* B = qobject_cast<TFlatButton*>(widget()))
            B->Click();
        else if (auto* C = qobject_cast<TFlatCheck*>(widget()))
            C->Click();
        else if (auto* D = qobject_cast<TFlatSpeed*>(widget()))
            D->Click();
    }

private:
    // The cast needs no check because the constructor takes nothing but a TFlatControl.
    TFlatControl* Control() const { return static_cast<TFlatControl*>(widget()); }
};

// One tab of a tab strip: the strip paints its tabs, so each tab is an interface without an object.
class TFlatTabAccess : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    TFlatTabAccess(TFlatTabStrip* Strip, int Index) : FStrip(Strip), FIndex(Index) {}

    // A client may hold a tab after its strip is gone or its page was removed, so the methods that
    // read the page test this first.
    bool isValid() const override { return FStrip && FIndex < FStrip->Pages->PageCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return FStrip ? FStrip->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(FStrip.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QString text(QAccessible::Text T) const override {
        if (!isValid() || T != QAccessible::Name) return {};
        return QString::fromStdString(FStrip->Pages->PageCaption(FIndex));
    }
    void setText(QAccessible::Text, const QString&) override {}
    QAccessible::Role role() const override { return QAccessible::PageTab; }

    // TabRects is filled by the strip's layout and can be shorter than the page list, for example
    // while the tabs are not shown. A hidden tab has an empty rectangle there.
    QRect rect() const override {
        if (!isValid() || FIndex >= int(FStrip->TabRects.size())) return {};
        const QRect R = FStrip->TabRects[size_t(FIndex)];
        if (R.isEmpty()) return {};
        return QRect(FStrip->mapToGlobal(R.topLeft()), R.size());
    }

    QAccessible::State state() const override {
        QAccessible::State S;
        if (!isValid()) return S;
        S.selectable = true;
        S.selected = FStrip->Pages->ActiveIndex() == FIndex;
        S.invisible = !FStrip->isVisible() || !FStrip->Pages->TabVisible(FIndex);
        S.disabled = !FStrip->isEnabled();
        return S;
    }

    // Qt asks for the action methods through this cast; without it the tab could be read but not
    // pressed.
    void* interface_cast(QAccessible::InterfaceType T) override {
        return T == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& Action) override {
        // Qt sends no mouse press to a disabled strip, but an action can still arrive, hence the
        // test.
        if (Action == pressAction() && isValid() && FStrip->isEnabled() && FStrip->Pages->TabVisible(FIndex))
            FStrip->Pages->SetActiveIndex(FIndex);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    int Index() const { return FIndex; }

private:
    QPointer<TFlatTabStrip> FStrip;
    int FIndex;
};

// The tab strip as a page tab list whose children are its tabs.
class TFlatTabStripAccess : public QAccessibleWidget {
public:
    explicit TFlatTabStripAccess(TFlatTabStrip* S) : QAccessibleWidget(S, QAccessible::PageTabList) {}
    // The tabs have no QObject whose end would remove them from Qt's registry, so their ids are
    // deleted here.
    ~TFlatTabStripAccess() override {
        for (const auto& [Index, Id] : FTabs)
            QAccessible::deleteAccessibleInterface(Id);
    }

    int childCount() const override { return Strip()->Pages->PageCount(); }

    // Each tab is made and registered once, then found again by index, so a client gets the same
    // interface each time and indexOfChild can recognise it.
    QAccessibleInterface* child(int Index) const override {
        if (Index < 0 || Index >= childCount()) return nullptr;
        auto It = FTabs.find(Index);
        if (It != FTabs.end()) return QAccessible::accessibleInterface(It->second);
        auto* Tab = new TFlatTabAccess(Strip(), Index);
        FTabs[Index] = QAccessible::registerAccessibleInterface(Tab);
        return Tab;
    }

    int indexOfChild(const QAccessibleInterface* Child) const override {
        for (const auto& [Index, Id] : FTabs)
            if (QAccessible::accessibleInterface(Id) == Child) return Index;
        return -1;
    }

    // Clients pass screen coordinates, whereas TabAt works in the strip's own and gives -1 between
    // tabs.
    QAccessibleInterface* childAt(int X, int Y) const override {
        const QPoint P = Strip()->mapFromGlobal(QPoint(X, Y));
        const int I = Strip()->TabAt(P.x(), P.y());
        return I >= 0 ? child(I) : nullptr;
    }

private:
    TFlatTabStrip* Strip() const { return static_cast<TFlatTabStrip*>(widget()); }
    // Mutable because child() is const in Qt's interface and yet fills this map.
    mutable std::map<int, QAccessible::Id> FTabs;
};

// The class name is ignored, since qobject_cast also recognises subclasses. A check's role is
// fixed when its interface is made, so RadioItem must be set before that.
QAccessibleInterface* FlatAccessFactory(const QString&, QObject* O) {
    if (auto* B = qobject_cast<TFlatButton*>(O)) return new TFlatControlAccess(B, QAccessible::Button);
    if (auto* D = qobject_cast<TFlatSpeed*>(O)) return new TFlatControlAccess(D, QAccessible::Button);
    if (auto* C = qobject_cast<TFlatCheck*>(O))
        return new TFlatControlAccess(C, C->RadioItem ? QAccessible::RadioButton : QAccessible::CheckBox);
    if (auto* S = qobject_cast<TFlatTabStrip*>(O)) return new TFlatTabStripAccess(S);
    return nullptr;
}

} // namespace

void InstallFlatAccess() {
    static const bool Installed = [] {
        QAccessible::installFactory(FlatAccessFactory);
        return true;
    }();
    (void)Installed;
}
