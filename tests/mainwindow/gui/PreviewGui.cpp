// The preview paint box and the Histogram page offscreen: the bitmap 1:1 and in blocks at 800 %,
// the red night view, a histogram drag by mouse events as one undo step, an empty collimation
// slot over the stack view, and the day and night look.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QTest>
#include <QWheelEvent>

#include <cmath>

#include "PreviewFixture.h"
#include "UiSupport.h"
#include "uFlatCtrls.h"
#include "uHistogramPage.h"
#include "uPreviewWidget.h"
#include "uUIHelpers.h"

using namespace previewtest;

namespace {

// Creates the folder with its parents when needed; mkpath also succeeds when it is already there.
// Its result is not checked here, so a folder that cannot be made shows up as a failed save in the
// caller.
std::string ScreenshotDir() {
    const std::string dir = std::string(ZORV_BINARY_DIR) + "/screenshots";
    QDir().mkpath(QString::fromStdString(dir));
    return dir;
}

// A preview box of W x H over a rig.
struct Box {
    // Members are initialised in the order they are declared, so this comma expression creates the
    // application before W is built. Qt ends the process when a widget is constructed without one,
    // so keep this member first.
    bool AppReady = (uitest::App(), true);
    PreviewRig Rig;
    // Declared after Rig so that it is destroyed first, while the pipeline it holds a raw pointer
    // to still exists.
    TPreviewWidget W{nullptr};
    Box(int Width, int Height) : Rig(Width, Height) {
        W.resize(Width, Height);
        W.SetPipeline(Rig.P.get());
    }
    // Renders the widget without it being shown. The fixed format lets two grabs be compared as
    // whole images.
    QImage Grab() { return W.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

// Drops the alpha byte, which QImage::pixel fills for an opaque image: 0xFF102030 becomes
// 0x102030, comparable with a bitmap word masked the same way.
uint32_t Rgb(QRgb P) {
    return P & 0xFFFFFFu;
}

} // namespace

TEST(PreviewGui, At100PercentThePreviewIsTheBitmap) {
    Box b(200, 150);
    b.Rig.Arrive(*MonoFrame(120, 90));
    b.Rig.P->Zoom100Click();
    const TRectI r = b.Rig.P->ImageRect();
    // The loop below reads the bitmap with a row length of 120, so a wrong scale has to stop the
    // test here.
    ASSERT_EQ(r.Width, 120);
    const QImage img = b.Grab();
    int diff = 0;
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x)
            if (Rgb(img.pixel(r.Left + x, r.Top + y)) !=
                (b.Rig.Bitmap.Pixels[size_t(y * 120 + x)] & 0xFFFFFFu))
                ++diff;
    EXPECT_EQ(diff, 0);
    EXPECT_EQ(b.W.ImagePaintCount(), 1);
}

TEST(PreviewGui, At800PercentEachPixelIsABlock) {
    Box b(160, 120);
    b.Rig.Arrive(*BayerFrame(64, 48));
    b.Rig.P->SetZoom(8, -1, -1);
    const TRectI r = b.Rig.P->ImageRect();
    const QImage img = b.Grab();
    int bad = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) {
            // Floor, not a plain cast: -3 / 8.0 would be cut to 0 and pass as the first pixel,
            // while floor gives -1 and fails the check below. With r.Left at -176, x = 0 to 7 all
            // give ix 22, and x = 8 gives 23.
            const int ix = int(std::floor((x - r.Left) / 8.0)), iy = int(std::floor((y - r.Top) / 8.0));
            // At 800 % the image is 512 x 384 and larger than the box, so no point may fall
            // outside it. This also guards the bitmap index.
            ASSERT_TRUE(ix >= 0 && ix < 64 && iy >= 0 && iy < 48);
            if (Rgb(img.pixel(x, y)) != (b.Rig.Bitmap.Pixels[size_t(iy * 64 + ix)] & 0xFFFFFFu)) ++bad;
        }
    EXPECT_EQ(bad, 0);
}

TEST(PreviewGui, NightWithRedPreviewShowsOnlyRed) {
    uitest::NightScope night(true);
    Box b(160, 160);
    b.Rig.Host.Night = true;
    b.Rig.P->FDebayerDown = true;
    b.Rig.ReticleMode = 2;
    b.Rig.Arrive(*RgbFrame(100, 60));
    b.W.resize(160, 160);
    // The whole box is counted, so the reticle and the area around the image must be red or black
    // too.
    EXPECT_EQ(uitest::NonRedPixels(b.Grab()), 0);
}

