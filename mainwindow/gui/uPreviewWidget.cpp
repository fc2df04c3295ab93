/*
 * Paints what the preview pipeline plans and feeds it the box's size and mouse events. A paint
 * asks for the plan, fills the margins, draws the bitmap in the way the plan's mode calls for and
 * replays the overlays on top. Input handlers run through Guarded, so they do nothing without a
 * pipeline and let no std::exception out. The display list functions are independent of the
 * widget; they share one font and one text corner rule, so that measured and painted texts agree.
 */
#include "uPreviewWidget.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

QColor Q(TOvColor C) {
    return QColor(RedOf(C), GreenOf(C), BlueOf(C));
}

QFont FontOf(int32_t Size, bool Bold) {
    QFont f;
    // Qt refuses point sizes of zero or less, so 1 is the floor.
    f.setPointSize(std::max(1, int(Size)));
    f.setBold(Bold);
    return f;
}

int32_t ButtonOf(Qt::MouseButton B) {
    return B == Qt::LeftButton ? pbLeft : B == Qt::RightButton ? pbRight : pbOther;
}

QPoint TextCorner(const TDrawItem& I) {
    // Cuts the fraction off, so 10.9 becomes 10. Painting and DisplayListTexts both start from
    // this corner.
    return {int(I.Pts[0].X), int(I.Pts[0].Y)};
}

} // namespace

std::vector<TPaintedText> DisplayListTexts(const TDisplayList& List, QSize Size) {
    std::vector<TPaintedText> out;
    // Follows the clip as the painter would: a clip item holds for the texts after it until the
    // next one, and an empty clip opens the whole box again.
    QRect clip(QPoint(0, 0), Size);
    for (const TDrawItem& i : List)
        if (i.Kind == dkClip)
            clip = i.Clip.Empty() ? QRect(QPoint(0, 0), Size)
                                  : QRect(i.Clip.Left, i.Clip.Top, i.Clip.Width, i.Clip.Height);
        else if (i.Kind == dkText)
            out.push_back(
                {i.Text, FontOf(i.FontSize, i.Bold), RoomFrom(TextCorner(i), Size).intersected(clip)});
    return out;
}

TDrawEnv ScreenDrawEnv() {
    TDrawEnv e;
    e.Scale = [](int32_t V) { return int32_t(::Scale(V)); };
    e.NightColor = [](TOvColor C) { return TOvColor(::NightColor(C)); };
    // Measures with the same font and metrics that PaintDisplayList draws with; a layout computed
    // from other metrics would not fit the painted text.
    e.TextExtent = [](const std::string& T, int32_t Size, bool Bold) {
        const QFontMetrics m(FontOf(Size, Bold));
        return TSizeI{int32_t(m.horizontalAdvance(QString::fromStdString(T))), int32_t(m.height())};
    };
    return e;
}

void PaintDisplayList(QPainter& P, const TDisplayList& List) {
    // Pairs with the restore at the end, so a clip or pen left by the last item does not reach the
    // caller's later drawing.
    P.save();
    for (const TDrawItem& i : List) {
        QPen pen(Q(i.Color));
        pen.setWidth(std::max(1, int(i.PenWidth)));
        if (i.Dashed) pen.setStyle(Qt::DashLine);
        P.setPen(pen);
        P.setBrush(Qt::NoBrush);
        switch (i.Kind) {
        case dkLine:
            P.drawLine(QPointF(i.Pts[0].X, i.Pts[0].Y), QPointF(i.Pts[1].X, i.Pts[1].Y));
            break;
        case dkCircle:
            P.drawEllipse(QPointF(i.Pts[0].X, i.Pts[0].Y), i.Radius, i.Radius);
            break;
        case dkPolyline:
        case dkPolygon: {
            QPolygonF poly;
            for (const TPointD& p : i.Pts)
                poly << QPointF(p.X, p.Y);
            if (i.Kind == dkPolygon) {
                P.setBrush(Q(i.Fill));
                P.drawPolygon(poly);
            } else if (i.Closed) {
                P.drawPolygon(poly);
            } else {
                P.drawPolyline(poly);
            }
            break;
        }
        case dkRect:
            // The second corner lies outside the rectangle, while an outline is drawn on its far
            // edge too. From 10 to 20 the width is therefore 9, and a one pixel pen covers 10 to
            // 19. The fill below needs no such correction.
            P.drawRect(QRectF(QPointF(i.Pts[0].X, i.Pts[0].Y), QPointF(i.Pts[1].X - 1, i.Pts[1].Y - 1)));
            break;
        case dkFillRect:
            P.fillRect(QRectF(QPointF(i.Pts[0].X, i.Pts[0].Y), QPointF(i.Pts[1].X, i.Pts[1].Y)), Q(i.Color));
            break;
        case dkText: {
            const QFont f = FontOf(i.FontSize, i.Bold);
            P.setFont(f);
            const QString t = QString::fromStdString(i.Text);
            const QFontMetrics m(f);
            const QRect r(TextCorner(i), QSize(m.horizontalAdvance(t), m.height()));
            if (i.Boxed) P.fillRect(r, Q(i.BoxColor));
            P.drawText(r, Qt::AlignLeft | Qt::AlignTop, t);
            break;
        }
        case dkClip:
            if (i.Clip.Empty())
                P.setClipping(false);
            else
                P.setClipRect(QRect(i.Clip.Left, i.Clip.Top, i.Clip.Width, i.Clip.Height));
            break;
        }
    }
    P.restore();
}

