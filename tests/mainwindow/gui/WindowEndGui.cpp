// The end of the program by a signal on the composed window with the built-in simulator's
// cooled camera: the first SIGTERM starts the cooler warm-up and keeps the window, a second one
// skips it and closes; a second one also ends the close that asks about a running sequence;
// without a display the same close waits for the warm-up until a signal skips it, and saves the
// settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "UiSupport.h"
#include "WindowGuiSupport.h"
#include "fMain.h"
#include "uAppPaths.h"
#include "uEndRequests.h"
#include "uWindowEnd.h"

namespace {

class WindowEndGui : public ::testing::Test {
protected:
    void SetUp() override {
        uitest::App();
        setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    }
    void TearDown() override {
        TEndRequests::Uninstall();
        unsetenv("ZORV_CONFIG_DIR");
    }
    // The simulator's camera connected, its cooler on and below the warm-up limit of 19 °C,
    // warm-up before switching off chosen.
    void CooledCamera(TfrmMain& W) {
        W.resize(1400, 900);
        W.show();
        ASSERT_TRUE(wintest::Pump([&] { return W.Controller().FCamConnected && W.Controller().FHaveFrame; }, 60000));
        TMainController& c = W.Controller();
        c.FImaging.UserChangeWarmBeforeOff(true);
        c.FImaging.UserChange(0, imCoolerCheck, 1);
        ASSERT_TRUE(wintest::Pump(
            [&] {
                TCoolerStatus s;
                c.GetCoolerStatus(s);
                return s.CoolerOn && s.Temperature < 18;
            },
            60000));
    }
    // The cooled camera, and the close of a first SIGTERM waiting for the warm-up it started.
    void WarmUpBySignal(TfrmMain& W, std::unique_ptr<TWindowEnd>& End) {
        ASSERT_NO_FATAL_FAILURE(CooledCamera(W));
        End = std::make_unique<TWindowEnd>(W, TEndRequests::Install());
        ::kill(::getpid(), SIGTERM);
        ASSERT_TRUE(wintest::Pump(
            [&] {
                return Log(W).find("Warming up the camera before closing the program") != std::string::npos;
            },
            30000))
            << Log(W);
    }
    std::string Log(TfrmMain& W) { return W.LogView()->toPlainText().toStdString(); }
    bool SettingsSaved() {
        return zorvtest::ReadFileBytes(ConfigFile()).find("[Layout]") != std::string::npos;
    }
    zorvtest::TempDir cfg;
};

// The window's astrometry with a sequence that runs until it is stopped.
class TRunningSequence : public TAstrometrySeam {
public:
    explicit TRunningSequence(TAstrometrySeam& Real) : R(Real) {}
    std::string StoppedFor;
    bool AnnotateOn() override { return R.AnnotateOn(); }
    bool SolveBusy() override { return R.SolveBusy(); }
    bool NeedsResolve(int32_t W, int32_t H) override { return R.NeedsResolve(W, H); }
    void StartAutoSolve() override { R.StartAutoSolve(); }
    void AbortSolve(const std::string& Reason) override { R.AbortSolve(Reason); }
    void Tick() override { R.Tick(); }
    bool SequenceRunning() override { return StoppedFor.empty(); }
    void StopSequence(const std::string& Reason) override {
        if (StoppedFor.empty()) StoppedFor = Reason; // the first stop is the one that counts
    }
    void SequenceTick() override {}
    void StopGuiding() override { R.StopGuiding(); }
    void TakeWcsLog(std::vector<std::string>& Lines) override { R.TakeWcsLog(Lines); }

private:
    TAstrometrySeam& R;
};

} // namespace

TEST_F(WindowEndGui, ASecondSignalEndsAtOnceWhileTheCloseAsksAboutASequence) {
    TfrmMain w(std::vector<std::string>{});
    w.show();
    TMainController& c = w.Controller();
    TAstrometrySeam* real = c.Seams.Astrometry;
    ASSERT_NE(real, nullptr);
    TRunningSequence sequence(*real);
    c.Seams.Astrometry = &sequence;
    TEndRequests& requests = TEndRequests::Install();
    TWindowEnd end(w, requests);
    // The first signal's close asks whether to end the running sequence; nobody answers, and
    // the session sends its second signal. Should that one wait too, the question is closed
    // here after a while, so that the test ends and says so.
    bool second = false, stuck = false;
    std::chrono::steady_clock::time_point sent;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box) return;
        if (!second) {
            second = true;
            sent = std::chrono::steady_clock::now();
            ::kill(::getpid(), SIGTERM);
        } else if (std::chrono::steady_clock::now() - sent > std::chrono::seconds(30)) {
            stuck = true;
            box->close();
        }
    });
    watch.start(20);
    ::kill(::getpid(), SIGTERM);
    const bool closed = wintest::Pump([&] { return !w.isVisible(); }, 60000);
    watch.stop();
    c.Seams.Astrometry = real;
    EXPECT_TRUE(second) << "no question was asked";
    EXPECT_FALSE(stuck) << "the second signal waited for the answer";
    EXPECT_TRUE(closed);
    EXPECT_EQ(sequence.StoppedFor, "exit");
    EXPECT_TRUE(SettingsSaved());
}

TEST_F(WindowEndGui, ASecondSignalSkipsTheWarmUpTheFirstStarted) {
    TfrmMain w({"-connect", "sim"});
    std::unique_ptr<TWindowEnd> end;
    ASSERT_NO_FATAL_FAILURE(WarmUpBySignal(w, end));
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(SettingsSaved());

    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(wintest::Pump([&] { return !w.isVisible(); }, 30000)) << Log(w);
    EXPECT_NE(Log(w).find("Warming up skipped"), std::string::npos);
    EXPECT_TRUE(SettingsSaved());
}

TEST_F(WindowEndGui, TheCloseAtTheEndOfASignalsWarmUpWaitsForNoOk) {
    TfrmMain w({"-connect", "sim"});
    std::unique_ptr<TWindowEnd> end;
    ASSERT_NO_FATAL_FAILURE(WarmUpBySignal(w, end));
    // The settings can no longer be written when the warm-up ends and the window closes.
    std::filesystem::remove(ConfigFile());
    std::filesystem::create_directory(ConfigFile());
    bool boxed = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            boxed = true;
            box->close();
        }
    });
    watch.start(20);
    ASSERT_TRUE(wintest::Pump([&] { return !w.isVisible(); }, 180000)) << Log(w);
    watch.stop();
    EXPECT_FALSE(boxed) << "the close waited for an OK";
    EXPECT_NE(Log(w).find(ConfigFile() + ": Is a directory"), std::string::npos) << Log(w);
}

TEST_F(WindowEndGui, WithoutADisplayTheCloseWaitsForTheWarmUpUntilASignal) {
    TfrmMain w({"-connect", "sim"});
    ASSERT_NO_FATAL_FAILURE(CooledCamera(w));
    TEndRequests& requests = TEndRequests::Install();
    TWindowEnd end(w, requests);
    // The close blocks this thread: the signal comes from another one, as the session's would.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ::kill(::getpid(), SIGTERM);
    });
    const int before = TEndRequests::Count();
    end.CloseUnattended();
    later.join();
    EXPECT_EQ(TEndRequests::Count(), before + 1);
    const std::string log = Log(w);
    EXPECT_NE(log.find("Warming up the camera before closing the program"), std::string::npos) << log;
    EXPECT_NE(log.find("Warming up skipped"), std::string::npos) << log;
    EXPECT_TRUE(SettingsSaved());
    EXPECT_FALSE(w.Controller().FCamWorker) << "the camera was not closed";
}
