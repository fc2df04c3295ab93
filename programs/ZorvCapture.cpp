// ZorvCapture's program block: older settings migrated, the translation installed, one instance
// per configuration folder, then the main window and the event loop.

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTranslator>

#include <cstdio>
#include <exception>
#include <string>

#include <fmt/printf.h>

#include "fMain.h"
#include "uAppPaths.h"
#include "uEndRequests.h"
#include "uIniFiles.h"
#include "uInstance.h"
#include "uToolsBinding.h"
#include "uTranslate.h"
#include "uUIHelpers.h"
#include "uWindowEnd.h"

namespace {

// Runs ReleaseInstance however the window's life ends, exceptions included.
class TInstanceGuard {
public:
    TInstanceGuard() = default;
    ~TInstanceGuard() { ReleaseInstance(); }
    TInstanceGuard(const TInstanceGuard&) = delete;
    TInstanceGuard& operator=(const TInstanceGuard&) = delete;
};

// Before the window exists there is no log view: problems of the start-up go to stderr as one
// line each, and the program goes on with defaults.
void StartupProblem(const char* what, const std::exception& e) {
    std::fprintf(stderr, "ZorvCapture: %s: %s\n", what, e.what());
}

void InstallLanguage(QTranslator& toolkit) {
    std::string code = "en";
    try {
        code = ReadLanguage();
    } catch (const std::exception& e) {
        StartupProblem("settings not read, the language stays English", e);
    }
    SetLanguage(code);
    InstallToolkitTranslation(toolkit);
}

int Run(int argc, char** argv) {
    try {
        MigrateOldConfig();
    } catch (const std::exception& e) {
        StartupProblem("older settings not migrated", e);
    }

    QApplication app(argc, argv);
    QTranslator toolkit;
    InstallLanguage(toolkit);

    // Caught before the id file names this process, so that a signal sent as soon as it does
    // waits for the window, which closes as from its close box.
    TEndRequests& endRequests = TEndRequests::Install();
    int32_t otherPid = 0;
    if (!ClaimInstance(otherPid)) {
        TEndRequests::Uninstall(); // the warning ends the ordinary way
        const std::string text =
            fmt::sprintf(Translate("ZorvCapture is already running (process %d). The "
                                   "camera can be used by one ZorvCapture only - use the "
                                   "running one."),
                         otherPid);
        // The warning is the only window of this start: it takes the user's GUI scale and comes
        // in front of the running instance's window, or the start would look like nothing.
        ApplyGuiScaleAtStart(ConfigFileName());
        QMessageBox box(QMessageBox::Warning, QStringLiteral("ZorvCapture"), QString::fromStdString(text),
                        QMessageBox::Ok);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        box.show();
        box.raise();
        box.activateWindow();
        box.exec();
        return 0;
    }

    // A display that goes before the window exists leaves nothing to save.
    endRequests.OnDisplayGone = [] { ReleaseInstance(); };
    TInstanceGuard guard;
    TfrmMain frmMain;
    TWindowEnd windowEnd(frmMain, endRequests);
    endRequests.OnDisplayGone = [&] {
        windowEnd.CloseUnattended();
        ReleaseInstance(); // the toolkit ends the process: the guard above never unwinds
    };
    frmMain.show();
    endRequests.SetArmed(true);
    const int result = app.exec();
    endRequests.SetArmed(false);
    endRequests.OnDisplayGone = [] { ReleaseInstance(); }; // the window's close has run
    return result;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        // Caught here so that the guard above has unwound: the instance files are released.
        std::fprintf(stderr, "ZorvCapture: %s\n", e.what());
        return 1;
    }
}
