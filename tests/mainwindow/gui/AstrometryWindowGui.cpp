// The astrometry panel in the whole window on the built-in simulator: "-solve" from the command
// line and the toolbar's solve button solve the next frame, the View menu's annotation switch
// drives the labels over the preview, a chosen target fills the object fields and is outlined, a
// click on the preview picks the polar arrow's star, the program settings edit the solver fields,
// the WCS queue's lines reach the log, and a stack solve that waits keeps the window's events
// running and ends when the window closes, which then closes after it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "MainTestSupport.h"
#include "SolveFakes.h"
#include "TestSupport.h"
#include "UiSupport.h"
#include "fMain.h"
#include "uAppPaths.h"
#include "uAstrometryBinding.h"
#include "uCaptureSections.h"
#include "uFlatCtrls.h"
#include "uPlateSolve.h"
#include "uPreviewBinding.h"
#include "uSolveOverlay.h"
#include "uSolvePanelView.h"
#include "uStackSection.h"
#include "uTheme.h"
#include "uToolsBinding.h"

using namespace solvefakes;

namespace {

bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs) {
    return maintest::WaitUntil(Done, TimeoutMs,
                               [] { QApplication::processEvents(QEventLoop::AllEvents, 20); });
}

int Count(const TDisplayList& L, TDrawKind K, TOvColor C) {
    int n = 0;
    for (const TDrawItem& i : L)
        n += i.Kind == K && i.Color == C;
    return n;
}

std::string LogText(TfrmMain& W) {
    return W.LogView()->toPlainText().toStdString();
}

} // namespace

