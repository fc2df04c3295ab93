/*
 * Builds the menu bar from a command table and keeps a configurable toolbar in step with it.
 * Commands go by integer tag: a menu action runs its tag through the dispatch, while a toolbar
 * menu button goes through RunCommand, which refreshes the action states first. The toolbar's item
 * list resolves to widgets, and one layout pass decides which are placed, which lose their caption
 * and which go to the "»" menu. That list is held by reference, so it must outlive the binding,
 * and the dialog edits what the next layout reads. Menu buttons copy their state from the actions,
 * so the actions have to be refreshed before UpdateMenuButtons.
 */
#include "uMainMenuBar.h"

#include <algorithm>

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QResizeEvent>

#include "fSmallForms.h"
#include "uFlatCtrls.h"
#include "uMainController.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

QString Q(const std::string& S) {
    return QString::fromStdString(S);
}

std::string Tr(const std::string& S) {
    return Translate(S);
}

// Qt takes a single '&' in an action's text as a shortcut mark, so a profile called "A&B" becomes
// "A&&B" here to show its ampersand.
std::string Doubled(const std::string& S) {
    std::string out;
    for (char c : S) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

} // namespace

// ---- menu bar --------------------------------------------------------------------------------

TMainMenuBar::TMainMenuBar(QMainWindow* Window, TMenuDispatch& Dispatch)
    : QObject(Window), FDispatch(Dispatch) {
    QMenuBar* bar = Window->menuBar();
    bar->setObjectName("MainMenu");
    for (const TTopMenu& top : MainMenuTable()) {
        QMenu* menu = bar->addMenu(Q(Tr(top.Caption)));
        connect(menu, &QMenu::aboutToShow, this, [this] { UpdateMenu(); });
        // Rows go into current: kSubOpen points it at a new submenu and kSubEnd back at the top
        // menu. Submenus are one level deep, since a second kSubOpen would also hang from the top
        // menu.
        QMenu* current = menu;
        for (const TMenuRow& r : top.Rows) {
            if (r.Tag == kSubOpen) {
                current = menu->addMenu(Q(Tr(r.Caption)));
            } else if (r.Tag == kSubEnd) {
                current = menu;
            } else if (r.Tag == 0) {
                QAction* sep = current->addSeparator();
                // Separators have no tag of their own, so the expert ones are remembered here for
                // SetAdvancedMode.
                if (r.Advanced) FAdvancedSeparators.push_back(sep);
            } else if (r.Tag == kPanelsTag || r.Tag == kProfilesTag) {
                QMenu* sub = current->addMenu(Q(Tr(r.Caption)));
                sub->menuAction()->setData(r.Tag);
                // The disabled entry keeps the submenu from being empty until UpdateMenu replaces
                // it.
                sub->addAction(Q(r.Tag == kPanelsTag ? "–" : Tr("(none)")))->setEnabled(false);
                (r.Tag == kPanelsTag ? FPanels : FProfiles) = sub;
                FItems[r.Tag] = sub->menuAction();
            } else {
                QAction* a = current->addAction(Q(Tr(r.Caption)));
                a->setData(r.Tag);
                a->setEnabled(FDispatch.Has(r.Tag));
                connect(a, &QAction::triggered, this, [this, Tag = r.Tag] { FDispatch.Run(Tag); });
                FItems[r.Tag] = a;
            }
        }
    }
    // These commands show a tick. Qt flips the tick itself when such an action is triggered; the
    // next UpdateCommandStates puts back the snapshot's value wherever the state gives one.
    for (int32_t t : {24, 25, 26, 27, 28, 29, 31, 34, 35, 36, 40, 41, 46, 47, 71, 2, 58})
        if (QAction* a = Item(t)) a->setCheckable(true);
    if (QAction* a = Item(36))
        a->setToolTip(Q(Tr("Show the expert tools (astrometry, polar alignment, sequencer, sensor analysis); "
                           "off = simple mode")));
}

