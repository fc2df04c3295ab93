/*
 * Walks the widget tree of a window and turns each text it finds into a row of kind, path, text
 * and a visibility mark. CollectTourTexts takes one picture of the window first, then lets the
 * collector recurse through the visible children, and last goes through the menus, which are
 * windows of their own. For captions whose area is known, the mark comes from counting pixels in
 * that picture; the other rows are marked visible unchecked. TourTextLine then makes one line of
 * the report from a row.
 */
#include "uTextAudit.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <map>

#include "uCommon.h"
#include "uFlatCtrls.h"
#include "uLayoutAudit.h"
#include "uPaintedTexts.h"
#include "uUIHelpers.h"

namespace {

// State shared by the whole walk. It is filled by position in CollectTourTexts, so the order of
// the fields matters; Out refers to the caller's vector, which must outlive the collector.
struct TCollector {
    QWidget* Window;
    QImage Picture;
    std::vector<TTourText>& Out;

    void Add(const char* Kind, const QWidget* W, const std::string& Text, bool Visible = true) {
        std::string t = StripAccelerators(Text);
        // Blank texts give no row, so callers may pass empty captions without a check.
        if (TrimText(t).empty()) return;
        Out.push_back({Kind, W == Window ? "<window>" : AuditControlPath(W, Window), t, Visible});
    }
    void Add(const char* Kind, const QWidget* W, const QString& Text, bool Visible = true) {
        Add(Kind, W, StdStr(Text), Visible);
    }

