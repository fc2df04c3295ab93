// Layout steps the side-panel views of this folder share: design-pixel geometry, label colours
// from the theme, and refitting a section once its rows are placed.
#pragma once

#include <QLabel>
#include <QWidget>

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
