/*
 * Builds the preview pipeline and carries traffic both ways. Clicks and the debayer list go into
 * the pipeline through guarded handlers; the pipeline answers through the TPreviewView methods,
 * which repaint a widget or bring a control up to date. The constructor's order matters: host,
 * pipeline, page and tools section, toolbar, and then the first refresh, since each step uses what
 * the earlier ones made. Page, list and buttons may be absent, so their pointers are tested before
 * use.
 */
#include "uPreviewBinding.h"

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>

#include <exception>

#include "uFlatCtrls.h"
#include "uHistogramPage.h"
#include "uPreviewWidget.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// Stops a std::exception here, so that it does not travel through Qt's signal delivery into the
// event loop. Exceptions of other types still pass.
template <class F> void Guard(F&& Fn) {
    try {
        Fn();
    } catch (const std::exception&) {
    }
}

} // namespace

TPreviewBinding::TPreviewBinding(TMainController& Ctl, QWidget* Window, TPreviewWidget* Preview,
                                 QWidget* HistogramContent, QWidget* ToolsHost)
    : FWindow(Window), FPreview(Preview) {
    FHost = std::make_unique<TMainPreviewHost>(Ctl);
    FHost->Night = [] { return ::NightMode; };
    // The view is handed over before FPipe is assigned: a call back from inside the pipeline's
    // constructor meets a null FPipe, which StretchControlsChanged tests for.
    FPipe = std::make_unique<TPreviewPipeline>(PreviewSharedOf(Ctl), *FHost, *this, ScreenDrawEnv());
    if (HistogramContent) {
        FPage = new THistogramPage(HistogramContent, FPipe->Stretch);
        auto* l = new QVBoxLayout(HistogramContent);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(FPage);
    }
    if (ToolsHost) {
        // The Processing tools' preview section: the quality of the debayer.
        QWidget* sec = AddSection(ToolsHost, Translate("Preview"), 0, "secPreview");
        auto* lbl = new QLabel(QStr(Translate("Debayer")), sec);
        lbl->move(Scale(8), Scale(8));
        cbDebayerQ = new QComboBox(sec);
        cbDebayerQ->setObjectName("cbDebayerQ");
        cbDebayerQ->addItems({QStr(Translate("fast (2 × 2)")), QStr(Translate("bilinear"))});
        // Set before the connect below, so this first choice does not reach the pipeline as a
        // change.
        cbDebayerQ->setCurrentIndex(1);
        cbDebayerQ->setGeometry(Scale(90), Scale(4), Scale(150), Scale(24));
        sec->setMinimumHeight(Scale(34));
        QObject::connect(cbDebayerQ, &QComboBox::currentIndexChanged, cbDebayerQ,
                         [this](int I) { Guard([&] { FPipe->DebayerChange(FPipe->FDebayerDown, I); }); });
        ArrangeHost(ToolsHost);
    }
    // Must come before the caption refresh below: ZoomCaptionChanged drops a caption while
    // btnZoomMenu is still null.
    BindToolbar();
    if (FPreview) FPreview->SetPipeline(FPipe.get());
    FPipe->Stretch.UpdateStretchLabel();
    FPipe->UpdateZoomCaption();
    StretchControlsChanged();
}

TPreviewBinding::~TPreviewBinding() {
    // The members are freed after this body runs, so the widget has to let go of its plain pointer
    // first.
    if (FPreview) FPreview->SetPipeline(nullptr);
}

TFlatSpeed* TPreviewBinding::Button(const char* Word) const {
    return FWindow ? FWindow->findChild<TFlatSpeed*>(QString("btn_") + Word) : nullptr;
}

