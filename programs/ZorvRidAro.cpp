// ZorvRidAro's program block: the settings and the command line, the talk with a simulator that
// already serves the port (all before any toolkit object exists, so that "--quit", "--status"
// and a second start need no display), then the window with the server and the event loop.

#include <QApplication>
#include <QFont>
#include <QToolTip>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "RidAroCmdLine.h"
#include "RidAroConfig.h"
#include "RidAroMainFormUnit.h"
#include "RidAroSkyCamera.h"
#include "ZorvGuiTour.h"
#include "uAppPaths.h"
#include "uIniFiles.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// The settings the main block decides with; the window keeps its own copies.
TRidAroConfig ProcessConfig;

void StartupProblem(const char* What, const std::exception& E) {
    std::fprintf(stderr, "ZorvRidAro: %s: %s\n", What, E.what());
}

void InstallLanguage(QTranslator& Toolkit) {
    std::string code = "en";
    try {
        code = ReadLanguage(CaptureConfigFileName());
    } catch (const std::exception& e) {
        StartupProblem("ZorvCapture's settings not read, the language stays English", e);
    }
    // The language is ZorvCapture's setting; the texts come from ZorvRidAro's own catalogue.
    SetLanguage(code, "ZorvRidAro", ExeDir());
    InstallToolkitTranslation(Toolkit);
}

// The suite's GUI scale is ZorvCapture's setting: the simulator's window follows it (and the
// layout audit's font fit), with the font grown the same way, from the next start on.
void ApplyGuiScale() {
    int scale = 100;
    try {
        TQxMemIniFile ini(CaptureConfigFileName());
        scale = ini.ReadInteger("View", "GuiScale", 100);
    } catch (const std::exception& e) {
        StartupProblem("ZorvCapture's settings not read, the GUI scale stays 100 %", e);
    }
    GuiScalePercent = ClampGuiScale(scale);
    FontFitPercent = FontFitPercentOf(FontFitFactor());
    if (GuiScalePercent == 100) return;
    QFont f = QApplication::font();
    f.setPixelSize(MulDiv(12, ScreenPixelsPerInch() * GuiScalePercent, 9600));
    QApplication::setFont(f);
    QToolTip::setFont(f);
}

// A hidden simulator runs as a server on machines without a display.
void UseOffscreenWithoutDisplay() {
    if (std::getenv("QT_QPA_PLATFORM")) return;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!w || !*w)) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

int Run(int argc, char** argv) {
    SetRidAroArguments(argc, argv);
    TRidAroConfig local;
    try {
        LoadSimConfig(local);
    } catch (const std::exception& e) {
        StartupProblem("settings not read, the defaults are used", e);
        DefaultSimConfig(local);
    }
    ProcessConfig = local;
    ApplyCommandLine(ProcessConfig);
    const int32_t port = ProcessConfig.Port;

    if (HasParam("--quit")) return SendSimCommand(port, "quit") ? 0 : 1;
    if (HasParam("--status")) return ProbeSimServer(port) ? 0 : 1;
    const bool hidden = HasParam("--hidden");
    if (ProbeSimServer(port)) {
        // Another instance serves this port: it shows (or minimises) its window instead.
        if (HasParam("--minimized"))
            SendSimCommand(port, "minimize");
        else if (!hidden)
            SendSimCommand(port, "setup");
        return 0;
    }

    if (hidden) UseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZorvRidAro"));
    // Hiding the window keeps the server running; only the window's own end stops the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QTranslator toolkit;
    InstallLanguage(toolkit);
    ApplyGuiScale();

    TRidAroForm form(SkyCameraFactory(), RidAroArguments(), hidden);
    if (HasParam("--minimized")) form.showMinimized();
    // Why nothing serves is said where a script or a service manager sees it, not only on the
    // Server page of a window that may never be shown.
    if (!form.Ctl().FListening) std::fprintf(stderr, "ZorvRidAro: %s\n", form.Ctl().FServerStatus.c_str());
    if (hidden && !form.Ctl().FListening) return 2;
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ZorvRidAro: %s\n", e.what());
        return 1;
    }
}
