/*
 * Starts the simulator and watches for its end. A successful Launch starts the timer; its ticks
 * prune the ended children, and the timer stops itself once none is left, so nothing is polled
 * while no simulator runs.
 */
#include "uRidAroLauncher.h"

#include <QTimer>

#include <fmt/printf.h>

#include "ZorvModules.h"
#include "uTranslate.h"

TRidAroLauncher::TRidAroLauncher(QObject* Owner, std::function<void(const std::string&)> Log)
    : QObject(Owner), FLog(std::move(Log)), FReaper(new QTimer(this)) {
    setObjectName("RidAroLauncher");
    // Looks for ended children once a second while any is left; each one found ended is reaped.
    FReaper->setInterval(1000);
    connect(FReaper, &QTimer::timeout, this, [this] {
        PruneRidAroProcesses();
        if (RidAroProcesses().empty()) FReaper->stop();
    });
}

void TRidAroLauncher::Launch() {
    std::string error;
    if (!StartRidAro({"--setup"}, error, Folder)) {
        // The timer is left as it is, so one already watching an earlier child goes on.
        FLog(Translate("Sky simulator ZorvRidAro cannot be started: ") + error);
        return;
    }
    FLog(fmt::sprintf(Translate("Sky simulator ZorvRidAro: settings opened (%s); it serves as Alpaca "
                                "devices (camera, mount, focuser, filter wheel) - connect them via "
                                "Alpaca discovery"),
                      FindRidAroExe(Folder)));
    // On a running timer this only restarts the second, so several launches share one.
    FReaper->start();
}