// Null for an unknown tag. The entries FillProfiles adds are not in this map either, so their tags
// give null too.
QAction* TMainMenuBar::Item(int32_t Tag) const {
    const auto it = FItems.find(Tag);
    return it == FItems.end() ? nullptr : it->second;
}

void TMainMenuBar::UpdateCommandStates() {
    if (!Snapshot) return;
    // Enabled and Checked are three-way: below zero leaves the action as it is, 1 turns it on, 0
    // turns it off. A null Caption keeps the present text. The profiles submenu is excused from
    // the dispatch test because its own action is never connected to a command.
    for (const TCommandState& s : CommandStates(Snapshot())) {
        QAction* a = Item(s.Tag);
        if (!a) continue;
        // A command whose subsystem is not bound stays disabled whatever its rule says.
        if (s.Enabled >= 0) a->setEnabled(s.Enabled == 1 && (s.Tag == kProfilesTag || FDispatch.Has(s.Tag)));
        if (s.Checked >= 0) a->setChecked(s.Checked == 1);
        if (s.Caption) a->setText(Q(Tr(s.Caption)));
    }
}

void TMainMenuBar::UpdateMenu() {
    UpdateCommandStates();
    if (FPanels && FillPanels) {
        FPanels->clear();
        FillPanels(FPanels);
    }
    FillProfiles();
}

void TMainMenuBar::FillProfiles() {
    if (!FProfiles) return;
    // Clearing deletes the actions the menu owns, and their connections with them, so refilling at
    // each opening does not pile up handlers.
    FProfiles->clear();
    const std::vector<std::string> names = Profiles ? Profiles() : std::vector<std::string>{};
    // The dispatch gets the count in the same pass that gives out the tags, so both describe the
    // same list: three names use kProfileTagBase to kProfileTagBase + 2.
    FDispatch.ProfileCount = int32_t(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        QAction* a = FProfiles->addAction(Q(Doubled(names[i])));
        const int32_t tag = kProfileTagBase + int32_t(i);
        a->setData(tag);
        connect(a, &QAction::triggered, this, [this, tag] { FDispatch.Run(tag); });
    }
    if (names.empty()) FProfiles->addAction(Q(Tr("(no saved profiles)")))->setEnabled(false);
}

// Items are hidden and not removed, so Item still finds them by tag. The tick on 36 is set here as
// well, so the menu agrees with the mode without waiting for the next snapshot.
void TMainMenuBar::SetAdvancedMode(bool On) {
    for (int32_t t : AdvancedTags())
        if (QAction* a = Item(t)) a->setVisible(On);
    for (QAction* s : FAdvancedSeparators)
        s->setVisible(On);
    if (QAction* a = Item(36)) a->setChecked(On);
}

// The refresh comes first because the item may date from an earlier program state; a disabled item
// or an unknown tag then runs nothing. The dispatch is called directly and the action is not
// triggered, so a checkable item's tick is not flipped here.
void TMainMenuBar::RunCommand(int32_t Tag) {
    UpdateCommandStates();
    QAction* a = Item(Tag);
    if (a && a->isEnabled()) FDispatch.Run(Tag);
}

// ---- toolbar ---------------------------------------------------------------------------------

