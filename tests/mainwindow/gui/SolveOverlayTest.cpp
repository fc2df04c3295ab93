// What the preview draws of the astrometry panel: the polar arrow (pulled into the image, a cross
// when short), the solved preview's labels only with annotation on, and the target outline unless
// a label already names it; and live stacking's plate solving through the panel with the
// annotated export written from that solution.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cstdio>
#include <string>

#include "SolveFakes.h"
#include "TestSupport.h"
#include "uCommon.h"
#include "uCoreUtils.h"
#include "uSolveOverlay.h"
#include "uStackSolveLink.h"
#include "uStretch.h"

using namespace solvefakes;

namespace {

struct Drawn {
    TDrawEnv Env;
    TDisplayList List;
    TDrawer D{Env, List};
    int Count(TDrawKind K, TOvColor C) const {
        int n = 0;
        for (const TDrawItem& i : List)
            n += i.Kind == K && i.Color == C;
        return n;
    }
    std::vector<std::string> Texts(TOvColor C) const {
        std::vector<std::string> t;
        for (const TDrawItem& i : List)
            if (i.Kind == dkText && i.Color == C) t.push_back(i.Text);
        return t;
    }
};

} // namespace

TEST(SolveOverlay, PolarArrowPulledIntoTheImageOrACrossWhenShort) {
    World w;
    TSolvePanel& p = *w.Panel;
    p.Mode = 3;
    p.PolarArrow = true;
    p.ArrowShown = true;
    // 1000 x 800 image shown at half size from (10, 20): the head lies beyond the right edge.
    const TImageMap map({10, 20, 500, 400}, 1000);
    p.ArrowTailX = 500, p.ArrowTailY = 400, p.ArrowHeadX = 1500, p.ArrowHeadY = 400;
    {
        Drawn d;
        DrawSolveOverlays(d.D, map, p, false, 1000, 800);
        ASSERT_EQ(d.Count(dkLine, kSolveArrowColor), 3); // shaft and two strokes of the head
        ASSERT_EQ(d.Count(dkCircle, kSolveArrowColor), 1);
        const TDrawItem& shaft = d.List[0];
        EXPECT_EQ(shaft.PenWidth, 2);
        EXPECT_DOUBLE_EQ(shaft.Pts[0].X, map.X(500));
        EXPECT_DOUBLE_EQ(shaft.Pts[1].X, map.X(999)); // the last column, not beyond
        EXPECT_DOUBLE_EQ(shaft.Pts[1].Y, map.Y(400));
        // The head's strokes point back towards the tail, 14 px long.
        for (size_t i = 1; i <= 2; ++i) {
            EXPECT_LT(d.List[i].Pts[1].X, d.List[i].Pts[0].X);
            EXPECT_NEAR(
                std::hypot(d.List[i].Pts[1].X - d.List[i].Pts[0].X, d.List[i].Pts[1].Y - d.List[i].Pts[0].Y),
                14, 1e-9);
        }
        EXPECT_DOUBLE_EQ(d.List[3].Radius, 10);
        EXPECT_DOUBLE_EQ(d.List[3].Pts[0].X, map.X(500));
    }
    // 100 image px at half scale are 50 screen px: below 60 a cross at the end.
    p.ArrowHeadX = 600;
    {
        Drawn d;
        DrawSolveOverlays(d.D, map, p, false, 1000, 800);
        ASSERT_EQ(d.Count(dkLine, kSolveArrowColor), 2);
        EXPECT_DOUBLE_EQ(d.List[0].Pts[0].X, map.X(600) - 16);
        EXPECT_DOUBLE_EQ(d.List[1].Pts[0].Y, map.Y(400) - 16);
        EXPECT_EQ(d.Count(dkCircle, kSolveArrowColor), 1);
    }
    // Outside polar alignment nothing.
    p.Mode = 0;
    Drawn d;
    DrawSolveOverlays(d.D, map, p, true, 1000, 800);
    EXPECT_TRUE(d.List.empty());
}