void TPreviewBinding::BindToolbar() {
    // Answers the button, or null when the window has none of that name; the members assigned from
    // it are therefore tested elsewhere. The handlers read those members only on a click, when the
    // assignment is long done.
    auto bind = [&](const char* Word, const char* Hint, auto Handler) {
        TFlatSpeed* b = Button(Word);
        if (!b) return b;
        b->setEnabled(true);
        if (Hint) b->setToolTip(QStr(Translate(Hint)));
        QObject::connect(b, &TFlatSpeed::clicked, b, [Handler] { Guard(Handler); });
        return b;
    };
    bind("zoomfit", nullptr, [this] { FPipe->ZoomFitClick(); });
    bind("zoom100", nullptr, [this] { FPipe->Zoom100Click(); });
    bind("zoomin", nullptr, [this] { FPipe->ZoomInClick(); });
    bind("zoomout", nullptr, [this] { FPipe->ZoomOutClick(); });
    btnZoomMenu = bind("zoommenu", nullptr, [this] {
        QMenu menu(FWindow);
        const char* const items[7] = {"Fit to window", "25 %", "50 %", "100 %", "200 %", "400 %", "800 %"};
        for (int i = 0; i < 7; ++i) {
            QAction* a = menu.addAction(i == 0 ? QStr(Translate(items[i])) : QString(items[i]));
            // The pipeline gets the position in the list, not the factor: 0 fits the window, 3 is
            // 100 %.
            QObject::connect(a, &QAction::triggered, &menu,
                             [this, i] { Guard([&] { FPipe->ZoomMenuClick(i); }); });
        }
        menu.exec(btnZoomMenu->mapToGlobal(QPoint(0, btnZoomMenu->height())));
    });
    btnDebayer = bind("debayer", "Preview debayer (color cameras)", [this] {
        // The button is switched first, then its new state is passed on. Without the quality list
        // index 1, bilinear, is used, the same as the list's first choice.
        btnDebayer->SetDown(!btnDebayer->Down());
        FPipe->DebayerChange(btnDebayer->Down(), cbDebayerQ ? cbDebayerQ->currentIndex() : 1);
    });
    btnFocus = bind("focus", "Focus assistant: star detection, HFR and FWHM, progress chart", [this] {
        btnFocus->SetDown(!btnFocus->Down());
        FPipe->FocusChange(btnFocus->Down());
    });
    btnROI = bind("roi", nullptr, [this] {
        btnROI->SetDown(!btnROI->Down());
        FPipe->FRoiDown = btnROI->Down();
    });
    bind("fullframe", "Full chip – cancel ROI", [this] { FPipe->FullFrameClick(); });
}

void TPreviewBinding::SyncButtons() {
    // The pipeline's flag wins: when it was changed elsewhere, the button follows.
    if (btnROI && btnROI->Down() != FPipe->FRoiDown) btnROI->SetDown(FPipe->FRoiDown);
    const bool deb = FPipe->Stretch.Controls.DebayerEnabled;
    if (btnDebayer && btnDebayer->isEnabled() != deb) btnDebayer->setEnabled(deb);
    if (cbDebayerQ && cbDebayerQ->isEnabled() != deb) cbDebayerQ->setEnabled(deb);
}

void TPreviewBinding::InvalidatePreview() {
    if (FPreview) FPreview->update();
}

void TPreviewBinding::InvalidateHist() {
    if (FPage) FPage->pbHist->update();
}

void TPreviewBinding::StretchControlsChanged() {
    if (!FPipe) return;
    if (FPage) FPage->SyncControls();
    SyncButtons();
}

void TPreviewBinding::ZoomCaptionChanged(const std::string& Caption) {
    if (!btnZoomMenu) return;
    btnZoomMenu->SetCaption(Caption);
    btnZoomMenu->FitToCaption(Scale(8));
    // Pins the width just fitted to the caption, so a layout cannot stretch or squeeze the button.
    btnZoomMenu->setFixedWidth(btnZoomMenu->width());
}

void TPreviewBinding::SetPreviewCursor(int32_t Cursor) {
    if (FPreview) FPreview->SetCursorKind(Cursor);
}
