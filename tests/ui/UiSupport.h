// Shared pieces of the widget tests: the one QApplication of the test program, a way to answer
// a modal dialog from inside its event loop, pixel checks on grabbed widgets, and a run of the GUI
// tour with its layout audit.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <string>

#include "TestSupport.h"
#include "ZorvGuiTour.h"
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

// Night mode as the program switches it: the palette and the glyphs of every icon list.
struct NightScope {
    explicit NightScope(bool On) { Switch(On); }
    ~NightScope() { Switch(false); }
    static void Switch(bool On) {
        const TThemeColors previous = SetNightMode(On);
        ApplyApplicationPalette();
        MapIconListColors(previous);
    }
};

// What a run of the GUI tour left: its log and the layout audit's findings.
struct TTourResult {
    bool Finished = true; // every pass's tour ended in time
    std::string Log, Findings;
    bool Clean() const { return Findings.empty() || Findings.find("0 finding(s)") != std::string::npos; }
};

// Runs the GUI tour with the layout audit, day and then (with DayAndNight) night: Pass builds the
// window of one pass, shows it and hands it to Tour, which runs the tour over it to its end (at
// most TimeoutMs) and answers whether it ended.
inline TTourResult RunTour(const std::function<void(const std::function<bool(QWidget*)>& Tour)>& Pass,
                           bool DayAndNight = true, int TimeoutMs = 40000) {
    App();
    zorvtest::TempDir tmp;
    setenv("ZORV_GUI_TOUR", tmp.file("tour.log").c_str(), 1);
    setenv("ZORV_LAYOUT_AUDIT", tmp.file("findings.txt").c_str(), 1);
    setenv("ZORV_GUI_TOUR_MS", "5", 1);
    TTourResult r;
    auto tour = [&](QWidget* Window) {
        TGuiTour* t = StartGuiTour(Window);
        bool done = false;
        if (t) {
            t->OnFinished = [&] { done = true; };
            QElapsedTimer clock;
            clock.start();
            while (!done && clock.elapsed() < TimeoutMs)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        r.Finished = r.Finished && done;
        return done;
    };
    for (const bool night : {false, true}) {
        if (night && !DayAndNight) break;
        NightScope scope(night);
        Pass(tour);
    }
    unsetenv("ZORV_GUI_TOUR");
    unsetenv("ZORV_LAYOUT_AUDIT");
    unsetenv("ZORV_GUI_TOUR_MS");
    r.Log = zorvtest::ReadFileBytes(tmp.file("tour.log"));
    r.Findings = zorvtest::ReadFileBytes(tmp.file("findings.txt"));
    return r;
}

} // namespace uitest
