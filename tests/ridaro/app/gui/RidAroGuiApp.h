// The one QApplication of the window's test program: offscreen, with the kit's style, and
// kept running when a test's last window closes.
#pragma once

#include <QApplication>

#include "uTheme.h"

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "ridaro_app_gui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        EnsureKitStyle();
        return a;
    }();
    return *app;
}