TToolbarBinding::TToolbarBinding(QWidget* Top, QWidget* TopRight, std::array<QWidget*, 19> Controls,
                                 TIconList* Icons, TMainMenuBar& Menu, std::vector<std::string>& Items)
    : QObject(Top), FTop(Top), FTopRight(TopRight), FControls(Controls), FIcons(Icons), FMenu(Menu),
      FItems(Items) {
    FMore = new TFlatSpeed(Top);
    FMore->setObjectName("btnTbMore");
    FMore->SetCaption("»");
    FMore->setToolTip(Q(Tr("More buttons that did not fit on the toolbar")));
    FMore->setGeometry(0, Scale(4), Scale(28), Scale(32));
    FMore->hide();
    connect(FMore, &TFlatSpeed::clicked, this, [this] {
        QMenu menu(FTop);
        FillOverflowMenu(&menu);
        // The menu opens under the button's lower left corner, or at the mouse pointer when the
        // button is hidden. exec returns only after the menu closes, so a local menu lives long
        // enough.
        menu.exec(FMore->isVisible() ? FMore->mapToGlobal(QPoint(0, FMore->height())) : QCursor::pos());
    });
    Top->installEventFilter(this);
    // A control that grows with its caption (a translation, the zoom, a running stack) is placed again.
    for (QWidget* c : FControls)
        if (c != nullptr) c->installEventFilter(this);
    if (TopRight != nullptr)
        for (TFlatSpeed* b : TopRight->findChildren<TFlatSpeed*>())
            b->installEventFilter(this);
}

// A resize of the bar lays it out at once. A control's change of width is queued, since it arrives
// in the middle of that control's own resize; a change of height alone is ignored. FPlacing drops
// the resizes that LayoutToolbar causes while it switches captions, which would otherwise ask for
// yet another pass. Returning false lets the event go on to its widget.
bool TToolbarBinding::eventFilter(QObject* O, QEvent* E) {
    if (O == FTop && E->type() == QEvent::Resize) {
        LayoutToolbar();
    } else if (O != FTop && E->type() == QEvent::Resize && !FPlacing) {
        const auto* r = static_cast<QResizeEvent*>(E);
        if (r->oldSize().width() != r->size().width())
            QMetaObject::invokeMethod(
                this, [this] { LayoutToolbar(); }, Qt::QueuedConnection);
    }
    return false;
}

// A button is made on the first request, kept by tag and left hidden until LayoutToolbar places
// it. The two dynamic submenus, tags outside 1 to 99 and tags without a menu item get none.
TFlatSpeed* TToolbarBinding::MenuToolButton(int32_t Tag) {
    if (Tag < 1 || Tag > 99 || Tag == kPanelsTag || Tag == kProfilesTag) return nullptr;
    QAction* item = FMenu.Item(Tag);
    if (!item) return nullptr;
    if (const auto it = FMenuButtons.find(Tag); it != FMenuButtons.end()) return it->second;
    auto* b = new TFlatSpeed(FTop);
    b->setObjectName(QStringLiteral("btnMenu%1").arg(Tag));
    b->hide();
    // ToolbarItemCaption reads this property to find the menu path again.
    b->setProperty("Tag", Tag);
    const uint16_t icon = MenuTagIcon(Tag);
    if (icon) {
        b->Images = FIcons;
        b->IconCode = icon;
        if (FIcons) b->ImageIndex = FIcons->GlyphIndex(icon);
    }
    const std::string caption = MenuButtonCaption(Tag, Tr(MenuCaptionOf(Tag)));
    const std::string shown = caption.empty() ? "" : Tr(caption);
    b->SetCaption(shown);
    b->ShowCaption = !shown.empty();
    b->setToolTip(Q(MenuPathOf(Tag, Tr)));
    // With Scale at 1, a caption 60 wide plus an icon gives 60 + 16 + 24 = 100; a button without a
    // caption is 32.
    int w = shown.empty() ? Scale(32) : QFontMetrics(FTop->font()).horizontalAdvance(Q(shown)) + Scale(16);
    if (icon && !shown.empty()) w += Scale(24);
    b->setGeometry(0, Scale(4), w, Scale(32));
    connect(b, &TFlatSpeed::clicked, this, [this, Tag] {
        FMenu.RunCommand(Tag);
        UpdateMenuButtons();
    });
    FMenuButtons[Tag] = b;
    return b;
}

