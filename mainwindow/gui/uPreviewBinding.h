// Puts the preview model into the window: the pipeline over the controller's shared state, the
// preview paint box, the Histogram page, the toolbar's zoom, debayer, focus, ROI and full-frame
// buttons and the debayer quality list of the Tools page.
#pragma once

#include <memory>
#include <string>

#include "preview/uPreviewHost.h"
#include "preview/uPreviewPipeline.h"

class QComboBox;
class QWidget;
class TFlatSpeed;
class THistogramPage;
class TPreviewWidget;

class TPreviewBinding : public TPreviewView {
public:
    // Window: the main window (its toolbar buttons are found by name); HistogramContent: the
    // Histogram page's content; ToolsHost: the section host of the Tools page (may be null).
    TPreviewBinding(TMainController& Ctl, QWidget* Window, TPreviewWidget* Preview, QWidget* HistogramContent,
                    QWidget* ToolsHost);
    ~TPreviewBinding() override;

    TPreviewPipeline& Pipeline() { return *FPipe; }
    TMainPreviewHost& Host() { return *FHost; }
    THistogramPage* Page() const { return FPage; }
    QComboBox* DebayerQuality() const { return cbDebayerQ; }

    // TPreviewView
    void InvalidatePreview() override;
    void InvalidateHist() override;
    void StretchControlsChanged() override;
    void ZoomCaptionChanged(const std::string& Caption) override;
    void SetPreviewCursor(int32_t Cursor) override;

    // The toolbar's button of a command word ("roi", "fullframe"…), or null.
    TFlatSpeed* Button(const char* Word) const;

private:
    void BindToolbar();
    void SyncButtons();
    QWidget* FWindow;
    TPreviewWidget* FPreview;
    std::unique_ptr<TMainPreviewHost> FHost;
    std::unique_ptr<TPreviewPipeline> FPipe;
    THistogramPage* FPage = nullptr;
    QComboBox* cbDebayerQ = nullptr;
    TFlatSpeed *btnDebayer = nullptr, *btnFocus = nullptr, *btnROI = nullptr, *btnZoomMenu = nullptr;
};
