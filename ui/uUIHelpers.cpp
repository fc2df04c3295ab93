/*
 * Scales lengths to the screen and the user's settings, measures texts in a control's own font and
 * makes room for captions that have outgrown their places. Scale joins the screen resolution with
 * GuiScalePercent and FontFitPercent, and the fitting code takes its gaps and minimum widths
 * through it. AutoFitLayout does the main work: it shifts columns, then widens check boxes, then
 * heightens or re-flows labels, each step reading the geometry left by the one before, and finally
 * descends into the children. Dynamic properties on the widgets decide which of them it may touch.
 * The last functions fit single rows by taking width from a neighbour.
 */
#include "uUIHelpers.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLibraryInfo>
#include <QScreen>
#include <QTranslator>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "uFlatCtrls.h"
#include "uNumberFields.h"
#include "uTheme.h"
#include "uTranslate.h"

int GuiScalePercent = 100;
int FontFitPercent = 100;
// Above zero it replaces the resolution of the screen; zero or less asks the screen.
int ScreenPpiOverride = 0;

QString QStr(const std::string& S) {
    return QString::fromUtf8(S.data(), qsizetype(S.size()));
}
std::string StdStr(const QString& S) {
    return S.toUtf8().toStdString();
}

// There is one piece more than there are separators: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece.
std::vector<std::string> SplitText(const std::string& Text, char Sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t p = Text.find(Sep, start);
        out.push_back(Text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// The product is formed in 64 bits and halves round away from zero: 5 * 1 / 2 gives 3 and -5 * 1 /
// 2 gives -3. A zero divisor gives -1.
int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const int64_t p = int64_t(a) * int64_t(b);
    const bool negative = (p < 0) != (c < 0);
    const int64_t ap = std::llabs(p), ac = std::llabs(int64_t(c));
    const int64_t q = (ap + ac / 2) / ac;
    return int(negative ? -q : q);
}

// The two percentages multiply: 125 and 110 give 137.5, rounded to 138.
int UiScalePercent() {
    return MulDiv(GuiScalePercent, FontFitPercent, 100);
}

int ScreenPixelsPerInch() {
    if (ScreenPpiOverride > 0) return ScreenPpiOverride;
    // Without an application or a screen, 96 stands in, which scales nothing at 100 percent.
    if (qGuiApp == nullptr) return 96;
    const QScreen* s = QGuiApplication::primaryScreen();
    if (s == nullptr) return 96;
    const int ppi = int(s->logicalDotsPerInch() + 0.5);
    return ppi > 0 ? ppi : 96;
}

int ScaleBy(int v, int ppi, int percent) {
    // 9600 is 96 pixels per inch times 100 percent: 26 at 144 and 100 percent becomes 39.
    return MulDiv(v, ppi * percent, 9600);
}

int UnscaleBy(int v, int ppi, int percent) {
    const int64_t d = int64_t(percent) * ppi;
    // A zero or negative scale would divide by zero or flip the sign, so the value comes back as
    // it is.
    if (d <= 0) return v;
    // Rounds positive lengths up, unlike ScaleBy: at 120 pixels per inch 5 scales to 6, and 6 goes
    // back to 5.
    return int((int64_t(v) * 9600 + d - 1) / d);
}

int Scale(int v) {
    return ScaleBy(v, ScreenPixelsPerInch(), UiScalePercent());
}
int Unscale(int v) {
    return UnscaleBy(v, ScreenPixelsPerInch(), UiScalePercent());
}

int FontFitPercentOf(double factor) {
    const double r = 100.0 * factor;
    const int p = int(r < 0 ? r - 0.5 : r + 0.5);
    // Differences under 3 percent are ignored, so 1.02 gives 100 while 1.08 gives 108.
    return p < 103 ? 100 : p;
}

int ClampGuiScale(int percent) {
    return std::clamp(percent, 75, 200);
}

// Breaks at blanks as a word-wrapping label would and counts the lines. With a blank of 1 and
// Width 10, words of 4, 5 and 6 take two lines, as 4 + 1 + 5 just fits. An empty text has no
// lines, but a final line break adds an empty one.
int WrapLineCount(const std::function<int(const std::string&)>& WidthOf, const std::string& Text, int Width) {
    if (Text.empty()) return 0;
    const int blank = WidthOf(" ");
    int lines = 0;
    size_t start = 0;
    while (true) {
        size_t end = Text.find('\n', start);
        std::string line = Text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++lines;
        int running = 0;
        size_t ws = 0;
        while (true) {
            const size_t we = line.find(' ', ws);
            const std::string word = line.substr(ws, we == std::string::npos ? std::string::npos : we - ws);
            const int w = WidthOf(word);
            // A word wider than Width stays on a line of its own; without the test of running an
            // empty line would be counted before it.
            if (running > 0 && running + blank + w > Width) {
                ++lines;
                running = w;
            } else if (running > 0) {
                running += blank + w;
            } else {
                running = w;
            }
            if (we == std::string::npos) break;
            ws = we + 1;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

int TextWidthOf(const QWidget* Control, const std::string& Text) {
    return QFontMetrics(Control->font()).horizontalAdvance(QStr(Text));
}

int LineHeightOf(const QWidget* Control) {
    return QFontMetrics(Control->font()).boundingRect(QStringLiteral("Xy")).height();
}

int WrapLineCount(const QWidget* Control, const std::string& Text, int Width) {
    const QFontMetrics fm(Control->font());
    return WrapLineCount([&](const std::string& s) { return fm.horizontalAdvance(QStr(s)); }, Text, Width);
}

int WrappedTextHeight(const QWidget* Control, const std::string& Text, int Width) {
    return WrapLineCount(Control, Text, Width) * LineHeightOf(Control);
}

// Such widgets are placed by a layout or by other code, and AutoFitLayout does not shift them.
bool IsAligned(const QWidget* W) {
    if (W->property("zorvAligned").toBool()) return true;
    const QWidget* p = W->parentWidget();
    return p != nullptr && p->layout() != nullptr && p->layout()->indexOf(const_cast<QWidget*>(W)) >= 0;
}

bool IsAnchoredRight(const QWidget* W) {
    return W->property("zorvAnchorRight").toBool();
}

bool IsAutoSizeLabel(const QWidget* W) {
    const auto* l = qobject_cast<const QLabel*>(W);
    if (l == nullptr) return false;
    const QVariant v = l->property("zorvAutoSize");
    // The property decides if it was ever set; otherwise a label without word wrap counts as
    // sizing itself.
    return v.isValid() ? v.toBool() : !l->wordWrap();
}

void SetAutoSize(QWidget* W, bool On) {
    W->setProperty("zorvAutoSize", On);
    if (On) W->adjustSize();
}

namespace {

std::string CaptionOf(const QWidget* W) {
    if (const auto* l = qobject_cast<const QLabel*>(W)) return StdStr(l->text());
    if (const auto* c = qobject_cast<const TFlatCheck*>(W)) return c->Caption();
    if (const auto* b = qobject_cast<const TFlatButton*>(W)) return b->Caption();
    if (const auto* a = qobject_cast<const QAbstractButton*>(W)) return StdStr(a->text());
    return {};
}

bool IsLabel(const QWidget* W) {
    return qobject_cast<const QLabel*>(W) != nullptr;
}
bool IsWrapLabel(const QWidget* W) {
    const auto* l = qobject_cast<const QLabel*>(W);
    return l != nullptr && l->wordWrap();
}
bool IsNativeCheck(const QWidget* W) {
    return qobject_cast<const QAbstractButton*>(W) != nullptr &&
           (W->inherits("QCheckBox") || W->inherits("QRadioButton"));
}

// Check box need: box, spacing and caption.
int CheckNeed(const QWidget* W, const std::string& caption) {
    if (qobject_cast<const TFlatCheck*>(W) != nullptr) return Scale(13) + Scale(9) + TextWidthOf(W, caption);
    return Scale(24) + TextWidthOf(W, caption);
}

std::vector<QWidget*> Children(QWidget* C) {
    const QList<QWidget*> l = C->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    return std::vector<QWidget*>(l.begin(), l.end());
}

bool VisibleChild(const QWidget* W) {
    // Unlike isVisible, this also holds for a form that has not been shown yet.
    return !W->isHidden();
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text cannot loop forever.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

} // namespace

// Returns -1 if the caption makes no claim on the width: empty, wrapped or multi-line labels,
// right-anchored check boxes and other kinds of widgets.
int NeededCaptionWidth(const QWidget* Control) {
    const std::string caption = CaptionOf(Control);
    if (caption.empty()) return -1;
    if (IsLabel(Control)) {
        if (IsAutoSizeLabel(Control) && !IsWrapLabel(Control) && caption.find('\n') == std::string::npos)
            return TextWidthOf(Control, caption);
        return -1;
    }
    if ((qobject_cast<const TFlatCheck*>(Control) != nullptr || IsNativeCheck(Control)) &&
        !IsAnchoredRight(Control))
        return CheckNeed(Control, caption);
    return -1;
}

int ComboItemsWidth(const QWidget* Combo) {
    const auto* c = qobject_cast<const QComboBox*>(Combo);
    if (c == nullptr) return 0;
    int w = 0;
    for (int i = 0; i < c->count(); ++i)
        w = std::max(w, TextWidthOf(c, StdStr(c->itemText(i))));
    // Zero means no combo box or no item text, so the caller sees no reason to keep extra width.
    return w > 0 ? w + Scale(30) : 0;
}

void SetupForm(QWidget* Form) {
    // The style comes first, so that the fitting measures the form as it will look.
    EnsureKitStyle();
    AutoFitLayout(Form);
}

void AutoFitLayout(QWidget* Container) {
    if (Container == nullptr) return;
    const std::vector<QWidget*> kids = Children(Container);
    const int clientW = Container->contentsRect().width();
    const int clientH = Container->contentsRect().height();

    // 1. Column shifts: a caption that grew pushes the controls to its right in its row.
    const int gap = Scale(6);
    // Controls with the same left edge move together by the largest overflow found, which keeps
    // columns straight across rows.
    std::vector<std::pair<int, int>> columns; // left coordinate, shift; in order of first record
    for (QWidget* a : kids) {
        if (!VisibleChild(a) || IsAligned(a)) continue;
        const int need = NeededCaptionWidth(a);
        if (need < 0) continue;
        const QRect ra = a->geometry();
        for (QWidget* b : kids) {
            if (b == a || !VisibleChild(b) || IsAligned(b) || IsWrapLabel(b)) continue;
            const QRect rb = b->geometry();
            if (rb.left() <= ra.left()) continue;
            // Only controls that overlap vertically share a row.
            if (rb.top() >= ra.top() + ra.height() || ra.top() >= rb.top() + rb.height()) continue;
            // A caption at 10 that needs 100, with a gap of 6, pushes a control at 90 by 26.
            const int overflow = ra.left() + need + gap - rb.left();
            if (overflow <= 0) continue;
            auto it =
                std::find_if(columns.begin(), columns.end(), [&](auto& c) { return c.first == rb.left(); });
            if (it == columns.end())
                columns.emplace_back(rb.left(), overflow);
            else
                it->second = std::max(it->second, overflow);
        }
    }

    // 2. Applying the shifts; controls reaching the right edge become narrower instead.
    if (!columns.empty()) {
        // The right edge of the widest-reaching control, labels aside; a shift that would pass it
        // narrows the control instead.
        int R = 0;
        for (QWidget* w : kids)
            if (VisibleChild(w) && !IsAligned(w) && !IsLabel(w)) R = std::max(R, w->x() + w->width());
        for (const auto& [left, shift] : columns) {
            for (QWidget* c : kids) {
                // Hidden controls of the column move too, so they stand right when they are shown.
                if (IsAligned(c) || c->x() != left) continue;
                QRect g = c->geometry();
                if (IsLabel(c)) {
                    g.moveLeft(g.left() + shift);
                } else if (g.width() - shift >= Scale(40) && g.left() + g.width() + shift > R) {
                    // What the left edge gains the width loses, so the right edge stays: 90 with
                    // width 200 and shift 26 becomes 116 with width 174.
                    int newW = g.width() - shift;
                    const int newLeft = g.left() + shift;
                    if (qobject_cast<QComboBox*>(c) != nullptr) {
                        // A combo box keeps more of its width if its items need it, but not beyond
                        // its old width or the edge of the container.
                        const int keep =
                            std::min({g.width(), clientW - newLeft - Scale(4), ComboItemsWidth(c)});
                        if (keep > newW) newW = keep;
                    }
                    g = QRect(newLeft, g.top(), newW, g.height());
                } else {
                    const int oldRight = g.left() + g.width();
                    g.moveLeft(g.left() + shift);
                    // Moved onto the next control of its row, it ends before that one instead.
                    for (QWidget* n : kids) {
                        if (n == c || !VisibleChild(n) || IsAligned(n)) continue;
                        const QRect rn = n->geometry();
                        // Only controls that began at or behind the old right edge and are now
                        // reached count; those overlapped before are left out.
                        if (rn.left() < oldRight || rn.left() >= g.left() + g.width()) continue;
                        if (rn.top() >= g.top() + g.height() || g.top() >= rn.top() + rn.height()) continue;
                        // If less than Scale(40) would remain, the width is left as it was.
                        if (rn.left() - gap - g.left() >= Scale(40)) g.setWidth(rn.left() - gap - g.left());
                    }
                }
                c->setGeometry(g);
            }
        }
    }

    // 3. Check boxes wide enough for their captions.
    for (QWidget* w : kids) {
        if (!VisibleChild(w) || IsAnchoredRight(w)) continue;
        if (qobject_cast<TFlatCheck*>(w) == nullptr && !IsNativeCheck(w)) continue;
        const std::string caption = CaptionOf(w);
        if (caption.empty()) continue;
        const int need = CheckNeed(w, caption);
        if (w->width() < need)
            w->resize(std::max(w->width(), std::min(need, clientW - w->x() - Scale(4))), w->height());
    }

    // 4. Word-wrapping labels high enough for their lines, without running into what is below.
    for (QWidget* w : kids) {
        auto* l = qobject_cast<QLabel*>(w);
        if (l == nullptr || !VisibleChild(l) || !l->wordWrap() || IsAutoSizeLabel(l)) continue;
        const std::string caption = StdStr(l->text());
        const int h = WrapLineCount(l, caption, l->width()) * LineHeightOf(l) + Scale(2);
        if (l->height() >= h) continue;
        int limit = clientH;
        for (QWidget* d : kids) {
            if (d == l || !VisibleChild(d)) continue;
            const bool overlapsH = d->x() < l->x() + l->width() && l->x() < d->x() + d->width();
            // Only what lies below and shares some horizontal stretch limits the growth; one pixel
            // of overlap is tolerated.
            if (overlapsH && d->y() >= l->y() + l->height() - 1) limit = std::min(limit, d->y() - Scale(2));
        }
        // If the room is too short, the label takes what there is.
        const int newH = std::min(h, limit - l->y());
        if (newH > l->height()) l->resize(l->width(), newH);
    }

    // 5. Multi-line labels that run off the right edge are re-flowed as wrapped text.
    if (clientW >= Scale(80)) {
        for (QWidget* w : kids) {
            auto* l = qobject_cast<QLabel*>(w);
            if (l == nullptr || !VisibleChild(l) || IsAligned(l) || !IsAutoSizeLabel(l) || l->wordWrap())
                continue;
            std::string caption = StdStr(l->text());
            if (caption.find('\n') == std::string::npos) continue;
            if (l->x() + l->width() <= clientW - Scale(2)) continue;
            const int avail = clientW - l->x() - Scale(4);
            // The pairs go first, or a carriage return would remain in the text.
            ReplaceAll(caption, "\r\n", " ");
            ReplaceAll(caption, "\n", " ");
            const int h = Scale(2) + WrapLineCount(l, caption, avail) * LineHeightOf(l);
            // The label now has a fixed width; without this mark later calls would still treat it
            // as sizing itself.
            l->setProperty("zorvAutoSize", false);
            l->setWordWrap(true);
            l->setText(QStr(caption));
            const int newH = std::max(h, l->height());
            l->resize(avail, newH);
            // Finds the highest control that starts more than half a line below the label's top.
            // It and all below it move by the same amount, which keeps their distances.
            int below = INT32_MAX;
            for (QWidget* d : kids)
                if (d != l && VisibleChild(d) && !IsAligned(d) && d->y() > l->y() + LineHeightOf(l) / 2)
                    below = std::min(below, d->y());
            if (below != INT32_MAX) {
                // A label at 20 that is now 48 high, plus a gap of 4, pushes a control at 60 down
                // by 12.
                const int delta = l->y() + newH + Scale(4) - below;
                if (delta > 0)
                    for (QWidget* d : kids)
                        if (d != l && !IsAligned(d) && d->y() >= below) d->move(d->x(), d->y() + delta);
            }
        }
    }

    // Children come last, because their own room depends on the sizes set above.
    for (QWidget* w : kids)
        AutoFitLayout(w);
}

void InstallToolkitTranslation(QTranslator& Toolkit) {
    // Stands before the return for English, so number fields are set up in every language.
    InstallNumberFields();
    const std::string code = CurrentLanguage();
    if (code == "en") return;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Qt keeps only a pointer to the translator, so the caller's object must live as long as it is
    // installed.
    if (Toolkit.load(QStringLiteral("qtbase_") + QString::fromStdString(code), folder))
        QCoreApplication::installTranslator(&Toolkit);
}

void FitButtonFromLeft(TFlatButton* Button, QWidget* LeftNeighbour) {
    const int grow = TextWidthOf(Button, Button->Caption()) + Scale(12) - Button->width();
    // All or nothing: unless the neighbour keeps Scale(40), neither changes. Otherwise the button
    // grows leftwards and its right edge stays.
    if (grow <= 0 || LeftNeighbour->width() - grow < Scale(40)) return;
    LeftNeighbour->resize(LeftNeighbour->width() - grow, LeftNeighbour->height());
    Button->setGeometry(Button->x() - grow, Button->y(), Button->width() + grow, Button->height());
}

void FitLabelBeforeField(QLabel* Label, QWidget* Field) {
    const int need = TextWidthOf(Label, StdStr(Label->text())) + Scale(4);
    // Unlike FitButtonFromLeft this allows partial growth: the label gets what the field can give
    // above Scale(40).
    const int grow = std::min(need - Label->width(), Field->width() - Scale(40));
    if (grow <= 0) return;
    Label->resize(Label->width() + grow, Label->height());
    Field->setGeometry(Field->x() + grow, Field->y(), Field->width() - grow, Field->height());
}

// Expects the buttons from left to right. The row keeps its outer edges and the gap of its first
// pair.
void ShareRowByCaptions(const std::vector<TFlatButton*>& Row) {
    if (Row.size() < 2) return;
    std::vector<int> need;
    bool cut = false;
    int sum = 0;
    for (TFlatButton* b : Row) {
        need.push_back(TextWidthOf(b, b->Caption()) + Scale(12));
        cut = cut || need.back() > b->width();
        sum += need.back();
    }
    const int left = Row.front()->x(), right = Row.back()->geometry().right() + 1;
    // right() is the last pixel inside a widget, hence the extra 1.
    const int gap = std::max(0, Row[1]->x() - Row[0]->geometry().right() - 1);
    const int spare = right - left - gap * int(Row.size() - 1) - sum;
    // Nothing changes if all captions fit already or if even the bare needs exceed the row.
    if (!cut || spare < 0) return;
    int x = left;
    for (size_t i = 0; i < Row.size(); ++i) {
        // The last button takes the rounding remainder: a spare of 10 among three gives 3, 3 and
        // 4.
        const int w = i + 1 == Row.size() ? right - x : need[i] + spare / int(Row.size());
        Row[i]->setGeometry(x, Row[i]->y(), w, Row[i]->height());
        x += w + gap;
    }
}