// The index of a fixed word is also its slot in FControls, which may hold null. Other words are
// tried as menu words, such as the "m36" that ToolbarChoices writes; a zero tag means the word is
// neither.
QWidget* TToolbarBinding::ToolbarControlById(const std::string& Word) {
    const int32_t i = ToolbarWordIndex(Word);
    if (i >= 0) return FControls[size_t(i)];
    const int32_t tag = MenuWordTag(Word);
    return tag ? MenuToolButton(tag) : nullptr;
}

std::string TToolbarBinding::ToolbarItemCaption(QWidget* Control) const {
    for (size_t i = 0; i < FControls.size(); ++i)
        if (FControls[i] == Control) return Tr(kToolbarWords[i].Caption);
    // Not one of the fixed controls, so the caption is the menu path, less a leading "Menu " (five
    // characters). A path that starts otherwise is returned whole.
    const std::string path = MenuPathOf(Control->property("Tag").toInt(), Tr);
    return path.rfind("Menu ", 0) == 0 ? path.substr(5) : path;
}

void TToolbarBinding::LayoutToolbar() {
    if (!FTop || !FMore) return;
    // Controls are numbered by their place in this list for the layout.
    std::vector<QWidget*> controls;
    // Each widget is numbered when first met, and -1 reports a word without one. Two words that
    // lead to the same widget share its number, so it is listed once.
    const auto entries = ResolveToolbarItems(FItems, [&](const std::string& W) -> int32_t {
        QWidget* c = ToolbarControlById(W);
        if (!c) return -1;
        const auto it = std::find(controls.begin(), controls.end(), c);
        if (it != controls.end()) return int32_t(it - controls.begin());
        controls.push_back(c);
        return int32_t(controls.size() - 1);
    });
    // A longer caption (a translation, a running stack) would push the last buttons behind "»": before
    // that, buttons with an icon give up their caption, the widest first, and take it back when there
    // is room again. Widths are reckoned with every caption shown, so the choice does not swing.
    const int iconOnly = Scale(36);
    // A button compacted by the last pass has only its icon width now, so its full width is worked
    // out again: at scale 1, a 60 wide caption with a 16 wide icon gives 60 + 4 + 16 + 16 = 96.
    auto fullWidth = [&](QWidget* C) {
        auto* b = qobject_cast<TFlatSpeed*>(C);
        if (!b || std::find(FCompact.begin(), FCompact.end(), b) == FCompact.end()) return C->width();
        return QFontMetrics(b->font()).horizontalAdvance(Q(b->Caption())) + Scale(4) +
               (b->Images ? b->Images->Size() : 0) + 2 * Scale(8);
    };
    std::vector<int32_t> widths;
    for (const auto& e : entries)
        widths.push_back(fullWidth(controls[size_t(e.Control)]));
    // The right-hand group takes its natural size first, because its width is taken off the room
    // left for the items.
    if (FTopRight) FTopRight->adjustSize();
    const int rightWidth = FTopRight ? FTopRight->width() : 0;
    if (FTopRight)
        FTopRight->move(FTop->width() - rightWidth - Scale(4), (FTop->height() - FTopRight->height()) / 2);
    TToolbarMetrics m{Scale(10), Scale(4), Scale(2), Scale(9), Scale(22)};
    const int available = FTop->width() - rightWidth - Scale(4);
    auto place = LayoutToolbarItems(entries, widths, available, FMore->width(), m);
    std::vector<TFlatSpeed*> compact;
    // Each round shrinks one entry to iconOnly, after which it no longer passes the width test, so
    // the loop must end. With iconOnly at 36 and candidates of 120, 90 and 36, it takes 120, then
    // 90, then gives up and leaves the rest in the overflow. On a tie the earlier one goes first.
    while (!place.Overflow.empty()) {
        int widest = -1;
        for (size_t i = 0; i < entries.size(); ++i) {
            auto* b = qobject_cast<TFlatSpeed*>(controls[size_t(entries[i].Control)]);
            if (b && b->Images && b->ImageIndex >= 0 && !b->Caption().empty() && widths[i] > iconOnly &&
                (widest < 0 || widths[i] > widths[size_t(widest)]))
                widest = int(i);
        }
        if (widest < 0) break;
        widths[size_t(widest)] = iconOnly;
        compact.push_back(static_cast<TFlatSpeed*>(controls[size_t(entries[size_t(widest)].Control)]));
        place = LayoutToolbarItems(entries, widths, available, FMore->width(), m);
    }
    FPlacing = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto* b = qobject_cast<TFlatSpeed*>(controls[size_t(entries[i].Control)]);
        if (!b) continue;
        const bool small = std::find(compact.begin(), compact.end(), b) != compact.end();
        const bool wasSmall = std::find(FCompact.begin(), FCompact.end(), b) != FCompact.end();
        // Only buttons that change between the two forms are touched; one that stays compact would
        // otherwise get its caption put before the tooltip again on each pass.
        if (small == wasSmall) continue;
        b->ShowCaption = !small;
        if (small)
            b->setToolTip(Q(b->Caption()) + (b->toolTip().isEmpty() ? "" : " – " + b->toolTip()));
        else if (b->toolTip().startsWith(Q(b->Caption()) + " – "))
            b->setToolTip(b->toolTip().mid(int(b->Caption().size()) + 3));
        // Equal limits mean a fixed width, which would hold a plain resize to the old value, so
        // the limits themselves are moved.
        if (b->minimumWidth() == b->maximumWidth())
            b->setFixedWidth(widths[i]);
        else
            b->resize(widths[i], b->height());
        b->update();
    }
    FPlacing = false;
    FCompact = compact;

    std::vector<QWidget*> shown;
    for (const auto& p : place.Placed)
        shown.push_back(controls[size_t(p.Control)]);
    // Hides what this pass did not place, be it overflowed or no longer in the item list.
    auto hideUnused = [&](QWidget* w) {
        if (w && std::find(shown.begin(), shown.end(), w) == shown.end()) w->hide();
    };
    for (QWidget* c : FControls)
        hideUnused(c);
    for (auto& [tag, b] : FMenuButtons)
        hideUnused(b);

    // Separator lines are reused between passes: new ones are made only when the list runs out,
    // and the surplus is hidden below. The colour is set each time, so a changed theme shows at
    // the next layout.
    size_t sepUsed = 0;
    for (const auto& p : place.Placed) {
        if (p.SeparatorLeft >= 0) {
            if (sepUsed == FSeparators.size()) {
                auto* line = new QWidget(FTop);
                line->setObjectName("ToolbarSeparator");
                line->setAutoFillBackground(true);
                FSeparators.push_back(line);
            }
            QWidget* line = FSeparators[sepUsed++];
            QPalette pal = line->palette();
            pal.setColor(QPalette::Window, ToQColor(ThemeColors.Separator));
            line->setPalette(pal);
            // The metric is meant for a bar 40 units high; half of any extra height is added, so
            // at scale 1 a 48 high bar moves the line down by 4.
            line->setGeometry(p.SeparatorLeft, m.SeparatorTop + (FTop->height() - Scale(40)) / 2, 1,
                              m.SeparatorHeight);
            line->show();
        }
        QWidget* c = controls[size_t(p.Control)];
        c->move(p.Left, (FTop->height() - c->height()) / 2);
        c->show();
    }
    for (size_t i = sepUsed; i < FSeparators.size(); ++i)
        FSeparators[i]->hide();

    FOverflow.clear();
    for (int32_t c : place.Overflow)
        FOverflow.push_back(controls[size_t(c)]);
    if (place.MoreLeft >= 0) {
        FMore->move(place.MoreLeft, (FTop->height() - FMore->height()) / 2);
        FMore->show();
    } else {
        FMore->hide();
    }
    // Buttons made during this pass have not yet taken over their action's state.
    UpdateMenuButtons();
}

