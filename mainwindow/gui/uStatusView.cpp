/*
 * Writes ready-made texts and states into the status bar and the camera controls, touching a
 * widget mostly when its value differs, so frequent calls cause little repainting. TStatusView
 * creates the panels once and keeps them in FPanels; ShowPanels sends changed texts to them, and
 * each panel elides its text and keeps its tooltip in step. ApplyCameraFaces spreads one set of
 * camera faces over controls that may be null, using SetToolButtonFace for those with a glyph.
 */
#include "uStatusView.h"

#include <algorithm>

#include <QLabel>
#include <QPainter>
#include <QStatusBar>

#include "uFlatCtrls.h"
#include "uTheme.h"
#include "uUIHelpers.h"

namespace {

// A status panel asks for its design width, or its text's where that is longer, but gives way
// down to a few letters when the window is narrower than all panels together (a small screen, a
// large GUI scale): the bar must never hold the window wider than the screen. A text that does
// not fit ends in "…" and is shown whole in the panel's tooltip.
class TStatusPanel : public QLabel {
public:
    TStatusPanel(QWidget* Parent, int DesignWidth) : QLabel(Parent), FDesign(DesignWidth) {
        // The layout audit leaves a label alone that elides its own text.
        setProperty("zorvElides", true);
    }
    // FDesign is already scaled by the constructor's caller. With a design width of 120 and no
    // margins, a text 150 wide asks for 150 and one 80 wide for 120.
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        const int need = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + margin() * 2;
        return {std::max(FDesign, need), QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override {
        // The smaller of the two widths wins, so a panel designed narrower than Scale(40) is not
        // forced wider than its design.
        return {std::min(FDesign, Scale(40)), QLabel::minimumSizeHint().height()};
    }
    void SetFullText(const QString& Text) {
        setText(Text);
        updateGeometry();
        UpdateTip();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        p.setPen(palette().color(foregroundRole()));
        p.drawText(r, int(alignment()), fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
    }
    void resizeEvent(QResizeEvent* E) override {
        QLabel::resizeEvent(E);
        UpdateTip();
    }

private:
    void UpdateTip() {
        // Measures against the same width paintEvent elides to, so the tooltip appears just when
        // the text is cut. Both a new text and a resize can change the answer, hence the two
        // callers.
        const bool cut = fontMetrics().horizontalAdvance(text()) > contentsRect().width() - 2 * margin();
        const QString tip = cut ? text() : QString();
        if (toolTip() != tip) setToolTip(tip);
    }
    int FDesign;
};

} // namespace

TStatusView::TStatusView(QStatusBar* Bar) : FBar(Bar) {
    for (int i = 0; i < TStatusBarModel::PanelCount; ++i) {
        auto* l = new TStatusPanel(Bar, Scale(TStatusBarModel::PanelWidths[i]));
        l->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        Bar->addWidget(l);
        FPanels[size_t(i)] = l;
    }
}

void TStatusView::ShowPanels(const std::array<std::string, TStatusBarModel::PanelCount>& Panels) {
    for (size_t i = 0; i < Panels.size(); ++i) {
        const QString text = QStr(Panels[i]);
        // The cast holds because the constructor fills FPanels with TStatusPanel objects only. A
        // plain setText through QLabel would leave the tooltip stale.
        if (FPanels[i]->text() != text) static_cast<TStatusPanel*>(FPanels[i])->SetFullText(text);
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
    // With StatusLabelSet false the label keeps its present text.
    if (B.StatusLabel != nullptr && F.StatusLabelSet && B.StatusLabel->text() != QStr(F.StatusLabel))
        B.StatusLabel->setText(QStr(F.StatusLabel));
    Enable(B.Live, F.LiveEnabled);
    // Passing the button's own tooltip back as the hint leaves it unchanged. Reading it needs the
    // null check here, as SetToolButtonFace tests the pointer too late for that.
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
