// Day and night screenshots of a view under the build folder; at night no pixel may have more
// green or blue than red.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QWidget>

#include <string>

#include "../UiSupport.h"
#include "uFlatCtrls.h"

namespace zorvtest {

inline void ShootDayNight(QWidget* W, const std::string& Folder, const std::string& Name,
                          bool CheckNight = true) {
    const std::string dir = std::string(ZORV_BINARY_DIR) + "/tests/ui/" + Folder + "/screenshots";
    QDir().mkpath(QString::fromStdString(dir));
    for (bool night : {false, true}) {
        uitest::NightScope scope(night);
        ApplyThemeToForm(W);
        W->show();
        QTest::qWait(20);
        QImage img = W->grab().toImage();
        ASSERT_TRUE(img.save(QString::fromStdString(dir + "/" + Name + (night ? "-night.png" : "-day.png"))));
        if (night && CheckNight) {
            EXPECT_EQ(uitest::NonRedPixels(img), 0) << Name;
        }
        W->hide();
    }
    ApplyThemeToForm(W);
}

} // namespace zorvtest