std::vector<TPaintedText> TPreviewWidget::PaintedTexts() const {
    // The overlays' labels follow the image and may run off the box with it: only the hint
    // shown without an image is the box's own text.
    if (!FPipe || FPipe->PaintPlan().Mode != pmNoImage) return {};
    QFont f = font();
    f.setPointSize(11);
    return {{Translate("No image – connect a camera and start Live (F5)."), f,
             RoomFrom(QPoint(Scale(24), Scale(24)), size())}};
}

TPreviewWidget::TPreviewWidget(QWidget* Parent) : QWidget(Parent) {
    // Qt no longer clears the background, so paintEvent has to cover the whole box itself: with
    // the back colour alone, or with margins and image together.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Moves are then reported without a pressed button as well.
    setMouseTracking(true);
}

template <class F> void TPreviewWidget::Guarded(F&& Fn) {
    if (!FPipe) return;
    try {
        Fn();
    } catch (const std::exception&) {
        // A handler's failure must not leave the event loop; the model logs what it can.
    }
}

void TPreviewWidget::SetPipeline(TPreviewPipeline* Pipeline) {
    FPipe = Pipeline;
    // Sizes that arrived while there was no pipeline were dropped by Guarded, so the current one
    // is passed on now. A null pipeline detaches the widget.
    if (FPipe) FPipe->PreviewResize(width(), height());
    update();
}

QRect TPreviewWidget::ImageRect() const {
    if (!FPipe || !FPipe->S.HaveFrame) return {};
    const TRectI r = FPipe->ImageRect();
    return {r.Left, r.Top, r.Width, r.Height};
}

void TPreviewWidget::SetCursorKind(int32_t Kind) {
    static const Qt::CursorShape shapes[4] = {Qt::ArrowCursor, Qt::SizeAllCursor, Qt::CrossCursor,
                                              Qt::SizeFDiagCursor};
    // Kinds out of range take the nearest end: -1 gives the arrow, 7 the diagonal one.
    const Qt::CursorShape s = shapes[std::clamp(Kind, 0, 3)];
    if (cursor().shape() != s) setCursor(s);
}

void TPreviewWidget::paintEvent(QPaintEvent*) {
    // Counts paints with and without an image; FImagePaints below grows only when an image was
    // drawn.
    ++FPaintCount;
    QPainter p(this);
    const QColor back = ToQColor(ThemeColors.PreviewBack);
    if (!FPipe) {
        p.fillRect(rect(), back);
        return;
    }
    const TPaintPlan plan = FPipe->PaintPlan();
    if (plan.Mode == pmNoImage) {
        p.fillRect(rect(), back);
        p.setPen(ToQColor(NightColor(RGBColor(128, 128, 128))));
        for (const TPaintedText& t : PaintedTexts()) {
            p.setFont(t.Font);
            // Drawing at a point places the baseline there, so the ascent is added to keep the
            // text's top at the room's corner.
            p.drawText(t.Room.topLeft() + QPoint(0, QFontMetrics(t.Font).ascent()), QStr(t.Text));
        }
        return;
    }
    for (const TRectI& m : plan.Margins)
        if (!m.Empty()) p.fillRect(QRect(m.Left, m.Top, m.Width, m.Height), back);
    const TBitmap32& bmp = FPipe->S.PreviewBitmap;
    // The pixels stay the preview bitmap's: the image only wraps them for the paint.
    const QImage img(reinterpret_cast<const uchar*>(bmp.Pixels.data()), bmp.Width, bmp.Height,
                     qsizetype(bmp.Width) * 4, QImage::Format_RGB32);
    const QRect target(plan.Target.Left, plan.Target.Top, plan.Target.Width, plan.Target.Height);
    const QRect source(plan.Source.Left, plan.Source.Top, plan.Source.Width, plan.Source.Height);
    if (plan.Mode == pmDirect) {
        // Drawn one to one: only the target's corner is used, not its size.
        p.drawImage(target.topLeft(), img);
    } else if (plan.Mode == pmPartial) {
        // Above 100 % every image pixel becomes a block.
        if (!source.isEmpty()) {
            const double z = FPipe->Zoom.FZoom;
            // Whole factors from 2 up go through the cached blocks. A factor such as 2.5 has no
            // equal block size and is left to Qt, without smoothing.
            if (z >= 2 && z == std::floor(z))
                DrawBlocks(p, img, plan, int(z));
            else
                p.drawImage(target, img, source);
        }
    } else {
        // The remaining mode scales the whole bitmap smoothly. The hint is taken back so that it
        // does not stay on for the overlays.
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(target, img);
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    }
    ++FImagePaints;
    PaintDisplayList(p, FPipe->DrawPreviewOverlays());
}

