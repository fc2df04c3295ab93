#pragma once

#include <QMainWindow>

// ZorvCapture's main window: a thin Qt view over the widget-free main controller.
class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;
};
