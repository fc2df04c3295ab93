// Collapsible, re-orderable side-panel sections (declared in uTheme.h). A host stacks its
// sections from the top in their order; folded state and order are kept in the settings file.
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <map>

#include "uCommon.h"
#include "uIniFiles.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

// Builds the folding, re-orderable sections of a side panel and keeps their order and folded state
// between runs. AddSection wraps a content widget in a TSectionOuter with a TSectionHeader on top,
// and changes of size, fold or order end in StackSections, which writes the y coordinates. Those
// coordinates are then the working order: dragging, menu actions and re-stacking read it back with
// SortSections by screen position, while the default or saved order is worked out when a section
// is added or the host is reset. RegisterSectionHost must name a host before its sections can be
// dragged, show a menu or have their order stored.
std::string SectionsIniFile;

namespace {

// The last tie-break of the default order: sections with equal group and position stay in the
// order of their creation. ResetSectionState leaves it running.
int gSectionCounter = 0;
// A destroyed host leaves its entry behind with a null pointer. The lookups compare with non-null
// widgets, so such an entry does not match.
std::vector<std::pair<std::string, QPointer<QWidget>>> gHosts;
bool gOrdersLoaded = false;
std::vector<std::pair<std::string, std::string>> gOrders; // host name -> comma list
// One marker serves all hosts and becomes a child of the host being dragged in. If that host is
// destroyed meanwhile, the marker goes with it, and the QPointer then lets the next drag create a
// new one.
QPointer<QWidget> gDropMarker;
QPointer<QMenu> gSectionMenu;
// The menu outlives sections, so its handlers test this pointer before they act.
QPointer<TSectionOuter> gMenuSection;

// SplitText returns one empty piece for an empty text; the test keeps an empty saved order an
// empty list, not a list with one blank key.
std::vector<std::string> SplitComma(const std::string& s) {
    if (s.empty()) return {};
    return SplitText(s, ',');
}

std::string JoinComma(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + v[i];
    return s;
}

// The first match wins, so a key listed twice counts at its earlier place; -1 means absent.
int IndexOfKey(const std::vector<std::string>& v, const std::string& k) {
    for (size_t i = 0; i < v.size(); ++i)
        if (AsciiSameText(v[i], k)) return int(i);
    return -1;
}

void LoadOrders() {
    if (gOrdersLoaded) return;
    // Set before reading, so an empty path or a failed read is not tried again until
    // ResetSectionState clears the flag.
    gOrdersLoaded = true;
    if (SectionsIniFile.empty()) return;
    try {
        TQxMemIniFile ini(SectionsIniFile);
        for (const std::string& line : ini.ReadSectionValues("SectionOrder")) {
            // Only the first "=" splits: "Left=a,b" gives host "Left" and list "a,b". Lines
            // without one are skipped.
            const size_t eq = line.find('=');
            if (eq != std::string::npos) gOrders.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    } catch (const Exception&) {
        // an unreadable settings file leaves the default order
    }
}

// An empty result means no saved order, and SectionOrder then stops at the default one. Hosts
// without a name always get that.
std::vector<std::string> SavedOrder(QWidget* Host) {
    LoadOrders();
    const std::string name = HostName(Host);
    if (name.empty()) return {};
    for (const auto& [n, v] : gOrders)
        if (AsciiSameText(n, name)) return SplitComma(v);
    return {};
}

// Opens the settings file, lets f write to it and flushes the result. A failure is swallowed, so
// what the caller changed in memory still holds for the session.
template <typename F> void WithIni(F f) {
    if (SectionsIniFile.empty()) return;
    try {
        TQxIniFile ini(SectionsIniFile);
        f(ini);
        ini.UpdateFile();
    } catch (const Exception&) {
        // settings that cannot be written are not worth interrupting the user for
    }
}

void SaveSectionOrder(QWidget* Host, const std::vector<TSectionOuter*>& List) {
    const std::string name = HostName(Host);
    if (name.empty()) return;
    std::vector<std::string> present;
    for (TSectionOuter* s : List)
        present.push_back(s->Key);
    // The previous order is read before gOrders is overwritten below, because the merge takes from
    // it the keys of sections that are not in List.
    const std::string value = JoinComma(MergeSavedOrder(present, SavedOrder(Host)));
    bool found = false;
    for (auto& [n, v] : gOrders)
        if (AsciiSameText(n, name)) v = value, found = true;
    if (!found) gOrders.emplace_back(name, value);
    WithIni([&](TQxIniFile& ini) { ini.WriteString("SectionOrder", name, value); });
}

// Re-stacks a host once the event loop is idle again, after its sections changed size.
void ScheduleArrange(QWidget* Host) {
    // The pending mark folds a burst of size changes into one re-stacking.
    if (Host == nullptr || Host->property("zorvArrangePending").toBool()) return;
    Host->setProperty("zorvArrangePending", true);
    QPointer<QWidget> h(Host);
    // Host is the context object of the timer, so the call is dropped if the host dies first. The
    // order on screen is kept; only the distances change.
    QTimer::singleShot(0, Host, [h] {
        if (!h) return;
        h->setProperty("zorvArrangePending", false);
        StackSections(h, SortSections(h, true, false));
    });
}

// Lets sections follow the width of their host. It is a child of the host and is destroyed with
// it.
class THostWatcher : public QObject {
public:
    explicit THostWatcher(QWidget* Host) : QObject(Host) { Host->installEventFilter(this); }
    bool eventFilter(QObject* O, QEvent* E) override {
        if (E->type() == QEvent::Resize) {
            auto* h = static_cast<QWidget*>(O);
            // Only a differing width causes work. StackSections may change the minimum height of
            // the host and so cause another resize, but the widths agree by then and the chain
            // ends.
            for (TSectionOuter* s : SortSections(h, true, false))
                if (s->width() != h->width()) {
                    StackSections(h, SortSections(h, true, false));
                    break;
                }
        }
        return false;
    }
};

void WatchHost(QWidget* Host) {
    // AddSection comes here for each section of an unregistered parent, and RegisterSectionHost
    // may follow; the object name keeps it to one watcher per host.
    if (Host->findChild<QObject*>(QStringLiteral("zorvHostWatcher"), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    auto* w = new THostWatcher(Host);
    w->setObjectName(QStringLiteral("zorvHostWatcher"));
}

QWidget* HostOfSection(TSectionOuter* S) {
    return S->parentWidget();
}

// The menu is built at first use and then reused, so its texts keep the language in force at that
// moment.
void ShowSectionMenu(TSectionOuter* Section, const QPoint& GlobalPos) {
    if (!gSectionMenu) {
        gSectionMenu = new QMenu;
        const char* texts[] = {"Move up", "Move down", "To the top of the panel",
                               "To the bottom of the panel"};
        // The loop index is the action number given to SectionMenuAction, so the order of the
        // texts must match its cases.
        for (int i = 0; i < 4; ++i) {
            QAction* a = gSectionMenu->addAction(QStr(Translate(texts[i])));
            QObject::connect(a, &QAction::triggered, [i] {
                if (gMenuSection) SectionMenuAction(gMenuSection, i);
            });
        }
        gSectionMenu->addSeparator();
        QAction* a = gSectionMenu->addAction(QStr(Translate("Default section order in the panel")));
        QObject::connect(a, &QAction::triggered, [] {
            if (gMenuSection) SectionMenuAction(gMenuSection, 4);
        });
    }
    // popup returns at once and the handlers run later, so the section has to be remembered here.
    gMenuSection = Section;
    if (MenuThemeHook != nullptr) MenuThemeHook(gSectionMenu);
    gSectionMenu->popup(GlobalPos);
}

} // namespace

// ---- pure ordering ----------------------------------------------------------------------------

std::vector<int> SectionOrder(const std::vector<TSectionSortItem>& Items,
                              const std::vector<std::string>& Saved) {
    std::vector<int> order(Items.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const TSectionSortItem &x = Items[size_t(a)], &y = Items[size_t(b)];
        if (x.Group != y.Group) return x.Group < y.Group;
        if (x.Position != y.Position) return x.Position < y.Position;
        return x.CreationIndex < y.CreationIndex;
    });
    if (Saved.empty()) return order;
    std::vector<double> rank(Items.size());
    // Starting at -1 gives unsaved sections at the front the rank -0.5 and a little more, ahead of
    // the first saved key at 0.
    double last = -1;
    for (size_t k = 0; k < order.size(); ++k) {
        const int pos = IndexOfKey(Saved, Items[size_t(order[k])].Key);
        if (pos >= 0) {
            rank[size_t(order[k])] = pos;
            last = pos;
        } else {
            // A section without a saved place follows the nearest saved one before it in default
            // order. With default A, B, C, D and saved "C,A" the ranks are A 1, B 1.5001, C 0, D
            // 0.5003, giving C, D, A, B. The small term keeps neighbouring new sections in default
            // order and stays below the next whole rank for fewer than 5000 sections.
            rank[size_t(order[k])] = last + 0.5 + double(k) * 0.0001;
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return rank[size_t(a)] < rank[size_t(b)]; });
    return order;
}

std::vector<std::string> MergeSavedOrder(const std::vector<std::string>& Present,
                                         const std::vector<std::string>& Previous) {
    std::vector<std::string> out = Present;
    for (size_t i = 0; i < Previous.size(); ++i) {
        // Keys already placed are skipped, which also drops duplicates.
        if (IndexOfKey(out, Previous[i]) >= 0) continue;
        if (i == 0) {
            out.insert(out.begin(), Previous[i]);
            continue;
        }
        // The predecessor was either present or inserted in the round before, so it is found.
        // Present B, A with Previous A, X, B gives B, A, X.
        const int after = IndexOfKey(out, Previous[i - 1]);
        out.insert(after >= 0 ? out.begin() + after + 1 : out.end(), Previous[i]);
    }
    return out;
}

std::string SectionKeyOf(const std::string& Caption) {
    std::string k = OriginalText(Caption);
    std::replace(k.begin(), k.end(), ' ', '_');
    return k;
}

// ---- sections ---------------------------------------------------------------------------------

TSectionOuter::TSectionOuter(QWidget* Parent) : QWidget(Parent) {}

// The section is as high as its header plus the content, which ends Scale(5) below its lowest
// child. At scale 1, a header of 26 and a lowest child ending at 100 give 131.
void TSectionOuter::UpdateHeight() {
    int h = Header != nullptr ? Header->height() : 0;
    QWidget* content = Header != nullptr ? Header->Content : nullptr;
    if (content != nullptr) {
        int bottom = 0;
        // isHidden tells whether a child itself was hidden, so the sum is also right while the
        // content is folded or the window is not yet shown.
        for (QWidget* c : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!c->isHidden()) bottom = std::max(bottom, c->y() + c->height());
        const int ch = bottom + Scale(5);
        // Done for folded content too, so that it has its proper size when it is unfolded.
        content->setGeometry(0, h, width(), ch);
        // The content may hold a minimum height of its own: the section encloses what it got.
        if (!content->isHidden()) h += content->height();
    }
    if (Header != nullptr) Header->setGeometry(0, 0, width(), Header->height());
    // Resizing only on a difference keeps the event filter from running in circles.
    if (h != height()) resize(width(), h);
}

// Watches the content for added or removed children and its own resizing, and the children for
// moves, resizes, showing and hiding. Each may change the height of the section.
bool TSectionOuter::eventFilter(QObject* O, QEvent* E) {
    QWidget* content = Header != nullptr ? Header->Content : nullptr;
    const QEvent::Type t = E->type();
    if (O == content && t == QEvent::ChildAdded) {
        // Children added later need the filter as well, or their moves and resizes would go
        // unnoticed.
        if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(E)->child()))
            w->installEventFilter(this);
    }
    const bool relevant =
        (O == content && (t == QEvent::ChildAdded || t == QEvent::ChildRemoved || t == QEvent::Resize)) ||
        (O != content &&
         (t == QEvent::Move || t == QEvent::Resize || t == QEvent::Show || t == QEvent::Hide));
    if (relevant) {
        const int before = height();
        UpdateHeight();
        // Re-stacking is deferred because filling a content raises many such events in a row.
        if (height() != before) ScheduleArrange(parentWidget());
    }
    return false;
}

