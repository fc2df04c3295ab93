// Shared pieces of the widget tests: the one QApplication of the test program, a way to answer
// a modal dialog from inside its event loop, and pixel checks on grabbed widgets.
#pragma once

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

#include "uTheme.h"

namespace uitest {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        EnsureKitStyle();
        return a;
    }();
    return *app;
}

// Runs Action on the active modal window once it is up (polling, so that nested event loops of
// exec() are reached); the window is passed in. Above names a modal window already shown, whose
// nested dialog is awaited.
inline void WhenModal(std::function<void(QWidget*)> Action, QWidget* Above = nullptr) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, Action, Above] {
        if (QWidget* w = QApplication::activeModalWidget(); w != nullptr && w != Above) {
            timer->stop();
            timer->deleteLater();
            Action(w);
        }
    });
    timer->start();
}

// Pixels whose green or blue exceed their red.
inline int NonRedPixels(const QImage& Img) {
    const QImage img = Img.convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qGreen(p) > qRed(p) || qBlue(p) > qRed(p)) ++n;
        }
    return n;
}

struct NightScope {
    explicit NightScope(bool On) {
        SetNightMode(On);
        ApplyApplicationPalette();
    }
    ~NightScope() {
        SetNightMode(false);
        ApplyApplicationPalette();
    }
};

} // namespace uitest