void TToolbarBinding::UpdateMenuButtons() {
    for (auto& [tag, b] : FMenuButtons) {
        QAction* a = FMenu.Item(tag);
        if (!a) continue;
        if (b->isEnabled() != a->isEnabled()) b->setEnabled(a->isEnabled());
        // A button looks pressed only when its action is both checkable and checked.
        if (b->Down() != (a->isCheckable() && a->isChecked())) b->SetDown(a->isCheckable() && a->isChecked());
    }
}

void TToolbarBinding::FillOverflowMenu(QMenu* Menu) {
    // The order matters: the actions are refreshed, the buttons copy them, and the entries below
    // read the buttons.
    FMenu.UpdateCommandStates();
    UpdateMenuButtons();
    Menu->clear();
    for (size_t i = 0; i < FOverflow.size(); ++i) {
        QWidget* c = FOverflow[i];
        QAction* a = nullptr;
        if (auto* ed = qobject_cast<QLineEdit*>(c)) {
            const std::string text = ed->text().toStdString();
            a = Menu->addAction(Q(text.empty() ? Tr("Object name…") : Tr("Object name: ") + text + "…"));
            connect(a, &QAction::triggered, this, [this, ed] {
                bool ok = false;
                const QString v = QInputDialog::getText(FTop, Q(Tr("Object")), Q(Tr("Object name:")),
                                                        QLineEdit::Normal, ed->text(), &ok);
                if (ok) {
                    ed->setText(v.trimmed());
                    // setText does not emit textEdited, which Qt keeps for typing, so it is
                    // emitted here for the listeners to see the new name as a user's edit.
                    emit ed->textEdited(ed->text());
                }
            });
        } else {
            a = Menu->addAction(Q(ToolbarItemCaption(c)));
            if (auto* s = qobject_cast<TFlatSpeed*>(c)) {
                // Checkable only while the button is down, so an ordinary command shows no empty
                // check box.
                a->setCheckable(s->Down());
                a->setChecked(s->Down());
                connect(a, &QAction::triggered, this, [s] {
                    // Tested again because the button may have been disabled since the menu was
                    // filled.
                    if (s->isEnabled()) s->Click();
                });
            }
        }
        a->setData(int(i));
        a->setEnabled(c->isEnabled());
    }
}