TEST(PreviewGui, EmptyCollimationSlotOverTheStackView) {
    Box b(120, 90);
    b.Rig.Arrive(*MonoFrame(120, 90));
    const QImage plain = b.Grab();
    b.Rig.Host.StackShown = true;
    b.Rig.P->Overlays.CollimationSlot = [](TDrawer& D, const TImageMap& M) {
        D.Line(M.X(0), M.Y(0), M.X(100), M.Y(80), OvRGB(0, 255, 0), 3);
    };
    // With the stack view shown the slot must leave no trace. The second grab, with only the flag
    // changed, proves that the same slot does draw otherwise.
    EXPECT_EQ(b.Grab(), plain);
    b.Rig.Host.StackShown = false;
    EXPECT_NE(b.Grab(), plain);
}

TEST(PreviewGui, HistogramDragIsOneUndoStep) {
    uitest::App();
    PreviewRig rig;
    rig.Arrive(*MonoFrame(200, 100));
    THistogramPage page(nullptr, rig.P->Stretch);
    rig.View.OnControls = [&] { page.SyncControls(); };
    page.resize(700, 220);
    page.show();
    QApplication::processEvents();
    ASSERT_TRUE(page.PanelBeside());
    THistBox* h = page.pbHist;
    const QImage first = h->grab().toImage(); // paints: the axis and slider places are known
    ASSERT_FALSE(first.isNull());
    TStretchModel& m = rig.P->Stretch;
    int32_t b, mid, w;
    m.HistogramSliderPositions(b, mid, w);
    const TStretchParams before = rig.Stretch;
    // The press lands on the black slider's own position, so the drag takes hold of that slider.
    QTest::mousePress(h, Qt::LeftButton, {}, QPoint(b, h->height() / 2));
    // Ten moves, from b to b + 54, each 7 further on the rig's clock; the release then ends at b +
    // 60. All of them must merge into the single undo item checked below.
    for (int x = b; x < b + 60; x += 6) {
        rig.Host.Now += 7;
        QTest::mouseMove(h, QPoint(x, h->height() / 2));
    }
    QTest::mouseRelease(h, Qt::LeftButton, {}, QPoint(b + 60, h->height() / 2));
    EXPECT_GT(rig.Stretch.Black, before.Black);
    EXPECT_EQ(m.FViewUndo.Items.size(), 1u);
    EXPECT_FALSE(page.chkAuto->Checked());
    ASSERT_TRUE(page.btnViewUndo->isEnabled());
    page.btnViewUndo->Click();
    EXPECT_NEAR(rig.Stretch.Black, before.Black, 1e-9); // the state text keeps ten digits
    EXPECT_TRUE(page.chkAuto->Checked());
    EXPECT_FALSE(page.btnViewUndo->isEnabled());
    // The page's checks reach the model once.
    page.chkAuto->Click();
    EXPECT_FALSE(m.Controls.Auto);
    // The undo above emptied the list, so one item means that this click was recorded once.
    EXPECT_EQ(m.FViewUndo.Items.size(), 1u);
}

TEST(PreviewGui, DayAndNightScreenshots) {
    uitest::App();
    for (bool nightOn : {false, true}) {
        uitest::NightScope night(nightOn);
        PreviewRig rig(760, 320, ScreenDrawEnv());
        rig.Host.Night = nightOn;
        rig.Host.ColorCamera = true;
        rig.ReticleMode = 2;
        rig.P->FDebayerDown = true;
        rig.P->FocusChange(true);
        rig.P->Stretch.BalanceChange(true);
        rig.Arrive(*BayerFrame(320, 200));
        QWidget host;
        host.resize(760, 560);
        host.setAutoFillBackground(true);
        QPalette pal = host.palette();
        // Read inside the loop, after NightScope has switched the theme, so the background follows
        // day or night.
        pal.setColor(QPalette::Window, ToQColor(ThemeColors.PanelBack));
        host.setPalette(pal);
        auto* w = new TPreviewWidget(&host);
        w->setGeometry(0, 0, 760, 320);
        w->SetPipeline(rig.P.get());
        auto* page = new THistogramPage(&host, rig.P->Stretch);
        rig.View.OnControls = [page] { page->SyncControls(); };
        rig.P->Stretch.UpdateColorControls();
        page->setGeometry(0, 320, 760, 240);
        page->FStretchTabs->SetActiveIndex(1);
        host.show();
        QApplication::processEvents();
        EXPECT_TRUE(page->FStretchTabs->TabVisible(1)); // a colour frame shows the Colors tab
        EXPECT_FALSE(page->chkBalance->isHidden());
        const QImage shot = host.grab().toImage();
        const std::string file = ScreenshotDir() + (nightOn ? "/preview-night.png" : "/preview-day.png");
        EXPECT_TRUE(shot.save(QString::fromStdString(file)));
        if (nightOn) {
            EXPECT_EQ(uitest::NonRedPixels(w->grab().toImage()), 0);
        }
        // The host is destroyed before the rig and deletes both child widgets. Cutting the links
        // first keeps the rig from holding a callback to a deleted page.
        w->SetPipeline(nullptr);
        rig.View.OnControls = nullptr;
    }
}

