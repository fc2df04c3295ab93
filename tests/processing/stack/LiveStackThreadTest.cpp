#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LiveStackFields.h"
#include "TestSupport.h"
#include "sim/uSimCamera.h"
#include "stack/uLiveStack.h"

using namespace livestacktest;

namespace {

// Waits (generously, the machine may be loaded) until the stacker has handled everything.
void WaitIdle(TLiveStacker& S) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!S.IsIdle() && std::chrono::steady_clock::now() < End)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(S.IsIdle());
}

TStackStatus Feed(TLiveStacker& S, TQXFrame& F) {
    S.Consume(F);
    WaitIdle(S);
    TStackStatus St;
    S.GetStatus(St);
    return St;
}

TLiveStackSettings Settings(int32_t AlignMode) {
    TLiveStackSettings S;
    S.AlignMode = AlignMode;
    S.MinStars = 5;
    S.Clip = true;
    S.ClipSigma = 3;
    S.Normalize = true;
    return S;
}

constexpr int32_t W = 600, H = 400;

} // namespace

TEST(LiveStackThread, FreshAndResetStackersHaveNoResult) {
    TLiveStacker S(Settings(1));
    TQXFrame Dest;
    EXPECT_FALSE(S.TakeResult(Dest));
    S.Reset();
    WaitIdle(S);
    EXPECT_FALSE(S.TakeResult(Dest));
    TStackStatus St;
    S.GetStatus(St);
    EXPECT_EQ(St.Frames, 0);
    EXPECT_EQ(St.Message, "Waiting for the reference frame");
}

TEST(LiveStackThread, MinStarsBelowThreeActsAsThree) {
    TLiveStackSettings Set = Settings(1);
    Set.MinStars = 0;
    TLiveStacker S(Set);
    TQXFrame F;
    RenderField(F, W, H, {{100, 100, 60000}, {400, 300, 60000}}, {}, 5, 1);
    const TStackStatus St = Feed(S, F);
    EXPECT_EQ(St.Message, "Rejected: too few stars (2)");
    EXPECT_EQ(St.Rejected, 1);
    EXPECT_EQ(St.Frames, 0);
}

TEST(LiveStackThread, ShiftedAndRotatedFramesAlignToTheTruth) {
    TLiveStacker S(Settings(1));
    const auto Field = MakeField(W, H, 90, 11);
    TQXFrame F, Dest;
    for (int i = 0; i < 5; ++i) {
        // Rotation about the centre by i x 0.3 degrees, plus a shift.
        const double Rot = 0.3 * i;
        TStackTransform T = Similarity(Rot, 0, 0);
        T.Tx = W / 2.0 - (T.A * W / 2.0 - T.B * H / 2.0) + 4.3 * i;
        T.Ty = H / 2.0 - (T.B * W / 2.0 + T.A * H / 2.0) - 2.7 * i;
        RenderField(F, W, H, Field, T, 10, 100 + i);
        const TStackStatus St = Feed(S, F);
        ASSERT_EQ(St.Frames, i + 1) << St.Message;
        EXPECT_NEAR(St.RotationDeg, Rot, 0.02);
        EXPECT_NEAR(St.Dx, T.Tx, 0.1);
        EXPECT_NEAR(St.Dy, T.Ty, 0.1);
        EXPECT_EQ(St.Width, W);
        EXPECT_TRUE(S.TakeResult(Dest));
        EXPECT_FALSE(S.TakeResult(Dest));
    }
    EXPECT_EQ(Dest.FrameNo, 5);
    EXPECT_EQ(Dest.MaxADU, 65535);
}