TEST(AstrometryWindowGui, OverlaysObjectFieldSolveJobAndWaitingStackSolve) {
    uitest::App();
    zorvtest::TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    // A solver that never answers within the test: solves stay running until aborted.
    const std::string astap = cfg.file("astap_cli");
    std::ofstream(astap) << "#!/bin/sh\nsleep 60\n";
    std::filesystem::permissions(astap, std::filesystem::perms::owner_all);
    // The focal length the user entered: without an image scale no frame is solved.
    std::ofstream(ConfigFile()) << "[Solve]\nAstap=" << astap << "\n[View]\nFocalLength=500\n";

    TfrmMain w({"-connect", "sim", "-solve"});
    w.resize(1400, 900);
    w.show();
    ASSERT_TRUE(PumpUntil([&] { return w.Controller().FCamConnected && w.Controller().FHaveFrame; }, 60000))
        << LogText(w);
    TAstrometryBinding* a = w.AstrometryBinding();
    ASSERT_TRUE(a && a->Solve());
    TSolvePanel& p = a->Solve()->Model();
    EXPECT_EQ(w.StackBinding()->Control.Links.Solve, a->StackSolve());
    EXPECT_NE(w.ToolsBinding()->Control.Solve, nullptr);

    // "-solve": the next live frame goes to the solver.
    ASSERT_TRUE(PumpUntil([&] { return p.Phase == 3; }, 30000)) << p.Status;
    EXPECT_NE(LogText(w).find("Parameter -solve: solving the frame"), std::string::npos);
    p.Abort("test");
    EXPECT_FALSE(p.IsBusy());

    // The toolbar's solve button (command 50) waits for the next frame as well.
    auto* solveButton = w.findChild<TFlatSpeed*>("btn_solve");
    ASSERT_TRUE(solveButton && solveButton->isEnabled());
    solveButton->Click();
    EXPECT_EQ(p.Mode, 1);
    p.Abort("test");

    // Annotation from the menu; the labels of a solution of the preview's size.
    EXPECT_FALSE(a->AnnotateOn());
    for (QAction* act : w.findChildren<QAction*>())
        if (act->data().toInt() == 71 && !act->menu()) act->trigger();
    EXPECT_TRUE(a->AnnotateOn());
    EXPECT_NE(LogText(w).find("Annotation: objects and named stars are labelled"), std::string::npos);
    TPreviewPipeline& pipe = w.PreviewBinding()->Pipeline();
    const int32_t bw = pipe.S.PreviewBitmap.Width, bh = pipe.S.PreviewBitmap.Height;
    ASSERT_GT(bw, 0);
    p.LastSolution = Solution(10, 20, bw, bh, 4);
    p.HasSolution = true;
    ++p.SolveCount;
    p.OnDsoList = [] { return TZorvDsos{Dso("NGC0001", 10, 20, 6, 3)}; };
    EXPECT_EQ(Count(pipe.DrawPreviewOverlays(), dkPolyline, kSolveLabelColor), 1);

    // A target chosen in the panel: the object fields take its short name, the preview its outline.
    p.ObjectPicked(TSkyObject{"M 31 / NGC 224", 10, 20.1, 20, 10, 0});
    auto* edObject = w.findChild<QLineEdit*>("edObject");
    ASSERT_NE(edObject, nullptr);
    EXPECT_EQ(edObject->text().toStdString(), "M31");
    EXPECT_EQ(w.CaptureBinding()->Capture.Fields.Target, "M31");
    EXPECT_EQ(Count(pipe.DrawPreviewOverlays(), dkPolyline, kSolveOutlineColor), 1);

    // The preview with the labels, the outline and an arrow, by day and by night.
    p.Mode = 3;
    p.ArrowShown = true;
    p.ArrowTailX = bw * 0.3, p.ArrowTailY = bh * 0.7, p.ArrowHeadX = bw * 0.7, p.ArrowHeadY = bh * 0.3;
    EXPECT_EQ(Count(pipe.DrawPreviewOverlays(), dkLine, kSolveArrowColor), 3);
    const std::string shots = std::string(ZORV_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(shots);
    for (bool night : {false, true}) {
        uitest::NightScope scope(night);
        ApplyThemeToForm(&w);
        w.Preview()->repaint();
        EXPECT_TRUE(w.Preview()->grab().toImage().save(QString::fromStdString(
            shots + (night ? "/astrometry-preview-night.png" : "/astrometry-preview-day.png"))));
    }
    ApplyThemeToForm(&w);
    p.ArrowShown = false;

    // Polar alignment adjusting: a click on the preview picks the arrow's star there.
    p.Adjusting = true;
    ASSERT_TRUE(p.IsPolarArrowActive());
    const TRectI r = pipe.ImageRect();
    QTest::mouseClick(w.Preview(), Qt::LeftButton, {}, QPoint(r.Left + r.Width / 2, r.Top + r.Height / 2));
    EXPECT_TRUE(p.ArrowStarSet);
    EXPECT_NE(LogText(w).find("polar alignment: star for the arrow"), std::string::npos);
    p.Mode = 0;
    p.Adjusting = false;

    // The program settings show the panel's solver fields and hand the edited ones back to it.
    const std::string other = cfg.file("astap_other");
    std::ofstream(other) << "#!/bin/sh\n";
    std::string shown;
    uitest::WhenModal([&](QWidget* D) {
        auto* ed = D->findChild<QLineEdit*>("edAstap");
        auto* ok = D->findChild<TFlatButton*>("btnOK");
        if (!ed || !ok) return;
        shown = ed->text().toStdString();
        ed->setText(QString::fromStdString(other));
        ok->Click();
    });
    w.ShowProgramSettings();
    EXPECT_EQ(shown, astap);
    EXPECT_EQ(p.GetAstapPath(), other);
    EXPECT_EQ(a->Solve()->edAstap->text().toStdString(), other);
    a->SetSolverSettings(astap, 0, 30);

    // The queue that writes solutions into saved files: made once, its lines reach the log.
    TWcsQueue* queue = a->WcsQueue();
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(a->WcsQueue(), queue);
    queue->Enqueue(cfg.file("missing.fits"), 0, NAN, NAN);
    EXPECT_TRUE(PumpUntil(
        [&] { return LogText(w).find("WCS: missing.fits – not solved") != std::string::npos; }, 10000));

    // Export's stack solve: the window's events run during the wait; closing ends the wait first.
    TQXFrame stack;
    stack.SetSize(320, 240, 1);
    int ticks = 0;
    QTimer::singleShot(100, &w, [&] { ++ticks; });
    QTimer::singleShot(800, &w, [&] { w.close(); });
    int32_t sw = -1, sh = -1;
    EXPECT_EQ(p.GetAstapPath(), astap);
    EXPECT_FALSE(a->StackSolve()->SolveForExport(stack, 1, sw, sh));
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(p.Status, "Interrupted (closing).");
    EXPECT_FALSE(a->IsWaiting());
    EXPECT_TRUE(w.isVisible()); // not torn down under the wait
    EXPECT_TRUE(PumpUntil([&] { return !w.isVisible(); }, 10000));
}