    // Whether the part Area of W (in W's coordinates) shows anything but one colour: a caption
    // in its background's colour leaves no pixel that differs from the rest.
    bool Shows(const QWidget* W, QRect Area) const {
        // Without a picture nothing can be judged, and in doubt a caption counts as visible.
        if (Picture.isNull()) return true;
        // Only a caption wholly on the screen can be judged (not one partly scrolled away or covered).
        const QRect shown = Area.intersected(W->visibleRegion().boundingRect());
        // At least nine tenths must show each way: of a caption 100 wide, 89 shown gives 890 < 900
        // and it is not judged.
        if (Area.isEmpty() || shown.width() * 10 < Area.width() * 9 ||
            shown.height() * 10 < Area.height() * 9)
            return true;
        // The picture is in device pixels, the widget in logical ones: at a ratio of 2 the point
        // (10, 5) is read at (20, 10).
        const qreal ratio = Picture.devicePixelRatio();
        const QPoint at = W->mapTo(Window, shown.topLeft());
        const QRect r = QRect(QPoint(int(at.x() * ratio), int(at.y() * ratio)),
                              QSize(int(shown.width() * ratio), int(shown.height() * ratio)))
                            .intersected(Picture.rect());
        if (r.isEmpty()) return true;
        // The most frequent colour is taken as the background; the mask drops alpha so that equal
        // colours are counted together.
        std::map<QRgb, int> counts;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                ++counts[Picture.pixel(x, y) & 0xFFFFFFu];
        const QRgb back = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                              return a.second < b.second;
                          })->first;
        // Antialiased text has at least a few pixels clearly apart from its background. A row or a
        // column mostly apart is a line (a focus frame, a border), not text, and does not count.
        const auto apart = [&](int x, int y) {
            // The differences of the three channels are summed: on black, a grey of 20 gives 60
            // and is not apart, a grey of 21 gives 63 and is.
            const QRgb c = Picture.pixel(x, y);
            return std::abs(qRed(c) - qRed(back)) + std::abs(qGreen(c) - qGreen(back)) +
                       std::abs(qBlue(c) - qBlue(back)) >
                   60;
        };
        // The first pass counts the distinct pixels per row and column, because the second needs
        // the full counts to tell a line from text.
        std::vector<int> rows(size_t(r.height()), 0), columns(size_t(r.width()), 0);
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (apart(x, y)) ++rows[size_t(y - r.top())], ++columns[size_t(x - r.left())];
        // A pixel counts only if both its row and its column are less than 60 percent apart. In an
        // area 100 wide, a row with 60 such pixels is taken as a line, one with 59 is not.
        int distinct = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (apart(x, y) && rows[size_t(y - r.top())] * 10 < r.width() * 6 &&
                    columns[size_t(x - r.left())] * 10 < r.height() * 6)
                    ++distinct;
        return distinct >= 3;
    }

    void Menu(const QWidget* Owner, const QList<QAction*>& Actions, int Depth) {
        // The top level is 0, so five levels are read; the limit also ends a menu that leads back
        // to itself.
        if (Depth > 4) return;
        for (QAction* a : Actions) {
            if (a->isSeparator() || !a->isVisible()) continue;
            // What follows a tab is the shortcut: "Open\tCtrl+O" is listed as "Open".
            Add("menu", Owner, a->text().section(QLatin1Char('\t'), 0, 0));
            // QAction derives a tooltip from its text when none is set, so the "Open" of "&Open"
            // is no text of its own and gets no row.
            if (!a->toolTip().isEmpty() && a->toolTip() != a->text() &&
                a->toolTip() != QString(a->text()).remove(QLatin1Char('&')))
                Add("tooltip", Owner, a->toolTip());
            // Submenus are read from their actions, so they need not be open.
            if (QMenu* m = a->menu()) Menu(Owner, m->actions(), Depth + 1);
        }
    }

    void Headers(const QAbstractItemView* View, const QHeaderView* H, Qt::Orientation O) {
        if (H == nullptr || !H->isVisible() || View->model() == nullptr) return;
        const int n = O == Qt::Horizontal ? View->model()->columnCount() : View->model()->rowCount();
        // The cap keeps a long table, above all its row numbers, from flooding the report.
        for (int i = 0; i < n && i < 200; ++i)
            if (!H->isSectionHidden(i))
                Add("header", View, View->model()->headerData(i, O, Qt::DisplayRole).toString());
    }

    void Widget(QWidget* W) {
        // A hidden widget ends the walk here, children included, so the pages of a tab widget that
        // are not in front give no rows.
        if (!W->isVisible()) return;
        // Dialogs and popup menus can be children of the window and yet windows themselves; they
        // are not in its picture.
        if (W->isWindow() && W != Window) return;
        if (W == Window) Add("title", W, W->windowTitle());
        if (!W->toolTip().isEmpty()) Add("tooltip", W, W->toolTip());
        if (auto* l = qobject_cast<QLabel*>(W)) {
            QString text = l->text();
            const bool rich = l->textFormat() == Qt::RichText ||
                              (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
            // The markup is removed so that the row holds the words the user reads and no tags.
            if (rich) text = QTextDocumentFragment::fromHtml(text).toPlainText();
            if (!text.trimmed().isEmpty()) Add("label", W, text, Shows(W, l->contentsRect()));
        } else if (auto* c = qobject_cast<TFlatCheck*>(W)) {
            // The strip at the left is kept out of the judged area, or what is drawn there could
            // pass for a visible caption.
            const int box = Scale(13) + Scale(2);
            Add("check", W, c->Caption(), Shows(W, W->rect().adjusted(box, 0, 0, 0)));
        } else if (auto* s = qobject_cast<TFlatSpeed*>(W)) {
            if (s->ShowCaption) Add("button", W, s->Caption());
        } else if (auto* fc = qobject_cast<TFlatControl*>(W)) {
            // Two pixels are cut off each side so that a border does not count as text.
            Add("button", W, fc->Caption(), Shows(W, W->rect().adjusted(2, 2, -2, -2)));
        } else if (qobject_cast<QCheckBox*>(W) || qobject_cast<QRadioButton*>(W)) {
            // Both classes derive from QAbstractButton, so this branch has to stand before the
            // general button branch below.
            auto* b = static_cast<QAbstractButton*>(W);
            QStyleOptionButton o;
            o.initFrom(b);
            o.text = b->text();
            const bool check = qobject_cast<QCheckBox*>(W) != nullptr;
            const QRect area = b->style()->subElementRect(
                check ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents, &o, b);
            // The caption lies inside the focus frame; the frame itself is no text.
            const QRect focus = b->style()->subElementRect(
                check ? QStyle::SE_CheckBoxFocusRect : QStyle::SE_RadioButtonFocusRect, &o, b);
            // A style may give a focus rectangle too small to shrink; then the whole contents area
            // is judged instead.
            const QRect inner = focus.adjusted(2, 2, -2, -2).intersected(area);
            Add("check", W, b->text(), Shows(W, inner.isEmpty() ? area : inner));
        } else if (auto* b = qobject_cast<QAbstractButton*>(W)) {
            if (!b->text().isEmpty()) Add("button", W, b->text());
            // menu() belongs to QPushButton and QToolButton and not to their common base, hence
            // the two casts.
            QMenu* m = nullptr;
            if (auto* pb = qobject_cast<QPushButton*>(W)) m = pb->menu();
            if (auto* tb = qobject_cast<QToolButton*>(W)) m = tb->menu();
            if (m != nullptr) Menu(W, m->actions(), 0);
        } else if (auto* g = qobject_cast<QGroupBox*>(W)) {
            Add("group", W, g->title());
        } else if (auto* fg = qobject_cast<TFlatGroupBox*>(W)) {
            Add("group", W, fg->Caption());
        } else if (auto* rg = qobject_cast<TFlatRadioGroup*>(W)) {
            Add("group", W, rg->Caption());
            for (const std::string& item : rg->Items())
                Add("radio", W, item);
        } else if (auto* tb = qobject_cast<QTabBar*>(W)) {
            for (int i = 0; i < tb->count(); ++i)
                if (tb->isTabVisible(i)) Add("tab", W, tb->tabText(i));
        } else if (auto* cb = qobject_cast<QComboBox*>(W)) {
            // The text in an editable box may be the user's own, so just the placeholder is read;
            // a fixed list is reported with all its items.
            if (cb->isEditable()) {
                if (cb->lineEdit() != nullptr) Add("placeholder", W, cb->lineEdit()->placeholderText());
            } else {
                for (int i = 0; i < cb->count(); ++i)
                    Add("combo", W, cb->itemText(i));
            }
        } else if (auto* e = qobject_cast<QLineEdit*>(W)) {
            Add("placeholder", W, e->placeholderText());
        } else if (auto* mb = qobject_cast<QMenuBar*>(W)) {
            Menu(W, mb->actions(), 0);
        } else if (auto* v = qobject_cast<QAbstractItemView*>(W)) {
            for (QHeaderView* h : v->findChildren<QHeaderView*>(Qt::FindDirectChildrenOnly))
                Headers(v, h, h->orientation());
        }
        // Page tabs, section captions, chart hints: the texts a widget paints itself.
        if (const auto* painter = dynamic_cast<const TPaintsTexts*>(W))
            for (const TPaintedText& t : painter->PaintedTexts())
                Add("painted", W, t.Text, Shows(W, t.Room.intersected(W->rect())));
        // A menu bar's actions were read in its own branch above.
        if (!W->actions().isEmpty() && qobject_cast<QMenuBar*>(W) == nullptr) Menu(W, W->actions(), 0);
        for (QObject* o : W->children())
            if (auto* c = qobject_cast<QWidget*>(o)) Widget(c);
    }
};

} // namespace

