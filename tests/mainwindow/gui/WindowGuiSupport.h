// What the tests of the whole window share: pumping its events until a condition holds, running
// a menu command as the user would, and day and night screenshots under the build folder.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>

#include "UiSupport.h"
#include "uFlatCtrls.h"
#include "uTheme.h"

namespace wintest {

// Serves the window's events until Done answers true; false after TimeoutMs.
inline bool Pump(const std::function<bool()>& Done, int TimeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > TimeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Triggers the menu item of Tag, which must exist and be enabled.
inline void RunMenuCommand(QWidget& W, int Tag) {
    for (QAction* a : W.findChildren<QAction*>())
        if (a->data().toInt() == Tag && !a->menu()) {
            ASSERT_TRUE(a->isEnabled()) << Tag;
            a->trigger();
            return;
        }
    FAIL() << "no command " << Tag;
}

// Grabs W in the day and the night theme as <build>/screenshots/Name-day.png and -night.png.
inline void Shoot(QWidget& W, const std::string& Name) {
    const std::string dir = std::string(ZORV_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(dir);
    for (bool night : {false, true}) {
        uitest::NightScope scope(night);
        ApplyThemeToForm(&W);
        QTest::qWait(50);
        const QImage img = W.grab().toImage();
        EXPECT_TRUE(img.save(QString::fromStdString(dir + "/" + Name + (night ? "-night.png" : "-day.png"))));
    }
    ApplyThemeToForm(&W);
}

} // namespace wintest