void TPreviewWidget::DrawBlocks(QPainter& P, const QImage& Img, const TPaintPlan& Plan, int Z) {
    // At whole-number factors the blocks are written row by row into an image of the visible
    // part, each source row once and copied to the rows below it; a repaint without a new render
    // (overlays, the mouse) reuses it.
    const QRect target(Plan.Target.Left, Plan.Target.Top, Plan.Target.Width, Plan.Target.Height);
    // Only the part inside the box is built, so the block image never grows beyond the box,
    // however large the factor.
    const QRect vis = target.intersected(rect());
    if (vis.isEmpty()) return;
    // A change in any of these makes the stored blocks stale. The render count stands for new
    // contents, the address of the pixels for a bitmap that was moved or replaced.
    const TBlockKey key{FPipe->RenderCount, Plan.Source,  Plan.Target,    Z,
                        vis.width(),        vis.height(), Img.constBits()};
    if (!(key == FBlockKey) || FBlocks.size() != vis.size()) {
        FBlockKey = key;
        if (FBlocks.size() != vis.size()) FBlocks = QImage(vis.size(), QImage::Format_RGB32);
        // How far the visible part starts inside the target, as when the target begins left of or
        // above the box.
        const int x0 = vis.left() - target.left(), y0 = vis.top() - target.top();
        const int w = vis.width(), h = vis.height();
        int lastSy = -1;
        for (int y = 0; y < h; ++y) {
            const int sy = Plan.Source.Top + (y0 + y) / Z;
            auto* row = reinterpret_cast<uint32_t*>(FBlocks.scanLine(y));
            // Never true for the first row, as lastSy starts at -1 and source rows count from 0;
            // so the row above exists whenever it is copied.
            if (sy == lastSy) {
                std::memcpy(row, FBlocks.constScanLine(y - 1), size_t(w) * 4);
                continue;
            }
            lastSy = sy;
            const auto* src = reinterpret_cast<const uint32_t*>(Img.constScanLine(sy));
            int x = 0;
            while (x < w) {
                const int tx = x0 + x;
                const uint32_t v = src[Plan.Source.Left + tx / Z];
                // The first run may be a cut block. With Z 4, x0 5 and source left 10, x 0 gives
                // tx 5, column 11 and a run of 3; full runs of 4 follow, and the last is cut at
                // the right edge.
                const int run = std::min(Z - tx % Z, w - x);
                std::fill_n(row + x, run, v);
                x += run;
            }
        }
    }
    P.drawImage(vis.topLeft(), FBlocks);
}

void TPreviewWidget::resizeEvent(QResizeEvent* E) {
    QWidget::resizeEvent(E);
    Guarded([&] { FPipe->PreviewResize(width(), height()); });
}

void TPreviewWidget::mousePressEvent(QMouseEvent* E) {
    const QPoint p = E->position().toPoint();
    Guarded([&] { FPipe->PreviewMouseDown(ButtonOf(E->button()), p.x(), p.y()); });
}

void TPreviewWidget::mouseMoveEvent(QMouseEvent* E) {
    const QPoint p = E->position().toPoint();
    Guarded([&] { FPipe->PreviewMouseMove(p.x(), p.y()); });
}

void TPreviewWidget::mouseReleaseEvent(QMouseEvent* E) {
    const QPoint p = E->position().toPoint();
    Guarded([&] { FPipe->PreviewMouseUp(ButtonOf(E->button()), p.x(), p.y()); });
}

void TPreviewWidget::mouseDoubleClickEvent(QMouseEvent* E) {
    const QPoint p = E->position().toPoint();
    Guarded([&] { FPipe->PreviewDblClick(p.x(), p.y()); });
}

void TPreviewWidget::leaveEvent(QEvent* E) {
    QWidget::leaveEvent(E);
    Guarded([&] { FPipe->PreviewMouseLeave(); });
}

void TPreviewWidget::wheelEvent(QWheelEvent* E) {
    E->accept();
    // Touchpads send small deltas: they are summed into notches of 120; no vertical turn, no step.
    const int dy = E->angleDelta().y();
    if (dy == 0) return;
    // A turn the other way drops the remainder: after 90, a delta of -30 starts at -30 rather than
    // leaving 60.
    if ((FWheelSum > 0) != (dy > 0)) FWheelSum = 0;
    FWheelSum += dy;
    const int notches = FWheelSum / 120;
    if (notches == 0) return;
    // The rest is kept for the next event: three deltas of 50 make 150, which gives one notch and
    // leaves 30.
    FWheelSum -= notches * 120;
    const QPoint p = E->position().toPoint();
    const bool shift = E->modifiers() & Qt::ShiftModifier;
    Guarded([&] {
        // A fast turn is replayed as single steps at the same point, so a delta of 360 zooms like
        // three separate notches.
        for (int i = 0; i < std::abs(notches); ++i)
            FPipe->PreviewMouseWheel(notches > 0 ? 1 : -1, shift, p.x(), p.y());
    });
}