// A null window gives an empty list. Submenus are skipped in the last loop because Menu reaches
// them through their parent menu. Rows are not made unique: the same text can come from more than
// one path.
std::vector<TTourText> CollectTourTexts(QWidget* Window) {
    std::vector<TTourText> out;
    if (Window == nullptr) return out;
    TCollector c{Window, Window->grab().toImage(), out};
    c.Widget(Window);
    // Menus belong to the window as their own top-level widgets; their items are what the user reads.
    for (QMenu* m : Window->findChildren<QMenu*>())
        if (m->parentWidget() != nullptr && qobject_cast<QMenu*>(m->parentWidget()) == nullptr)
            c.Menu(Window, m->actions(), 0);
    return out;
}

// The row must stay one line with five columns: a tab in the text becomes a blank and "\r\n" a
// single "\n" mark. Step, Kind and Path go in unchanged, so they must hold no tab or line break.
std::string TourTextLine(const std::string& Step, const TTourText& T) {
    std::string text;
    for (const char ch : T.Text) {
        if (ch == '\r') continue;
        if (ch == '\n')
            text += "\\n";
        else if (ch == '\t')
            text += ' ';
        else
            text += ch;
    }
    return Step + "\t" + T.Kind + "\t" + T.Path + "\t" + (T.Visible ? "1" : "0") + "\t" + text;
}