TSectionHeader::TSectionHeader(TSectionOuter* Section, const std::string& Caption)
    : QWidget(Section), FCaption(Caption) {
    // UpdateHeight keeps the height set here and later changes only the width.
    resize(Section->width(), Scale(26));
    setCursor(Qt::PointingHandCursor);
}

void TSectionHeader::SetCollapsed(bool Value) {
    if (Value == FCollapsed) return;
    FCollapsed = Value;
    // Visibility has to change before UpdateHeight, which counts the content only if it is not
    // hidden.
    if (Content != nullptr) Content->setVisible(!Value);
    update();
    if (auto* s = qobject_cast<TSectionOuter*>(parentWidget())) {
        s->UpdateHeight();
        if (QWidget* h = s->parentWidget()) StackSections(h, SortSections(h, true, false));
    }
    // Written on each change, also when AddSection restores a stored fold or
    // ExpandSectionExclusive folds the others. Without a key nothing is kept.
    if (!Key.empty()) WithIni([&](TQxIniFile& ini) { ini.WriteBool("Sections", Key, Value); });
}

void TSectionHeader::Click() {
    if (FDragJustFinished) {
        FDragJustFinished = false;
        return;
    }
    // A header with a command runs it instead of folding.
    if (OnCommand)
        OnCommand();
    else
        SetCollapsed(!FCollapsed);
}

