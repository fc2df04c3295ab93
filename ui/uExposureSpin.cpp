#include "uExposureSpin.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QWheelEvent>

#include <cmath>
#include <fmt/printf.h>

#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {
constexpr double kTol = 0.000001;
}

std::string FormatExposure(double Ms) {
    if (Ms < 1000) return fmt::sprintf("%g ms", Ms);
    if (Ms < 60000) return fmt::sprintf("%g s", Ms / 1000);
    return fmt::sprintf("%g min", Ms / 60000);
}

double ExposureStepSize(double Ms, bool Up) {
    // Going up, a limit belongs to the coarser range; going down, to the finer one.
    auto below = [&](double limit) { return Up ? Ms < limit - kTol : Ms <= limit + kTol; };
    if (below(1000)) return 10;
    if (below(10000)) return 1000;
    if (below(120000)) return 10000;
    return 60000;
}

double NextExposureStep(double Ms, bool Up) {
    const double s = ExposureStepSize(Ms, Up);
    const double q = Ms / s;
    return Up ? (std::floor(q + kTol) + 1) * s : (std::ceil(q - kTol) - 1) * s;
}

TExposureSpinEdit::TExposureSpinEdit(QWidget* Parent) : QDoubleSpinBox(Parent) {
    PresetMenu = new QMenu(this);
    for (double ms : ExposurePresets) {
        QAction* a = PresetMenu->addAction(QStr(FormatExposure(ms)));
        connect(a, &QAction::triggered, this, [this, ms] { SetValueMs(ms); });
    }
    setToolTip(QStr(Translate("Arrows: step 10 ms up to 1 s, 1 s up to 10 s, 10 s up to 2 min, then 1 min.") +
                    "\n" + Translate("Right button: preset times.")));
    setKeyboardTracking(false);
}

double TExposureSpinEdit::ValueMs() const {
    return SecondsMode ? value() * 1000 : value();
}

void TExposureSpinEdit::SetValueMs(double Ms) {
    double v = SecondsMode ? Ms / 1000 : Ms;
    if (v < minimum()) v = minimum();
    setValue(v); // the spin box limits to its range and fires valueChanged
}

void TExposureSpinEdit::StepValue(bool Up) {
    if (isReadOnly()) return;
    SetValueMs(NextExposureStep(ValueMs(), Up));
}

void TExposureSpinEdit::stepBy(int Steps) {
    for (int i = 0; i < std::abs(Steps); ++i)
        StepValue(Steps > 0);
}

QAbstractSpinBox::StepEnabled TExposureSpinEdit::stepEnabled() const {
    // The arrows never reach limits of their own: the value is limited when it is set.
    if (isReadOnly()) return StepNone;
    return StepUpEnabled | StepDownEnabled;
}

void TExposureSpinEdit::wheelEvent(QWheelEvent* E) {
    // Without the focus the wheel never gets here: it scrolls the panel (the kit's wheel rule).
    const int delta = E->angleDelta().y();
    if (delta != 0) {
        StepValue(delta > 0);
        E->accept();
        return;
    }
    E->ignore();
}

void TExposureSpinEdit::contextMenuEvent(QContextMenuEvent* E) {
    PresetMenu->popup(E->globalPos());
    E->accept();
}
