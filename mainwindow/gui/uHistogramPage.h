// The Histogram dock page: the histogram paint box pbHist and the stretch side panel pnlStretch
// with its tabs Stretch, Colors and Enhance, a thin view over the stretch model. The panel goes
// beside or below the histogram by the page's size; the Colors tab's rows follow which of its
// controls are shown.
#pragma once

#include <QWidget>

#include "preview/uStretchLayout.h"
#include "preview/uStretchModel.h"
#include "uPaintedTexts.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QScrollArea;
class TFlatButton;
class TFlatCheck;
class TFlatPages;
class TFlatRadioGroup;

class THistBox : public QWidget, public TPaintsTexts {
    Q_OBJECT
public:
    THistBox(QWidget* Parent, TStretchModel& Model);
    // The caption over the histogram, as the model draws it at the box's size.
    std::vector<TPaintedText> PaintedTexts() const override;
    int PaintCount() const { return FPaintCount; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    TStretchModel& M;
    int FPaintCount = 0;
};

class THistogramPage : public QWidget {
    Q_OBJECT
public:
    THistogramPage(QWidget* Parent, TStretchModel& Model);
    // Copies the model's control values, captions and visibility into the widgets.
    void SyncControls();

    THistBox* pbHist = nullptr;
    QWidget* pnlStretch = nullptr;
    TFlatPages* FStretchTabs = nullptr;
    QWidget* FColorTab = nullptr;
    int FStretchTab = 0;
    TFlatCheck *chkAuto = nullptr, *chkHistZoom = nullptr, *chkBalance = nullptr;
    TFlatButton *btnStretchLinear = nullptr, *btnViewUndo = nullptr, *btnShiftReset = nullptr;
    QComboBox* cbHistChan = nullptr;
    QLabel *lblStretch = nullptr, *lblColorR = nullptr, *lblColorB = nullptr;
    QDoubleSpinBox *seColorR = nullptr, *seColorB = nullptr;
    QLabel *FColorLabel = nullptr, *FStackGainLabel = nullptr, *FShiftLabel = nullptr;
    TFlatRadioGroup* FBalanceGroup = nullptr;
    QScrollArea *FColorBox = nullptr, *FEnhanceBox = nullptr;
    QWidget* FEnhanceHost = nullptr; // the enhancement's controls go here
    // The red and blue stack gains changed (a stacking slot).
    std::function<void()> OnStackGainChange;

    void LayoutStretchPanel();
    void HistogramPageResize();
    // The height the tallest tab needs, and the least height below the histogram.
    int NeededHeight() const;
    int LeastHeight() const;
    bool PanelBeside() const { return FBeside; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void BuildStretchPage();
    TStretchModel& M;
    bool FSyncing = false;
    bool FBeside = true;
    int FPanelSize = -1;
    int FLayoutGeneration = -1;
    // Remembered by BuildStretchPage before anything moved.
    int FT0 = 0, FT1 = 0, FT2 = 0, FOffHistChan = 0, FOffColorR = 0, FOffColorB = 0, FOffSeColorB = 0;
    int FRightEdge = 0;
};