std::vector<TPaintedText> TSectionHeader::PaintedTexts() const {
    // Room for the fold mark is left only if an icon font exists: the caption starts at 22 with it
    // and at 6 without it, at scale 1.
    const int x = Scale(6) + (IconFontName().empty() ? 0 : Scale(16));
    QFont f = QApplication::font();
    f.setPointSize(9);
    f.setBold(true);
    return {{FCaption, f, QRect(x, 0, width() - x, height())}};
}

void TSectionHeader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const TThemeColors& t = ThemeColors;
    p.fillRect(rect(), ToQColor(t.SectionBack));
    p.fillRect(QRect(0, height() - 1, width(), 1), ToQColor(t.SectionLine));
    p.setPen(ToQColor(t.SectionText));
    const std::string iconFont = IconFontName();
    if (!iconFont.empty()) {
        QFont f(QStr(iconFont));
        f.setPixelSize(std::max(1, Scale(10)));
        p.setFont(f);
        // A command header has its own glyph whatever its fold state; the other two show folded
        // and open.
        const uint16_t code = OnCommand ? 0xE8A7 : FCollapsed ? 0xE76C : 0xE70D;
        p.drawText(QRect(Scale(6), 0, Scale(16), height()), Qt::AlignLeft | Qt::AlignVCenter,
                   IconGlyph(code));
    }
    // Painting uses the same text, font and rectangle that PaintedTexts reports, so the two cannot
    // drift apart.
    const TPaintedText caption = PaintedTexts().front();
    p.setFont(caption.Font);
    p.drawText(caption.Room, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QStr(caption.Text));
}

