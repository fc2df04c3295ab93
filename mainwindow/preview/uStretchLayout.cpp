/*
 * Stacks the rows of the Colors tab from top to bottom with a running y, and picks the side and
 * size of the stretch panel from the room the page has.
 */
#include "preview/uStretchLayout.h"

#include <algorithm>

namespace {

// Without a scale function the design pixels are used unchanged.
int32_t S(const std::function<int32_t(int32_t)>& Scale, int32_t V) {
    return Scale ? Scale(V) : V;
}

} // namespace

TColorsLayout LayoutStretchPanel(const TColorsLayoutIn& In, const std::function<int32_t(int32_t)>& Scale) {
    TColorsLayout o;
    const int32_t pitch = In.T1 - In.T0;
    int32_t r = In.RightEdge;
    if (In.ClientWidth > S(Scale, 100)) r = std::min(r, In.ClientWidth - S(Scale, 4));
    o.GroupWidth = r - In.GroupLeft;
    o.HistChanWidth = r - In.HistChanLeft;
    o.LabelTop = In.T0 + S(Scale, 2);
    o.GroupTop = o.LabelTop + In.LabelHeight + S(Scale, 2);
    int32_t y = o.GroupTop + In.GroupHeight + S(Scale, 4);
    // A hidden row keeps its tops at -1 and does not advance y, so what follows moves up by one
    // pitch.
    if (In.BalanceVisible) {
        o.BalanceTop = y;
        o.HistChanTop = y + In.OffHistChan;
        y += pitch;
    }
    if (In.StackGainVisible) {
        o.SeColorRTop = y + In.OffHistChan;
        o.LblColorRTop = o.SeColorRTop + In.OffColorR;
        o.LblColorBTop = o.SeColorRTop + In.OffColorB;
        o.SeColorBTop = o.SeColorRTop + In.OffSeColorB;
        o.StackGainTop = o.LblColorRTop;
        y += pitch;
    }
    o.ShiftResetTop = y;
    o.ShiftLabelLeft = In.ShiftResetLeft + In.ShiftResetWidth + S(Scale, 8);
    o.ShiftLabelTop = y + (In.ShiftResetHeight - In.ShiftLabelHeight) / 2;
    return o;
}

THistPagePlace HistogramPageResize(int32_t W, int32_t H, int32_t Need, int32_t Least,
                                   const std::function<int32_t(int32_t)>& Scale) {
    THistPagePlace p;
    // At scale 1 with Need 250, a 400 x 300 page goes beside, as 300 < 350; at 400 x 400 the panel
    // sits below, 250 high.
    p.Beside = W >= S(Scale, 560) || (H < Need + S(Scale, 100) && W >= S(Scale, 390));
    p.Size = p.Beside ? S(Scale, 270) : std::min(Need, std::max(H - S(Scale, 50), Least));
    return p;
}
