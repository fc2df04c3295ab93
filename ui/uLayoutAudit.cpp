/*
 * Finds cut texts, children reaching outside their parent and overlapping siblings in a window,
 * and reports each as a line of text. AuditLayout starts the work: BuildAuditTree walks the live
 * widgets through Node and copies bounds, captions and measured sizes into a TAuditNode tree, and
 * AuditFindings then works on that tree alone. AuditChildren carries the recursion, comparing
 * bounds and handing the shown children to TextChecks. Node and TextChecks depend on each other
 * through the node's fields, so a change to what one fills in for a kind needs a matching change
 * in the other.
 */
#include "uLayoutAudit.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitterHandle>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include <algorithm>
#include <fmt/printf.h>

#include "uFlatCtrls.h"
#include "uPaintedTexts.h"
#include "uTheme.h"
#include "uUIHelpers.h"

// Pairs are taken from left to right: "Save && E&xit" gives "Save & Exit", and "&&&" gives a
// single "&" because the lone one left at the end is dropped.
std::string StripAccelerators(const std::string& Text) {
    std::string out;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '&') {
            out += Text[i];
        } else if (i + 1 < Text.size() && Text[i + 1] == '&') {
            out += '&';
            ++i;
        }
    }
    return out;
}

namespace {

std::string Quote60(const std::string& s) {
    // the first 60 characters, not bytes
    const QString q = QStr(s);
    return StdStr(q.left(60));
}

// Appends the text findings of one node without looking at its children. The lists are read by a
// common index, so Items must match ItemWidths wherever a finding quotes an item.
void TextChecks(const std::string& Win, const TAuditNode& C, int Ppi, std::vector<std::string>& Out) {
    int w = C.Bounds.width(), h = C.Bounds.height();
    switch (C.Kind) {
    case akLabel:
        if (C.Text.empty()) break;
        if (!C.TextRoom.isEmpty()) w = C.TextRoom.width(), h = C.TextRoom.height();
        if (C.WordWrap) {
            if (C.WrappedHeight > h + 2)
                Out.push_back(fmt::sprintf("%s: TEXT CUT %s (wrapped text needs %d px, height %d): \"%s\"",
                                           Win, C.Path, C.WrappedHeight, h, Quote60(C.Text)));
        } else if (C.OneLineWidth > w + 2) {
            // A label said to follow its text is measured too: one given a fixed width (or
            // squeezed by a layout) cuts its translation as any other.
            Out.push_back(fmt::sprintf("%s: TEXT CUT %s (one line needs %d px, width %d): \"%s\"", Win,
                                       C.Path, C.OneLineWidth, w, Quote60(C.Text)));
        } else if (C.LinesHeight > h + 2) {
            Out.push_back(fmt::sprintf("%s: TEXT CUT %s (its lines need %d px, height %d): \"%s\"", Win,
                                       C.Path, C.LinesHeight, h, Quote60(C.Text)));
        }
        break;
    case akCheck: {
        // The allowance grows with the dpi. A caption of 85 px needs 105 at 96 dpi, so a width of
        // 103 passes and 102 is reported; at 144 dpi it needs 115.
        const int need = C.CaptionWidth + 20 * Ppi / 96;
        if (!C.AutoSize && need > w + 2)
            Out.push_back(fmt::sprintf("%s: TEXT CUT %s (needs %d px, width %d): \"%s\"", Win, C.Path, need,
                                       w, C.Text));
        break;
    }
    case akButton: {
        // These 6 px are not scaled by Ppi, and there is no tolerance: a need of 80 is reported at
        // a width of 79.
        const int need = C.CaptionWidth + 6;
        if (need > w)
            Out.push_back(fmt::sprintf("%s: TEXT CUT %s (needs %d px, width %d): \"%s\"", Win, C.Path, need,
                                       w, C.Text));
        break;
    }
    case akRadioGroup: {
        // The max keeps a column count of 0 from dividing by zero. A client width of 200 in 3
        // columns gives 66, so at 96 dpi an item of 42 px passes and one of 43 px is reported.
        const int column = C.ClientWidth / std::max(C.Columns, 1);
        for (size_t i = 0; i < C.ItemWidths.size(); ++i) {
            const int need = C.ItemWidths[i] + 24 * Ppi / 96;
            if (need > column)
                Out.push_back(fmt::sprintf("%s: TEXT CUT %s item %d (needs %d px, column %d): \"%s\"", Win,
                                           C.Path, int(i), need, column, C.Items[i]));
        }
        [[fallthrough]];
    }
    case akGroupBox:
        if (!C.Text.empty() && C.CaptionWidth + 16 > w)
            Out.push_back(fmt::sprintf("%s: TEXT CUT %s caption (needs %d px, width %d)", Win, C.Path,
                                       C.CaptionWidth + 16, w));
        break;
    case akCombo: {
        int widest = 0;
        for (int x : C.ItemWidths)
            widest = std::max(widest, x);
        const int need = widest + 26 * Ppi / 96;
        // Without the test for items, an empty combo box would still need 26 px at 96 dpi and a
        // narrow one would be reported.
        if (!C.ItemWidths.empty() && need > w + 2)
            Out.push_back(
                fmt::sprintf("%s: combo items wider than %s (needs %d px, width %d)", Win, C.Path, need, w));
        break;
    }
    case akEdit:
        if (!C.Text.empty() && C.CaptionWidth > C.TextRoom.width() + 2)
            Out.push_back(fmt::sprintf("%s: TEXT CUT %s placeholder (needs %d px, room %d): \"%s\"", Win,
                                       C.Path, C.CaptionWidth, C.TextRoom.width(), Quote60(C.Text)));
        break;
    case akHeader:
        for (size_t i = 0; i < C.ItemWidths.size() && i < C.SectionWidths.size(); ++i) {
            const int need = C.ItemWidths[i] + 10 * Ppi / 96;
            // A section of width 0 shows nothing and is passed over. The reported number counts
            // the sections Node kept, so hidden columns are not included.
            if (C.SectionWidths[i] > 0 && need > C.SectionWidths[i] + 2)
                Out.push_back(fmt::sprintf("%s: TEXT CUT %s column %d (needs %d px, width %d): \"%s\"", Win,
                                           C.Path, int(i), need, C.SectionWidths[i], C.Items[i]));
        }
        break;
    case akTabBar:
        // A tab elided, or pushed behind the bar's scroll arrows, hides its caption.
        for (size_t i = 0; i < C.ItemWidths.size() && i < C.SectionWidths.size(); ++i) {
            const int need = C.ItemWidths[i] + 8 * Ppi / 96;
            // The shown width is 0 or less for a tab wholly out of view, so even a short caption
            // is reported there; the message prints such a width as 0.
            if (need > C.SectionWidths[i] + 2)
                Out.push_back(fmt::sprintf("%s: TEXT CUT %s tab %d (needs %d px, shown %d): \"%s\"", Win,
                                           C.Path, int(i), need, std::max(0, C.SectionWidths[i]),
                                           C.Items[i]));
        }
        break;
    case akPainted:
        // Painted past its room or past the widget's edge, a text is cut as a label's would be.
        for (size_t i = 0; i < C.Items.size(); ++i) {
            // A room that misses the widget entirely becomes an empty rectangle, so its text
            // counts as cut. Wrapped texts carry a width of 0, which leaves them to the height
            // test.
            const QRect room = C.Rooms[i].intersected(QRect(0, 0, w, h));
            if (C.ItemWidths[i] > room.width() + 2)
                Out.push_back(fmt::sprintf("%s: TEXT CUT %s painted text (needs %d px, room %d): \"%s\"", Win,
                                           C.Path, C.ItemWidths[i], std::max(0, room.width()),
                                           Quote60(C.Items[i])));
            else if (C.ItemHeights[i] > room.height() + 2)
                Out.push_back(
                    fmt::sprintf("%s: TEXT CUT %s painted text (its lines need %d px, room %d): \"%s\"", Win,
                                 C.Path, C.ItemHeights[i], std::max(0, room.height()), Quote60(C.Items[i])));
        }
        break;
    default:
        break;
    }
}

// Checks the children of one node, then descends. A child that is hidden or has no area is dropped
// together with its whole subtree. The top node's own texts are not checked, since TextChecks is
// given children only. Findings come depth first: the geometry of one level, then for each child
// its texts and its descendants.
void AuditChildren(const std::string& Win, const TAuditNode& Parent, int Ppi, std::vector<std::string>& Out) {
    constexpr int margin = 2;
    std::vector<const TAuditNode*> shown;
    for (const TAuditNode& c : Parent.Children)
        if (c.Shown && c.Bounds.width() > 0 && c.Bounds.height() > 0) shown.push_back(&c);
    // Free children skip only the position and overlap rules; their texts and their own children
    // are still checked below.
    if (!Parent.FreeChildren) {
        const int cw = Parent.ClientWidth, ch = Parent.ClientHeight;
        for (const TAuditNode* c : shown) {
            const QRect& b = c->Bounds;
            // In a client 300 px wide, a child ending at 302 passes and one ending at 303 is
            // reported.
            if (b.x() + b.width() > cw + margin || b.y() + b.height() > ch + margin || b.x() < -margin ||
                b.y() < -margin)
                Out.push_back(fmt::sprintf("%s: OUTSIDE %s (%d,%d %dx%d) parent client %dx%d", Win, c->Path,
                                           b.x(), b.y(), b.width(), b.height(), cw, ch));
        }
        for (size_t i = 0; i < shown.size(); ++i) {
            // Qt can lay a thin splitter handle over its neighbours to keep it easy to grab, so
            // handles are left out of the overlap test. The test against the parent above still
            // covers them.
            if (shown[i]->Kind == akSplitter) continue;
            for (size_t j = i + 1; j < shown.size(); ++j) {
                if (shown[j]->Kind == akSplitter) continue;
                const QRect a = shown[i]->Bounds, b = shown[j]->Bounds;
                // Size of the common rectangle, negative when the two are apart. With both 100 px
                // wide, siblings at x 0 and 97 share 3 px and overlap if the common height also
                // exceeds 2; at x 0 and 98 they pass.
                const int w = std::min(a.x() + a.width(), b.x() + b.width()) - std::max(a.x(), b.x());
                const int h = std::min(a.y() + a.height(), b.y() + b.height()) - std::max(a.y(), b.y());
                if (w > margin && h > margin)
                    Out.push_back(fmt::sprintf("%s: OVERLAP %s (%d,%d %dx%d) x %s (%d,%d %dx%d)", Win,
                                               shown[i]->Path, a.x(), a.y(), a.width(), a.height(),
                                               shown[j]->Path, b.x(), b.y(), b.width(), b.height()));
            }
        }
    }
    for (const TAuditNode* c : shown) {
        TextChecks(Win, *c, Ppi, Out);
        AuditChildren(Win, *c, Ppi, Out);
    }
}

int OneLine(const QWidget* W, const std::string& Text) {
    return QFontMetrics(W->font()).horizontalAdvance(QStr(Text));
}

// Widest line and height of all lines of a text without word wrap.
QSize Lines(const QFont& Font, const std::string& Text) {
    const QFontMetrics fm(Font);
    // An empty text still gives one empty line, and a closing line break adds another, so two
    // lines that both end in a break count as three.
    const QStringList lines = QStr(Text).split(QLatin1Char('\n'));
    int widest = 0;
    for (const QString& l : lines)
        widest = std::max(widest, fm.horizontalAdvance(l));
    return {widest, int(lines.size()) * fm.lineSpacing()};
}

int Wrapped(const QFont& Font, const std::string& Text, int Width) {
    // The 10000 px only give the text space to run down; the result is the height it takes up. The
    // width is raised to at least 1 because a text room may have none.
    return QFontMetrics(Font)
        .boundingRect(QRect(0, 0, std::max(Width, 1), 10000), Qt::TextWordWrap, QStr(Text))
        .height();
}

// Only a scrolling control's children may lie outside it or under each other: what a window, a
// tab page or a stack of pages shows is all in view at once, so it is checked like any panel.
bool FreeParent(const QWidget* W) {
    // Holds for the scrolling control and its direct children, the viewport among them. A panel
    // placed in a QScrollArea is one level deeper, so its own children must fit and keep apart.
    return qobject_cast<const QAbstractScrollArea*>(W) ||
           (W->parentWidget() != nullptr &&
            qobject_cast<const QAbstractScrollArea*>(W->parentWidget()) != nullptr);
}

// Reads W and its descendants, leaving out child windows such as dialogs. The chain takes the
// first class that matches. A widget matching none stays akOther and gets geometry checks only, as
// do a tool button with its caption switched off, a filled-in line edit and a vertical header.
TAuditNode Node(QWidget* W, const QWidget* Window) {
    TAuditNode n;
    n.Path = AuditControlPath(W, Window);
    n.Bounds = W->geometry();
    // False also while an ancestor is hidden, so a tab page in the background or a window not yet
    // shown yields no findings for its contents.
    n.Shown = W->isVisible();
    n.ClientWidth = W->contentsRect().width();
    n.ClientHeight = W->contentsRect().height();
    n.FreeChildren = FreeParent(W);
    if (auto* l = qobject_cast<QLabel*>(W)) {
        n.Kind = akLabel;
        n.Text = StdStr(l->text());
        n.WordWrap = l->wordWrap();
        n.AutoSize = IsAutoSizeLabel(l);
        n.TextRoom = l->contentsRect().size();
        // A rich text, a picture or a text the label elides itself is not measured here.
        const bool rich = l->textFormat() == Qt::RichText ||
                          (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
        // When this is skipped the measures stay 0, which exceeds no limit in TextChecks. A label
        // without the property reads as false.
        if (!rich && !l->property("zorvElides").toBool()) {
            const QSize lines = Lines(l->font(), n.Text);
            n.OneLineWidth = lines.width();
            // Left at 0 for a text without line breaks, so a one-line label without word wrap is
            // tested for its width alone.
            n.LinesHeight = n.Text.find('\n') != std::string::npos ? lines.height() : 0;
            if (n.WordWrap) n.WrappedHeight = Wrapped(l->font(), n.Text, n.TextRoom.width());
        }
    } else if (auto* c = qobject_cast<TFlatCheck*>(W)) {
        n.Kind = akCheck;
        n.Text = c->Caption();
        n.CaptionWidth = OneLine(W, StripAccelerators(n.Text));
    } else if (qobject_cast<QCheckBox*>(W) || qobject_cast<QRadioButton*>(W)) {
        n.Kind = akCheck;
        n.Text = StdStr(static_cast<QAbstractButton*>(W)->text());
        n.CaptionWidth = OneLine(W, StripAccelerators(n.Text));
    } else if (auto* b = qobject_cast<TFlatButton*>(W)) {
        n.Kind = akButton;
        n.Text = b->Caption();
        n.CaptionWidth = OneLine(W, StripAccelerators(n.Text));
    } else if (auto* sp = qobject_cast<TFlatSpeed*>(W); sp != nullptr && sp->ShowCaption) {
        // A tool button draws its picture and its caption side by side, centred.
        n.Kind = akButton;
        n.Text = sp->Caption();
        n.CaptionWidth = sp->Caption().empty() ? 0 : OneLine(W, n.Text);
        // The picture counts only beside a caption. A caption of 60 px, a picture of 16 and a
        // Scale(4) of 4 make 80, for which TextChecks asks 86.
        if (n.CaptionWidth > 0 && sp->Images != nullptr && sp->ImageIndex >= 0)
            n.CaptionWidth += sp->Images->Size() + Scale(4);
    } else if (auto* pb = qobject_cast<QPushButton*>(W)) {
        n.Kind = akButton;
        n.Text = StdStr(pb->text());
        n.CaptionWidth = OneLine(W, StripAccelerators(n.Text));
    } else if (auto* rg = qobject_cast<TFlatRadioGroup*>(W)) {
        n.Kind = akRadioGroup;
        n.Text = rg->Caption();
        n.CaptionWidth = OneLine(W, n.Text);
        n.Items = rg->Items();
        n.Columns = rg->Columns();
        for (const std::string& s : n.Items)
            n.ItemWidths.push_back(OneLine(W, StripAccelerators(s)));
    } else if (auto* gb = qobject_cast<TFlatGroupBox*>(W)) {
        n.Kind = akGroupBox;
        n.Text = gb->Caption();
        n.CaptionWidth = OneLine(W, n.Text);
    } else if (auto* qg = qobject_cast<QGroupBox*>(W)) {
        n.Kind = akGroupBox;
        n.Text = StdStr(qg->title());
        n.CaptionWidth = OneLine(W, n.Text);
    } else if (auto* cb = qobject_cast<QComboBox*>(W)) {
        n.Kind = akCombo;
        for (int i = 0; i < cb->count(); ++i)
            n.ItemWidths.push_back(OneLine(W, StdStr(cb->itemText(i))));
    } else if (qobject_cast<QSplitterHandle*>(W)) {
        n.Kind = akSplitter;
    } else if (auto* e = qobject_cast<QLineEdit*>(W); e != nullptr && e->text().isEmpty()) {
        n.Kind = akEdit;
        n.Text = StdStr(e->placeholderText());
        n.CaptionWidth = OneLine(W, n.Text);
        // With no text margins and a Scale(8) of 8, contents 120 px wide leave a room of 112: a
        // placeholder of 114 px passes, one of 115 is reported.
        const QMargins m = e->textMargins();
        // The frame and the edit's own side margins (2 px each side at 96 dpi).
        n.TextRoom = e->contentsRect().size() - QSize(m.left() + m.right() + Scale(8), 0);
    } else if (auto* h = qobject_cast<QHeaderView*>(W);
               h != nullptr && h->orientation() == Qt::Horizontal && h->model() != nullptr) {
        n.Kind = akHeader;
        const QFontMetrics fm(h->font());
        for (int i = 0; i < h->count(); ++i) {
            // Skipped before any of the three lists grows, which keeps them matching index for
            // index.
            if (h->isSectionHidden(i)) continue;
            const std::string t = StdStr(h->model()->headerData(i, Qt::Horizontal).toString());
            n.Items.push_back(t);
            n.ItemWidths.push_back(fm.horizontalAdvance(QStr(t)));
            n.SectionWidths.push_back(h->sectionSize(i));
        }
    } else if (auto* tb = qobject_cast<QTabBar*>(W)) {
        n.Kind = akTabBar;
        const QFontMetrics fm(tb->font());
        for (int i = 0; i < tb->count(); ++i) {
            if (!tb->isTabVisible(i)) continue;
            const QRect r = tb->tabRect(i);
            const std::string t = StdStr(tb->tabText(i).remove('&'));
            n.Items.push_back(t);
            n.ItemWidths.push_back(fm.horizontalAdvance(QStr(t)));
            // The part of the tab inside the bar; QRect::right is inclusive, hence the - 1 and +
            // 1. In a bar 200 px wide, a tab from 180 to 259 shows 199 - 180 + 1 = 20 px, and one
            // starting at 250 gives -50.
            n.SectionWidths.push_back(std::min(r.right(), tb->width() - 1) - std::max(r.left(), 0) + 1);
        }
    }
    // Comes after the chain, so a widget that paints its own texts ends as akPainted whichever
    // class matched before.
    if (const auto* painter = dynamic_cast<const TPaintsTexts*>(W)) {
        n.Kind = akPainted;
        for (const TPaintedText& t : painter->PaintedTexts()) {
            const QSize lines = Lines(t.Font, t.Text);
            n.Items.push_back(t.Text);
            n.ItemWidths.push_back(t.WordWrap ? 0 : lines.width());
            n.ItemHeights.push_back(t.WordWrap ? Wrapped(t.Font, t.Text, t.Room.width()) : lines.height());
            n.Rooms.push_back(t.Room);
        }
    }
    // The items of a radio group are measured by the group itself.
    if (n.Kind != akRadioGroup)
        for (QObject* o : W->children())
            if (auto* c = qobject_cast<QWidget*>(o); c != nullptr && !c->isWindow())
                n.Children.push_back(Node(c, Window));
    return n;
}

} // namespace

// Walks upwards and puts each name in front, giving for example "pnlTop.<QLabel>". The window
// itself gives an empty path; if Window is no ancestor, the walk ends at the topmost widget.
std::string AuditControlPath(const QWidget* Control, const QWidget* Window) {
    std::string path;
    for (const QWidget* w = Control; w != nullptr && w != Window; w = w->parentWidget()) {
        const std::string name = w->objectName().isEmpty()
                                     ? "<" + std::string(w->metaObject()->className()) + ">"
                                     : StdStr(w->objectName());
        path = path.empty() ? name : name + "." + path;
    }
    return path;
}

// Ppi should be the dpi the widths were measured at, because the scaled allowances are added to
// them.
std::vector<std::string> AuditFindings(const std::string& WindowName, const TAuditNode& Window, int Ppi) {
    std::vector<std::string> out;
    AuditChildren(WindowName, Window, Ppi, out);
    return out;
}

// Window is both the starting widget and the point where paths end. It must not be null, which
// AuditLayout tests beforehand.
TAuditNode BuildAuditTree(QWidget* Window) {
    return Node(Window, Window);
}

void AuditLayout(QWidget* Window, std::vector<std::string>& Findings) {
    // Cleared before the null test, so a null window leaves an empty list and not the findings of
    // an earlier call.
    Findings.clear();
    if (Window == nullptr) return;
    const std::string name = Window->objectName().isEmpty()
                                 ? "<" + std::string(Window->metaObject()->className()) + ">"
                                 : StdStr(Window->objectName());
    Findings = AuditFindings(name, BuildAuditTree(Window), ScreenPixelsPerInch());
}
