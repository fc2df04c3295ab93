// The number field for exposure times: its arrows and the wheel move in steps that grow with
// the value (10 ms below 1 s, 1 s below 10 s, 10 s below 2 min, then 1 min), and its right-button
// menu offers preset times. It works in milliseconds or, in seconds mode, in seconds.
#pragma once

#include <QDoubleSpinBox>

#include <string>

class QMenu;

// The preset times in ms, in menu order.
inline constexpr double ExposurePresets[16] = {1,     10,    50,    100,   500,    1000,   2000,   5000,
                                               10000, 20000, 30000, 60000, 120000, 180000, 300000, 600000};

std::string FormatExposure(double Ms);
double ExposureStepSize(double Ms, bool Up);
double NextExposureStep(double Ms, bool Up);

class TExposureSpinEdit : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit TExposureSpinEdit(QWidget* Parent = nullptr);
    bool SecondsMode = false;
    QMenu* PresetMenu = nullptr;

    double ValueMs() const;
    void SetValueMs(double Ms);
    void StepValue(bool Up);

    void stepBy(int Steps) override;

protected:
    StepEnabled stepEnabled() const override;
    void wheelEvent(QWheelEvent* E) override;
    void contextMenuEvent(QContextMenuEvent* E) override;
};
