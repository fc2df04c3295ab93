// Where the Histogram page's controls go, as pure functions of the controls' sizes: the rows of
// the Colors tab and whether the stretch panel sits beside the histogram or below it.
#pragma once

#include <cstdint>
#include <functional>

struct TColorsLayoutIn {
    int32_t T0 = 0, T1 = 0; // tops of chkAuto and chkBalance before anything moved (row pitch T1 - T0)
    int32_t RightEdge = 0;  // cbHistChan's right edge, remembered when the radio group was made
    int32_t ClientWidth = 0;
    int32_t GroupLeft = 0, HistChanLeft = 0;
    int32_t LabelHeight = 0, GroupHeight = 0;
    int32_t OffHistChan = 0;                               // cbHistChan's top - chkBalance's top
    int32_t OffColorR = 0, OffColorB = 0, OffSeColorB = 0; // lblColorR, lblColorB, seColorB - seColorR
    bool BalanceVisible = true, StackGainVisible = true;
    int32_t ShiftResetLeft = 0, ShiftResetWidth = 0, ShiftResetHeight = 0, ShiftLabelHeight = 0;
};

struct TColorsLayout {
    int32_t LabelTop = 0, GroupTop = 0, GroupWidth = 0, HistChanWidth = 0;
    int32_t BalanceTop = -1, HistChanTop = -1; // -1: not placed (hidden)
    int32_t SeColorRTop = -1, LblColorRTop = -1, LblColorBTop = -1, SeColorBTop = -1, StackGainTop = -1;
    int32_t ShiftResetTop = 0, ShiftLabelLeft = 0, ShiftLabelTop = 0;
};

TColorsLayout LayoutStretchPanel(const TColorsLayoutIn& In, const std::function<int32_t(int32_t)>& Scale);

struct THistPagePlace {
    bool Beside = true; // right-aligned beside the histogram, else bottom-aligned below it
    int32_t Size = 0;   // the panel's width beside, its height below
};

// W, H: the page content's client size; Need: the height the tallest tab needs; Least: the lower
// edge of lblStretch plus its margins (both with the tab strip).
THistPagePlace HistogramPageResize(int32_t W, int32_t H, int32_t Need, int32_t Least,
                                   const std::function<int32_t(int32_t)>& Scale);
