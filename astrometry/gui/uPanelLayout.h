// Layout steps the side-panel views of this folder share: design-pixel geometry, label colours
// from the theme, and refitting a section once its rows are placed.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <string>

#include "uTheme.h"
#include "uUIHelpers.h"

// Places W at design pixels (scaled for the screen) and returns it.
template <class T> T* Geo(T* W, int X, int Y, int Wd, int H) {
    W->setGeometry(Scale(X), Scale(Y), Scale(Wd), Scale(H));
    return W;
}

inline void SetFontColor(QLabel* L, TColor C) {
    QPalette p = L->palette();
    p.setColor(QPalette::WindowText, ToQColor(C, L->palette().color(QPalette::WindowText)));
    L->setPalette(p);
}

// The section around a content panel takes the height of its rows.
inline void UpdateSection(QWidget* Content) {
    if (auto* s = qobject_cast<TSectionOuter*>(Content->parentWidget())) s->UpdateHeight();
}

// A caption at the left and its control in the column at 112 design pixels (further right when a
// translated caption is longer, never over it); Row advances past the row.
inline QLabel* AddPanelRow(QWidget* Parent, const std::string& Caption, QWidget* Control, int Width,
                           int& Row) {
    auto* l = new QLabel(QStr(Caption), Parent);
    l->move(Scale(10), Scale(Row + 4));
    l->adjustSize();
    Control->setParent(Parent);
    // The caption names the control for screen readers (a field has no text of its own to read).
    l->setBuddy(Control);
    const int left = std::max(Scale(112), l->x() + l->width() + Scale(6));
    // A list whose translated items are wider than the design width grows up to the right margin.
    const int width = qobject_cast<QComboBox*>(Control) != nullptr
                          ? std::max(Scale(Width), ComboItemsWidth(Control))
                          : Scale(Width);
    Control->setGeometry(left, Scale(Row), std::min(width, Scale(294) - left), Scale(23));
    Control->show();
    Row += std::max(Unscale(Control->height()), 23) + 6;
    return l;
}

// A dimmed caption and its value label ("–" at first); a tall value wraps onto two lines.
inline QLabel* AddPanelValueRow(QWidget* Parent, const std::string& Caption, int& Row, bool Tall = false) {
    auto* l = new QLabel(QStr(Caption), Parent);
    l->move(Scale(10), Scale(Row));
    l->adjustSize();
    SetFontColor(l, ThemeColors.DimText);
    auto* v = new QLabel(QStr("–"), Parent);
    const int left = std::max(Scale(112), l->x() + l->width() + Scale(6));
    v->move(left, Scale(Row));
    v->setProperty("zorvAutoSize", false);
    if (Tall) {
        v->setWordWrap(true);
        v->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    v->resize(Scale(294) - left, Scale(Tall ? 34 : 18));
    Row += Tall ? 38 : 22;
    return v;
}