void TToolbarBinding::ToolbarChoices(std::vector<std::string>& Ids, std::vector<std::string>& Captions) {
    for (const TToolbarWord& w : kToolbarWords) {
        Ids.push_back(w.Word);
        Captions.push_back(Tr(w.Caption));
    }
    // The tag limits are those of MenuToolButton; an id beyond them would find no button.
    for (const TTopMenu& top : MainMenuTable())
        for (const TMenuRow& r : top.Rows)
            if (r.Tag >= 1 && r.Tag <= 99 && r.Tag != kPanelsTag && r.Tag != kProfilesTag) {
                Ids.push_back("m" + std::to_string(r.Tag));
                Captions.push_back(MenuPathOf(r.Tag, Tr));
            }
}

QDialog* TToolbarBinding::NewToolbarDialog(QWidget* Owner) const {
    std::vector<std::string> ids, captions;
    ToolbarChoices(ids, captions);
    auto* d = new TTbDlg(Owner, ids, captions, TMainController::kDefaultToolbar);
    d->LoadLayout(FItems);
    return d;
}

bool TToolbarBinding::ToolbarCfgClick() {
    std::vector<std::string> ids, captions;
    ToolbarChoices(ids, captions);
    // The dialog works on FItems itself; when it is not accepted, the bar is not laid out again
    // and nothing is logged.
    if (!EditToolbarLayout(FTop->window(), ids, captions, FItems, TMainController::kDefaultToolbar))
        return false;
    LayoutToolbar();
    std::string text;
    // Joins the words with commas: m24 and m36 give "m24,m36".
    for (const std::string& w : FItems)
        text += (text.empty() ? "" : ",") + w;
    if (Log) Log(Translate("Toolbar: ") + text);
    return true;
}