void TSectionHeader::mousePressEvent(QMouseEvent* E) {
    if (E->button() != Qt::LeftButton) return;
    FPressed = true;
    FDownPoint = E->position().toPoint();
    FDragJustFinished = false;
}

void TSectionHeader::mouseMoveEvent(QMouseEvent* E) {
    auto* section = qobject_cast<TSectionOuter*>(parentWidget());
    if (!FPressed || section == nullptr) return;
    QWidget* host = HostOfSection(section);
    // In a host without a name MoveSection would do nothing, so no drag starts there.
    if (HostName(host).empty()) return;
    const QPoint pos = E->position().toPoint();
    // Small vertical movement still counts as a click. Once past the threshold the drag goes on
    // even if the pointer returns, and the override cursor is set once, to match the single
    // restore on release.
    if (!FDragging && std::abs(pos.y() - FDownPoint.y()) >= Scale(6)) {
        FDragging = true;
        QApplication::setOverrideCursor(Qt::DragMoveCursor);
    }
    if (!FDragging) return;
    int markerY = 0;
    // Only the marker position is used here; the index is worked out again on release.
    DropIndex(host, section, mapTo(host, pos).y(), markerY);
    if (!gDropMarker) {
        gDropMarker = new QWidget;
        gDropMarker->setAutoFillBackground(true);
    }
    QPalette pal = gDropMarker->palette();
    pal.setColor(QPalette::Window, ToQColor(ThemeColors.Accent));
    gDropMarker->setPalette(pal);
    // Changing the parent hides a widget, so show must follow, and raise puts the marker above the
    // sections.
    gDropMarker->setParent(host);
    gDropMarker->setGeometry(0, std::max(markerY - Scale(1), 0), host->width(), Scale(3));
    gDropMarker->show();
    gDropMarker->raise();
}

