// Menu command 72: starts the sky simulator ZorvRidAro with its settings window and reaps the
// child when it ends, so that no ended simulator lingers as a zombie while the window runs.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QTimer;

class TRidAroLauncher : public QObject {
public:
    // Log: where the start and its failure are reported.
    TRidAroLauncher(QObject* Owner, std::function<void(const std::string&)> Log);

    // Where the simulator is looked for; empty: beside the running program.
    std::string Folder;

    void Launch();

private:
    std::function<void(const std::string&)> FLog;
    QTimer* FReaper;
};