TEST(PreviewGui, WheelSumsSmallDeltasIntoNotches) {
    Box b(200, 150);
    b.Rig.Arrive(*MonoFrame(100, 75));
    b.Rig.P->Zoom100Click();
    auto wheel = [&](int Dy, Qt::KeyboardModifiers Mods = Qt::NoModifier) {
        // The pixel delta stays empty and Dy is the angle delta, where 120 is one notch of a usual
        // mouse wheel. sendEvent returns after the event is handled, so the zoom can be checked at
        // once.
        QWheelEvent e(QPointF(100, 75), QPointF(100, 75), QPoint(), QPoint(0, Dy), Qt::NoButton, Mods,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(&b.W, &e);
    };
    // A touchpad's small steps: three of 40 make one notch up.
    wheel(40);
    wheel(40);
    // 40 + 40 = 80 is still short of 120, so nothing may change yet; the third step completes the
    // notch and multiplies the zoom by 1.2.
    EXPECT_DOUBLE_EQ(b.Rig.P->Zoom.FZoom, 1);
    wheel(40);
    EXPECT_DOUBLE_EQ(b.Rig.P->Zoom.FZoom, 1.2);
    // No vertical turn, no step; a mouse notch down returns to exactly 1.
    wheel(0);
    EXPECT_DOUBLE_EQ(b.Rig.P->Zoom.FZoom, 1.2);
    wheel(-120);
    EXPECT_DOUBLE_EQ(b.Rig.P->Zoom.FZoom, 1);
    // With Shift the reticle grows instead.
    b.Rig.ReticleMode = 1;
    wheel(120, Qt::ShiftModifier);
    EXPECT_DOUBLE_EQ(b.Rig.RR, 0.4 * 1.08);
    EXPECT_DOUBLE_EQ(b.Rig.P->Zoom.FZoom, 1);
}

TEST(PreviewGui, BetweenWholeFactorsTheToolkitScalesTheVisiblePart) {
    Box b(160, 120);
    b.Rig.Arrive(*BayerFrame(64, 48));
    // 2 to the power 2.25 is about 4.757, so image pixels have no whole block size and the exact
    // block test above cannot be used. The image, about 304 x 228, still covers the box.
    b.Rig.P->SetZoom(std::pow(2.0, 9 / 4.0), -1, -1); // 476 %
    const QImage img = b.Grab();
    // Each painted pixel is one of the image pixels around the one under it (nearest, no blend).
    int bad = 0;
    for (int y = 2; y < 118; y += 7)
        for (int x = 2; x < 158; x += 7) {
            int32_t ix, iy;
            ASSERT_TRUE(b.Rig.P->ScreenToImage(x, y, ix, iy));
            bool found = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    // Clamping keeps the neighbours inside the 64 x 48 image: at ix = 63 a dx of 1
                    // gives 63 again.
                    const int jx = std::clamp(ix + dx, 0, 63), jy = std::clamp(iy + dy, 0, 47);
                    found = found ||
                            Rgb(img.pixel(x, y)) == (b.Rig.Bitmap.Pixels[size_t(jy * 64 + jx)] & 0xFFFFFFu);
                }
            // Adds 1 for a sampled point whose colour matches none of its nine candidates, as a
            // blended colour normally would.
            bad += !found;
        }
    EXPECT_EQ(bad, 0);
}