void TSectionHeader::mouseReleaseEvent(QMouseEvent* E) {
    auto* section = qobject_cast<TSectionOuter*>(parentWidget());
    if (E->button() == Qt::RightButton) {
        if (section != nullptr && !HostName(HostOfSection(section)).empty())
            ShowSectionMenu(section, E->globalPosition().toPoint());
        return;
    }
    if (E->button() != Qt::LeftButton) return;
    const bool wasPressed = FPressed;
    FPressed = false;
    if (FDragging) {
        FDragging = false;
        FDragJustFinished = true;
        QApplication::restoreOverrideCursor();
        if (gDropMarker) {
            gDropMarker->hide();
            // Taken out of the host so that the marker is not destroyed with it.
            gDropMarker->setParent(nullptr);
        }
        if (section != nullptr) {
            QWidget* host = HostOfSection(section);
            int markerY = 0;
            MoveSection(section, DropIndex(host, section, mapTo(host, E->position().toPoint()).y(), markerY));
        }
        return;
    }
    // Releasing outside the header cancels the click.
    if (wasPressed && rect().contains(E->position().toPoint())) Click();
}

void RegisterSectionHost(const std::string& Name, QWidget* Host) {
    if (Host == nullptr) return;
    for (auto& [n, h] : gHosts)
        if (h == Host) {
            // Registering a host again only renames it.
            n = Name;
            return;
        }
    gHosts.emplace_back(Name, QPointer<QWidget>(Host));
    WatchHost(Host);
}

// Starts with Control itself and climbs, so the nearest registered host wins.
QWidget* FindSectionHost(QWidget* Control) {
    for (QWidget* w = Control; w != nullptr; w = w->parentWidget())
        for (const auto& [n, h] : gHosts)
            if (h == w) return w;
    return nullptr;
}

std::string HostName(QWidget* Host) {
    // The null test matters: a null Host would otherwise equal the entry of a destroyed host and
    // get its name.
    for (const auto& [n, h] : gHosts)
        if (Host != nullptr && h == Host) return n;
    return "";
}