TEST(LiveStackThread, SimulatorFramesUnderAKnownShiftAndRotation) {
    capture::TSimCamera Cam(false);
    Cam.SensorWidth = 800;
    Cam.SensorHeight = 600;
    Cam.Connect();
    const auto Field = MakeField(800, 600, 120, 21);
    TLiveStacker S(Settings(1));
    TQXFrame F;
    double Drift0X = 0, Drift0Y = 0;
    for (int i = 0; i < 4; ++i) {
        TStackTransform T = Similarity(i == 3 ? 0.8 : 0.0, 0, 0);
        T.Tx = 400 - (T.A * 400 - T.B * 300) + 6.0 * i;
        T.Ty = 300 - (T.B * 400 + T.A * 300) + 3.0 * i;
        Cam.Stars.clear();
        for (const TFieldStar& Fs : Field) {
            capture::TSimStar St;
            MapRef(T, Fs.X, Fs.Y, St.X, St.Y);
            St.Flux = Fs.Flux * 20;
            St.Red = St.Green = St.Blue = 1;
            Cam.Stars.push_back(St);
        }
        Cam.StartExposure(0.5, true);
        for (int k = 0; k < 2000 && !Cam.ImageReady(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(Cam.ImageReady());
        Cam.DownloadFrame(F);
        if (i == 0) {
            Drift0X = Cam.DriftX;
            Drift0Y = Cam.DriftY;
        }
        // The reference itself carries the first frame's drift.
        const double TruthTx = T.Tx + Cam.DriftX - (T.A * Drift0X - T.B * Drift0Y);
        const double TruthTy = T.Ty + Cam.DriftY - (T.B * Drift0X + T.A * Drift0Y);
        const TStackStatus St = Feed(S, F);
        ASSERT_EQ(St.Frames, i + 1) << St.Message;
        // The simulator moves every star by up to a pixel in each frame (seeing), so its frames
        // give the truth only to a few tenths of a pixel, and the rotation over this 800 px field
        // only to about a tenth of a degree.
        EXPECT_NEAR(St.Dx, TruthTx, 0.7) << i;
        EXPECT_NEAR(St.Dy, TruthTy, 0.7) << i;
        EXPECT_NEAR(St.RotationDeg, i == 3 ? 0.8 : 0.0, 0.1) << i;
        if (i > 0) {
            EXPECT_GE(St.Matches, 20);
        }
    }
}

namespace {

// Ten frames shifted by a few pixels; frame TrailFrame (1-based, 0 for none) gets a 3-pixel
// satellite trail of +2000 ADU along frame rows 200..202. Answers the result's mean over the
// reference rows of the trail.
double TrailRowsMean(int32_t TrailFrame) {
    TLiveStacker S(Settings(0));
    const auto Field = MakeField(W, H, 80, 31);
    TQXFrame F, Dest;
    for (int i = 1; i <= 10; ++i) {
        const double Dy = (i % 2) * 2.0;
        RenderField(F, W, H, Field, {1, 0, 1.0 * (i % 3), Dy}, 15, 200 + i);
        if (i == TrailFrame)
            for (int32_t y = 200; y <= 202; ++y)
                for (int32_t x = 0; x < W; ++x)
                    F.Data[size_t(y * W + x)] += 2000;
        const TStackStatus St = Feed(S, F);
        EXPECT_EQ(St.Frames, i) << St.Message;
    }
    EXPECT_TRUE(S.TakeResult(Dest));
    double Sum = 0;
    int32_t N = 0;
    for (int32_t y = 199; y <= 203; ++y)
        for (int32_t x = 10; x < W - 10; ++x, ++N)
            Sum += Dest.Data[size_t(y * W + x)];
    return Sum / N;
}

} // namespace

TEST(LiveStackThread, SigmaClippingRemovesALateSatelliteTrailButNotAnEarlyOne) {
    const double Clean = TrailRowsMean(0);
    // The rows see the trail in 3 of their 5 rows: 3/5 x 2000/10 = 120 ADU if it were kept.
    EXPECT_LT(std::fabs(TrailRowsMean(8) - Clean), 2.0);
    EXPECT_GT(TrailRowsMean(3) - Clean, 80.0); // clipping starts at the sixth frame
}

TEST(LiveStackThread, NoAlignmentStacksStarlessFramesAndSizeChangesAreRejected) {
    TLiveStacker S(Settings(2));
    TQXFrame F;
    RenderField(F, 64, 48, {}, {}, 3, 1);
    TStackStatus St = Feed(S, F);
    EXPECT_EQ(St.Message, "OK, no alignment");
    EXPECT_EQ(St.Frames, 1);
    RenderField(F, 32, 48, {}, {}, 3, 2);
    St = Feed(S, F);
    EXPECT_EQ(St.Message, "Rejected: frame size differs from the reference (reset the stack)");
    EXPECT_EQ(St.Frames, 1);
    EXPECT_EQ(St.Rejected, 1);
    S.Reset();
    St = Feed(S, F);
    EXPECT_EQ(St.Frames, 1);
    EXPECT_EQ(St.Width, 32);
}

TEST(LiveStackThread, OneJumpIsRefusedAndConfirmedByTheNextFrame) {
    TLiveStackSettings Set = Settings(0);
    Set.MaxShift = 20;
    TLiveStacker S(Set);
    const auto Field = MakeField(W, H, 80, 41);
    TQXFrame F;
    RenderField(F, W, H, Field, {}, 8, 1);
    ASSERT_EQ(Feed(S, F).Frames, 1);
    RenderField(F, W, H, Field, {1, 0, 30, 40}, 8, 2);
    TStackStatus St = Feed(S, F);
    EXPECT_EQ(St.Message, "Rejected: shift 50 px > 20 px");
    RenderField(F, W, H, Field, {1, 0, 30.5, 40}, 8, 3);
    St = Feed(S, F);
    EXPECT_EQ(St.Frames, 2) << St.Message;
    RenderField(F, W, H, Field, {1, 0, 31, 41}, 8, 4);
    EXPECT_EQ(Feed(S, F).Frames, 3);
}

TEST(LiveStackThread, GateReleasesAChannelSetTogether) {
    TStackGate Never;
    EXPECT_FALSE(Never.Pass(true)); // never armed: at once
    for (bool SecondOk : {true, false}) {
        TStackGate G;
        G.Arm(2);
        EXPECT_TRUE(G.IsBusy());
        bool A = false;
        std::thread T([&] { A = G.Pass(true); });
        EXPECT_EQ(G.Pass(SecondOk), SecondOk);
        T.join();
        EXPECT_EQ(A, SecondOk);
        EXPECT_FALSE(G.IsBusy());
    }
    TStackGate Late;
    Late.WaitMs = 50;
    Late.Arm(2);
    EXPECT_FALSE(Late.Pass(true)); // the other channel never came
    TStackGate C;
    C.Arm(3);
    std::thread T([&] { EXPECT_FALSE(C.Pass(true)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    C.Cancel();
    T.join();
}

TEST(LiveStackThread, SharedReferenceIsTakenByTheFirstChannel) {
    TStackSharedRef R;
    TStarArray A(3), B(5), OutS, OutM;
    A[0].X = 1;
    EXPECT_FALSE(R.Acquire(A, A, 10, 10, OutS, OutM));
    EXPECT_EQ(OutS.size(), 3u);
    EXPECT_TRUE(R.Acquire(B, B, 10, 10, OutS, OutM));
    EXPECT_EQ(OutS.size(), 3u);
    EXPECT_EQ(OutS[0].X, 1);
    R.Clear();
    EXPECT_FALSE(R.Acquire(B, B, 10, 10, OutS, OutM));
}

TEST(LiveStackThread, DestroyWhileAFrameIsBeingProcessedWaitsForIt) {
    // The frame's processing is held at the gate (armed for two channels, one arrives) until the
    // test cancels the sequence; Destroy, called meanwhile, may return only after that. The gate
    // keeps its long wait, so it cannot give up by itself on a slow machine before Destroy runs.
    const auto Field = MakeField(W, H, 90, 51);
    TQXFrame F;
    RenderField(F, W, H, Field, {}, 10, 1);
    TStackGate Gate;
    Gate.Arm(2);
    TStackSharedRef Shared;
    auto S = std::make_unique<TLiveStacker>(Settings(1));
    S->Gate = &Gate;
    S->SharedRef = &Shared;
    S->Consume(F);
    // The frame has set the shared reference: its processing has begun and heads for the gate.
    TStarArray OutS, OutM;
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Shared.Acquire({}, {}, 0, 0, OutS, OutM) && std::chrono::steady_clock::now() < End)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(OutS.empty());
    EXPECT_TRUE(Gate.IsBusy());
    // The sequence is cancelled a moment after Destroy began; a Destroy that does not wait for
    // the frame returns before that.
    std::atomic<bool> Destroying{false}, Released{false};
    std::thread Releaser([&] {
        while (!Destroying.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Released.store(true);
        Gate.Cancel();
    });
    Destroying.store(true);
    S.reset();
    EXPECT_TRUE(Released.load()) << "Destroy returned while the frame was held at the gate";
    Releaser.join();
    // The gate was passed and let go (no channel waits, nothing pending).
    EXPECT_FALSE(Gate.IsBusy());
}

TEST(LiveStackThread, ResetAndLoadingAStateStartTheSkippedCountAgain) {
    zorvtest::TempDir Dir;
    TLiveStacker S(Settings(2));
    TQXFrame F;
    RenderField(F, 2000, 1500, {}, {}, 5, 1);
    // Frames handed in faster than the stacker takes them: some are dropped and counted.
    auto Burst = [&] {
        TStackStatus St;
        for (int i = 0; i < 200; ++i) {
            S.Consume(F);
            S.GetStatus(St);
            if (St.Skipped > 0) break;
        }
        WaitIdle(S);
        S.GetStatus(St);
        return St;
    };
    ASSERT_GE(Burst().Skipped, 1);
    S.Reset();
    WaitIdle(S);
    TStackStatus St;
    S.GetStatus(St);
    EXPECT_EQ(St.Skipped, 0);

    St = Burst();
    ASSERT_GE(St.Skipped, 1);
    ASSERT_GE(St.Frames, 1);
    const std::string Path = Dir.file("s.qxstack");
    ASSERT_TRUE(S.SaveState(Path));
    std::string Error;
    ASSERT_TRUE(S.LoadState(Path, Error)) << Error;
    TStackStatus Loaded;
    S.GetStatus(Loaded);
    EXPECT_EQ(Loaded.Frames, St.Frames);
    EXPECT_EQ(Loaded.Skipped, 0);
}
