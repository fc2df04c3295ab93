// The preview paint box: executes the preview model's paint plan over the window's preview bitmap
// (wrapped as a QImage without a copy; above 100 % only the visible part is scaled, pixel for
// pixel into blocks), replays the overlay display list and hands the mouse to the model.
#pragma once

#include <QImage>
#include <QWidget>

#include "preview/uOverlays.h"
#include "preview/uPreviewPipeline.h"
#include "uPaintedTexts.h"

class QPainter;

// Replays a display list of the preview or the histogram.
void PaintDisplayList(QPainter& P, const TDisplayList& List);
// The texts of a display list replayed in a box of the size Size, each with its room up to the
// box's edges or its clip.
std::vector<TPaintedText> DisplayListTexts(const TDisplayList& List, QSize Size);
// The drawing environment of the screen: the kit's scaling, night colours and font metrics.
TDrawEnv ScreenDrawEnv();

class TPreviewWidget : public QWidget, public TPaintsTexts {
    Q_OBJECT
public:
    explicit TPreviewWidget(QWidget* Parent);
    // The hint painted while there is no image.
    std::vector<TPaintedText> PaintedTexts() const override;
    void SetPipeline(TPreviewPipeline* Pipeline);
    TPreviewPipeline* Pipeline() const { return FPipe; }
    // The rectangle the image takes in the box (empty without an image).
    QRect ImageRect() const;
    int PaintCount() const { return FPaintCount; }
    int ImagePaintCount() const { return FImagePaints; }
    void SetCursorKind(int32_t Kind);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void wheelEvent(QWheelEvent*) override;

private:
    template <class F> void Guarded(F&& Fn);
    void DrawBlocks(QPainter& P, const QImage& Img, const TPaintPlan& Plan, int Z);
    // What the block image was made from.
    struct TBlockKey {
        int32_t Render = -1;
        TRectI Source, Target;
        int Z = 0, W = 0, H = 0;
        const uchar* Bits = nullptr;
        bool operator==(const TBlockKey&) const = default;
    };
    TBlockKey FBlockKey;
    QImage FBlocks;
    TPreviewPipeline* FPipe = nullptr;
    int FPaintCount = 0;
    int FImagePaints = 0;
    int FWheelSum = 0; // angle in eighths of a degree not yet turned into notches
};