QWidget* AddSection(QWidget* Parent, const std::string& Caption, int Position, const std::string& Key,
                    QWidget* Content) {
    QWidget* host = FindSectionHost(Parent);
    int group = 0;
    // A section asked for on a container inside a host is placed in the host directly; the tag of
    // the container becomes its group and sorts before Position.
    if (host != nullptr && host != Parent) group = Parent->property("zorvTag").toInt();
    if (host == nullptr) {
        host = Parent;
        WatchHost(host);
    }
    auto* s = new TSectionOuter(host);
    s->CreationIndex = ++gSectionCounter;
    s->Position = Position;
    s->Group = group;
    // The y given here is provisional; ArrangeHost below sets the real one.
    s->setGeometry(0, Position, host->width(), Scale(26));
    s->Header = new TSectionHeader(s, Caption);
    s->Header->Key = Key.empty() ? SectionKeyOf(Caption) : Key;
    s->Key = s->Header->Key;
    QWidget* content = Content != nullptr ? Content : new QWidget;
    content->setParent(s);
    // setParent hides a widget, so the content must be shown before a stored fold may hide it
    // again.
    content->show();
    s->Header->Content = content;
    content->installEventFilter(s);
    // ChildAdded reports only later children; those the content brings along get the filter here.
    for (QWidget* c : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        c->installEventFilter(s);
    if (!SectionsIniFile.empty()) {
        try {
            TQxMemIniFile ini(SectionsIniFile);
            if (ini.ReadBool("Sections", s->Key, false)) s->Header->SetCollapsed(true);
        } catch (const Exception&) {
        }
    }
    s->UpdateHeight();
    s->show();
    ArrangeHost(s);
    return content;
}

void AddCommandSection(QWidget* Parent, const std::string& Caption, int Position,
                       std::function<void()> Handler) {
    QWidget* content = AddSection(Parent, Caption, Position);
    auto* s = qobject_cast<TSectionOuter*>(content->parentWidget());
    content->hide();
    s->Header->OnCommand = std::move(Handler);
    // Hiding the content is not an event the filter reacts to, so the section is shrunk to its
    // header explicitly.
    s->UpdateHeight();
    ArrangeHost(s);
}

std::vector<TSectionOuter*> SortSections(QWidget* Host, bool ByScreenPosition, bool UseSavedOrder) {
    std::vector<TSectionOuter*> list;
    if (Host == nullptr) return list;
    for (TSectionOuter* s : Host->findChildren<TSectionOuter*>(Qt::FindDirectChildrenOnly))
        list.push_back(s);
    if (ByScreenPosition) {
        // Equal y values keep the order in which the host lists its children.
        std::stable_sort(list.begin(), list.end(),
                         [](TSectionOuter* a, TSectionOuter* b) { return a->y() < b->y(); });
        return list;
    }
    std::vector<TSectionSortItem> items;
    for (TSectionOuter* s : list)
        items.push_back({s->Group, s->Position, s->CreationIndex, s->Key});
    const std::vector<int> order =
        SectionOrder(items, UseSavedOrder ? SavedOrder(Host) : std::vector<std::string>{});
    std::vector<TSectionOuter*> out;
    for (int i : order)
        out.push_back(list[size_t(i)]);
    return out;
}

void StackSections(QWidget* Host, const std::vector<TSectionOuter*>& List) {
    int t = 0;
    for (TSectionOuter* s : List) {
        s->resize(Host->width(), s->height());
        // Must follow the resize, since header and content take their width from the section.
        s->UpdateHeight();
        s->move(0, t);
        // A hidden section still advances by 1, so the y values stay distinct and sorting by
        // position keeps its place. At scale 1, heights 26, hidden, 131 start at 0, 29 and 30, and
        // t ends at 164.
        t += s->isHidden() ? 1 : s->height() + Scale(2) + 1;
    }
    // A host inside a scroll area grows with its sections so that all of them can be reached.
    if (Host->parentWidget() != nullptr &&
        qobject_cast<QScrollArea*>(Host->parentWidget()->parentWidget()) != nullptr)
        Host->setMinimumHeight(t);
}

void ArrangeHost(QWidget* Control) {
    QWidget* host = FindSectionHost(Control);
    if (host == nullptr) {
        // an unregistered parent still stacks its sections, in default order
        auto* s = qobject_cast<TSectionOuter*>(Control);
        host = s != nullptr ? s->parentWidget() : Control;
    }
    if (host != nullptr) StackSections(host, SortSections(host, false, true));
}

void MoveSection(TSectionOuter* Section, int Index) {
    QWidget* host = Section->parentWidget();
    if (HostName(host).empty()) return;
    std::vector<TSectionOuter*> list = SortSections(host, true, false);
    // Index counts the other sections only, as DropIndex does: A moved to 1 in A, B, C gives B, A,
    // C. Too large an index means the end.
    list.erase(std::remove(list.begin(), list.end(), Section), list.end());
    Index = std::clamp(Index, 0, int(list.size()));
    list.insert(list.begin() + Index, Section);
    StackSections(host, list);
    SaveSectionOrder(host, list);
}

void ResetSectionOrder(QWidget* Host) {
    const std::string name = HostName(Host);
    // Loaded first, so that the erase below also reaches an order nobody has asked for yet. Folded
    // states are left alone.
    LoadOrders();
    gOrders.erase(
        std::remove_if(gOrders.begin(), gOrders.end(), [&](auto& e) { return AsciiSameText(e.first, name); }),
        gOrders.end());
    if (!name.empty()) WithIni([&](TQxIniFile& ini) { ini.DeleteKey("SectionOrder", name); });
    StackSections(Host, SortSections(Host, false, false));
}

int DropIndex(QWidget* Host, TSectionOuter* Section, int Y, int& MarkerY) {
    std::vector<TSectionOuter*> others = SortSections(Host, true, false);
    others.erase(std::remove(others.begin(), others.end(), Section), others.end());
    MarkerY = 0;
    int count = 0;
    for (TSectionOuter* s : others) {
        if (!s->isHidden()) {
            // The middle of a section divides before from after. With others at 0 and 29, both 26
            // high, Y = 20 is past 13 but before 42, so the index is 1 and the marker stands at
            // 29. Hidden sections count in the index but are no targets.
            if (Y < s->y() + s->height() / 2) {
                MarkerY = s->y();
                return count;
            }
            MarkerY = s->y() + s->height();
        }
        ++count;
    }
    return count;
}

void SectionMenuAction(TSectionOuter* Section, int Action) {
    QWidget* host = Section->parentWidget();
    const std::vector<TSectionOuter*> list = SortSections(host, true, false);
    const int count = int(list.size());
    const int i = int(std::find(list.begin(), list.end(), Section) - list.begin());
    switch (Action) {
    case 0: {
        // Hidden neighbours are passed over, otherwise the section would seem not to move.
        int j = i - 1;
        while (j >= 1 && list[size_t(j)]->isHidden())
            --j;
        MoveSection(Section, std::max(j, 0));
        break;
    }
    case 1: {
        // Once the section is taken out, the next one slides down an index, so inserting at j puts
        // the section right behind it. At the end MoveSection clamps j.
        int j = i + 1;
        while (j < count - 1 && list[size_t(j)]->isHidden())
            ++j;
        MoveSection(Section, j);
        break;
    }
    case 2:
        MoveSection(Section, 0);
        break;
    case 3:
        MoveSection(Section, count);
        break;
    case 4:
        ResetSectionOrder(host);
        break;
    default:
        break;
    }
}

void RevealSection(QWidget* Content) {
    auto* s = Content != nullptr ? qobject_cast<TSectionOuter*>(Content->parentWidget()) : nullptr;
    if (s == nullptr) return;
    // Unfolded before scrolling, so that the full height is brought into view.
    s->Header->SetCollapsed(false);
    QWidget* host = s->parentWidget();
    // The parent of a scrolled widget is the viewport, and the scroll area is one level above it.
    if (host != nullptr && host->parentWidget() != nullptr)
        if (auto* sa = qobject_cast<QScrollArea*>(host->parentWidget()->parentWidget()))
            sa->ensureWidgetVisible(s);
}

void ExpandSectionExclusive(QWidget* Content) {
    auto* s = Content != nullptr ? qobject_cast<TSectionOuter*>(Content->parentWidget()) : nullptr;
    if (s == nullptr) return;
    for (TSectionOuter* o : SortSections(s->parentWidget(), true, false))
        if (o != s && o->Header->Content != nullptr && !o->Header->OnCommand) o->Header->SetCollapsed(true);
    RevealSection(Content);
}

// The next use of an order reads the settings file again. Existing sections and host watchers
// stay.
void ResetSectionState() {
    gHosts.clear();
    gOrders.clear();
    gOrdersLoaded = false;
}
