#include "uStatusView.h"

#include <QLabel>
#include <QStatusBar>

#include "uFlatCtrls.h"
#include "uTheme.h"
#include "uUIHelpers.h"

TStatusView::TStatusView(QStatusBar* Bar) : FBar(Bar) {
    for (int i = 0; i < TStatusBarModel::PanelCount; ++i) {
        auto* l = new QLabel(Bar);
        // The design width is the least a panel takes: a longer text (a translation, a stack's
        // size) widens its panel instead of being cut at its edge.
        l->setMinimumWidth(Scale(TStatusBarModel::PanelWidths[i]));
        l->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        Bar->addWidget(l);
        FPanels[size_t(i)] = l;
    }
}

void TStatusView::ShowPanels(const std::array<std::string, TStatusBarModel::PanelCount>& Panels) {
    for (size_t i = 0; i < Panels.size(); ++i) {
        const QString text = QStr(Panels[i]);
        if (FPanels[i]->text() != text) FPanels[i]->setText(text);
    }
    RefreshStatusMirror();
}

bool SetToolButtonFace(TFlatSpeed* Button, const std::string& Caption, const std::string& Hint,
                       uint16_t IconCode, TIconList* Icons, const std::function<void()>& LayoutToolbar) {
    if (Button == nullptr || Button->Caption() == Caption) return false;
    Button->SetCaption(Caption);
    Button->setToolTip(QStr(Hint));
    Button->IconCode = IconCode;
    if (Icons != nullptr) {
        Button->Images = Icons;
        Button->ImageIndex = Icons->GlyphIndex(IconCode);
    }
    Button->update();
    if (Button->FitToCaption(Scale(8)) && LayoutToolbar) LayoutToolbar();
    return true;
}

namespace {
void Enable(QWidget* W, bool On) {
    if (W != nullptr && W->isEnabled() != On) W->setEnabled(On);
}
} // namespace

void ApplyCameraFaces(const TCameraFaces& F, const TCameraButtons& B) {
    SetToolButtonFace(B.Connect, F.Connect.Caption, F.Connect.Hint, F.Connect.IconCode, B.Icons,
                      B.LayoutToolbar);
    Enable(B.ConnectButton, F.ConnectButtonEnabled);
    Enable(B.DisconnectButton, F.DisconnectButtonEnabled);
    if (B.StatusLabel != nullptr && F.StatusLabelSet && B.StatusLabel->text() != QStr(F.StatusLabel))
        B.StatusLabel->setText(QStr(F.StatusLabel));
    Enable(B.Live, F.LiveEnabled);
    if (B.Live != nullptr)
        SetToolButtonFace(B.Live, F.Live.Caption, StdStr(B.Live->toolTip()), F.Live.IconCode, B.Icons,
                          B.LayoutToolbar);
    Enable(B.Snapshot, F.SnapshotEnabled);
    Enable(B.Capture, F.CaptureEnabled);
    if (B.Capture != nullptr && B.Capture->Caption() != F.CaptureCaption)
        B.Capture->SetCaption(F.CaptureCaption);
    Enable(B.CapStart, F.CaptureEnabled);
    if (B.CapStart != nullptr && B.CapStart->Caption() != F.CapStartCaption)
        B.CapStart->SetCaption(F.CapStartCaption);
    for (QWidget* w : B.CaptureFields)
        Enable(w, F.CaptureFieldsEnabled);
    Enable(B.Limit, F.LimitEnabled);
}