TEST(SolveOverlay, LabelsWithAnnotationAndTheOutlineUnlessLabelled) {
    World w;
    TSolvePanel& p = *w.Panel;
    p.LastSolution = Solution(10, 20, 1000, 800);
    p.HasSolution = true;
    p.SolveCount = 1;
    TZorvDsos list{Dso("NGC0001", 10, 20, 2, 1), Dso("NGC0003", 10, 20.05, 1, 1, "M3")};
    p.OnDsoList = [&] { return list; };
    p.SetTargetObject(TSkyObject{"M 3 / NGC 5272", 10, 20.05, 3, 3, 0});
    const TImageMap map({0, 0, 1000, 800}, 1000);
    {
        Drawn d;
        DrawSolveOverlays(d.D, map, p, true, 1000, 800);
        EXPECT_EQ(d.Count(dkPolyline, kSolveLabelColor), 2);
        auto texts = d.Texts(kSolveLabelColor);
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, (std::vector<std::string>{"M3", "NGC 1"}));
        // M3 is labelled already: no outline of the target.
        EXPECT_EQ(d.Count(dkPolyline, kSolveOutlineColor), 0);
        // A label's ellipse: 37 points, closed, centred on the object (2' x 1' at 2"/px: 30 x 15 px).
        for (const TDrawItem& i : d.List)
            if (i.Kind == dkPolyline) {
                EXPECT_EQ(i.Pts.size(), 37u);
                EXPECT_TRUE(i.Closed);
            }
    }
    // Without annotation: no labels, so the outline and its name are drawn.
    {
        Drawn d;
        DrawSolveOverlays(d.D, map, p, false, 1000, 800);
        EXPECT_EQ(d.Count(dkPolyline, kSolveLabelColor), 0);
        ASSERT_EQ(d.Count(dkPolyline, kSolveOutlineColor), 1);
        EXPECT_EQ(d.Texts(kSolveOutlineColor), std::vector<std::string>{"M3"});
        const TDrawItem& line = d.List[0];
        EXPECT_EQ(line.Pts.size(), 48u);
        const TDrawItem& name = d.List[1];
        EXPECT_DOUBLE_EQ(name.Pts[0].X, line.Pts.back().X + 4);
        EXPECT_DOUBLE_EQ(name.Pts[0].Y, line.Pts.back().Y - 14);
    }
    // Another preview size than the solved one: nothing of the solution.
    Drawn d;
    DrawSolveOverlays(d.D, map, p, true, 500, 400);
    EXPECT_TRUE(d.List.empty());
}

TEST(StackSolveLink, ExportSolvesFirstAndDrawsTheCatalogueWithThatSolution) {
    zorvtest::TempDir dir;
    World w;
    TSolvePanel& p = *w.Panel;
    TStackSolveOverPanel link(p);
    int shown = 0;
    link.ShowPanel = [&] { ++shown; };
    TZorvDsos list{Dso("NGC0001", 10, 20, 4, 3)};
    link.DsoList = [&] { return list; };
    TQXFrame f;
    f.SetSize(400, 300, 1);
    for (size_t i = 0; i < f.Data.size(); ++i)
        f.Data[i] = uint16_t(1000 + i % 97);
    TRgbLUT lut;
    for (auto& channel : lut) {
        channel.resize(65536);
        for (size_t i = 0; i < channel.size(); ++i)
            channel[i] = uint8_t(i * 256 / channel.size());
    }

    // Solve stack: the Astrometry page comes forward and the panel solves the stack.
    w.Jobs.Next = [](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
        return Solution(10, 20, W, H);
    };
    link.SolveStack(f, 1);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(w.Jobs.Params.size(), 1u);

    // Export: a solve that fails refuses the export.
    p.Abort("test");
    w.Jobs.Next = [](const TSolveParams&, const std::string&, int32_t, int32_t) { return TSolveResult(); };
    int32_t sw = -1, sh = -1;
    EXPECT_FALSE(link.SolveForExport(f, 1, sw, sh));
    EXPECT_EQ(sw, 0);
    EXPECT_THROW(link.ExportAnnotated(f, lut, false, dir.file("none.png")), Exception);
    // A solved stack: its size comes back and the catalogue's object is drawn.
    w.Jobs.Next = [](const TSolveParams&, const std::string&, int32_t W, int32_t H) {
        return Solution(10, 20, W, H);
    };
    ASSERT_TRUE(link.SolveForExport(f, 1, sw, sh));
    EXPECT_EQ(sw, 400);
    EXPECT_EQ(sh, 300);
    EXPECT_FALSE(link.CatalogueEmpty());
    const std::string png = dir.file("annotated.png");
    EXPECT_EQ(link.ExportAnnotated(f, lut, false, png), 1);
    const QImage img(QString::fromStdString(png));
    ASSERT_EQ(img.size(), QSize(400, 300));
    int amber = 0; // the marks: red well above blue over a grey image
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            amber += qRed(img.pixel(x, y)) > qBlue(img.pixel(x, y)) + 60;
    EXPECT_GT(amber, 20);
    list.clear();
    EXPECT_TRUE(link.CatalogueEmpty());

    // Closing while the export waits: the wait ends unsolved.
    w.Jobs.RunMs = 1000000000;
    SetThreadMessagePump([&] {
        EXPECT_TRUE(p.IsWaiting());
        p.CloseRequested();
    });
    EXPECT_FALSE(link.SolveForExport(f, 1, sw, sh));
    SetThreadMessagePump(nullptr);
    EXPECT_FALSE(p.IsWaiting());
    EXPECT_EQ(p.Status, "Interrupted (closing).");
}
