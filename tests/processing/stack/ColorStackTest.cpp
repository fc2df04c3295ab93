// The colour stacker's filter names, routing of frames to channels, sequences and status texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ColorFields.h"
#include "stack/uColorStack.h"

using namespace colorstacktest;

namespace {

constexpr int32_t kWaitMs = 60000;

std::string Letter(TColorChannel C) {
    return ChannelName(C);
}

// The colour stacker's own count of frames or sequences not stacked, from its status line (the
// record's Skipped field sums the channel stackers' own drops).
int32_t Skipped(TColorStacker& S) {
    TStackStatus St;
    S.GetStatus(St);
    const std::string First = St.Message.substr(0, St.Message.find('\r'));
    const size_t P = First.find("skipped ");
    return P == std::string::npos ? 0 : std::stoi(First.substr(P + 8));
}

std::string Status(TColorStacker& S) {
    TStackStatus St;
    S.GetStatus(St);
    return St.Message;
}

} // namespace

TEST(ColorStackNames, FilterToChannelTable) {
    const struct {
        const char* Name;
        int32_t Channel; // -1: none
    } Cases[] = {
        {"L", ccL},     {"  lum ", ccL}, {"Luminance", ccL}, {"CLEAR", ccL},   {"UV/IR", ccL},
        {"uvir", ccL},  {"R", ccR},      {"red", ccR},       {"CERVENY", ccR}, {"Cerveny", ccR},
        {"g", ccG},     {"Green", ccG},  {"ZELENY", ccG},    {"b", ccB},       {"BLUE", ccB},
        {"modry", ccB}, {"HA", -1},      {"OIII", -1},       {"RED1", -1},     {"", -1},
        {"   ", -1},    {"UV IR", -1},   {"Lum inance", -1}, {"\xc4\x8c", -1}, {"L R", -1},
    };
    for (const auto& C : Cases) {
        TColorChannel Ch = ccB;
        const bool Known = FilterToChannel(C.Name, Ch);
        EXPECT_EQ(Known, C.Channel >= 0) << '"' << C.Name << '"';
        if (Known && C.Channel >= 0) {
            EXPECT_EQ(Ch, C.Channel) << '"' << C.Name << '"';
        }
    }
    EXPECT_EQ(Letter(ccL) + Letter(ccR) + Letter(ccG) + Letter(ccB), "LRGB");
}

TEST(ColorStackNames, ChannelFromFileNameTable) {
    const struct {
        const char* File;
        int32_t Channel;
    } Cases[] = {
        {"M31_R_001.fits", ccR},
        {"/data/2026-01-01/Light_Red_0001.fits", ccR},
        {"NGC7000_L1.fits", -1}, // the L is followed by a digit
        {"M42_Blue.fit", ccB},
        {"IC434-Lum-300s.xisf", ccL},
        {"orion_g.fits", ccG},
        {"Ha_0001.fits", -1},
        {"M31.fits", -1},
        {"R", ccR},                        // the word ends at the appended separator
        {"light_G_R.fits", ccG},           // the first word that maps
        {"/data/Red/frame_0001.fits", -1}, // folders do not count
        {"Luminance.fits", ccL},
    };
    for (const auto& C : Cases) {
        TColorChannel Ch = ccB;
        const bool Known = ChannelFromFileName(C.File, Ch);
        EXPECT_EQ(Known, C.Channel >= 0) << C.File;
        if (Known && C.Channel >= 0) {
            EXPECT_EQ(Ch, C.Channel) << C.File;
        }
    }
    EXPECT_EQ(ChannelFileName("/a/M42.fits", ccR), "/a/M42_R.fits");
    EXPECT_EQ(ChannelFileName("Orion.qxstack", ccL), "Orion_L.qxstack");
    EXPECT_EQ(ChannelFileName("/a.b/Orion", ccB), "/a.b/Orion_B");
}

TEST(ColorStackRouting, FilterInPlaceLetsExactlyOneFrameThrough) {
    for (const bool BySequences : {false, true}) {
        TColorStacker S(FastSettings(), {});
        S.Reset();
        if (BySequences) S.SetSequenceChannels(ChannelBit(ccR) | ChannelBit(ccG) | ChannelBit(ccB));
        S.FilterInPlace("L", 100);
        EXPECT_FALSE(S.FrameTaken());
        TQXFrame F;
        StarFrame(F, 0, 0, 200);
        S.Consume(F);
        EXPECT_TRUE(S.FrameTaken());
        StarFrame(F, 0, 0, 300, 2);
        S.Consume(F);
        ASSERT_TRUE(S.WaitIdle(kWaitMs));
        EXPECT_EQ(S.ChannelFrames(ccL), 1) << BySequences;
        // The second frame is ignored; only the free mode counts it.
        EXPECT_EQ(Skipped(S), BySequences ? 0 : 1);
    }
}

TEST(ColorStackRouting, FramesStartedBeforeTheFilterAreIgnored) {
    TColorStacker S(FastSettings(), {});
    S.Reset();
    S.SetFilter("G", 1000);
    TQXFrame F;
    StarFrame(F, 0, 0, 999);
    S.Consume(F); // started before the filter was in place
    StarFrame(F, 0, 0, 0, 2);
    S.Consume(F); // no start tick: always taken
    ASSERT_TRUE(S.WaitIdle(kWaitMs));
    StarFrame(F, 1, 0, 1000, 3);
    S.Consume(F);
    ASSERT_TRUE(S.WaitIdle(kWaitMs));
    EXPECT_EQ(S.ChannelFrames(ccG), 2);
    EXPECT_EQ(Skipped(S), 1);
    EXPECT_EQ(S.ChannelStacker(ccR), nullptr);
}

TEST(ColorStackRouting, ColourAndMosaicFramesAreRefusedButTheStepMovesOn) {
    for (const int32_t Kind : {0, 1}) {
        TColorStacker S(FastSettings(), {});
        S.Reset();
        S.FilterInPlace("R", 0);
        TQXFrame F;
        if (Kind == 0) {
            livestacktest::RenderField(F, kW, kH, Field(), {}, 5, 1, 3);
            F.SensorType = 1;
        } else {
            StarFrame(F);
            F.SensorType = 2;
        }
        S.Consume(F);
        EXPECT_TRUE(S.FrameTaken());
        EXPECT_EQ(S.ChannelStacker(ccR), nullptr);
        EXPECT_EQ(Status(S), "no channel\r\ncolor from filters needs a mono camera");
    }
}

TEST(ColorStackRouting, FilterNamesThatMapToNoChannelOnlySetTheMessage) {
    TColorStacker S(FastSettings(), {});
    S.Reset();
    TQXFrame F;
    StarFrame(F);
    const struct {
        const char* Name;
        const char* Message;
    } Cases[] = {
        {"", "filter wheel is moving"},
        {"  ", "filter wheel is moving"},
        {"Ha", "filter \"Ha\" does not belong to any channel"},
        {"\xc4\x8c\xc3\xa1", "filter \"\xc4\x8c\xc3\xa1\" does not belong to any channel"},
    };
    int32_t Expected = 0;
    for (const auto& C : Cases) {
        S.SetFilter(C.Name, 0);
        S.Consume(F);
        ++Expected;
        EXPECT_EQ(Status(S), "no channel  skipped " + std::to_string(Expected) + "\r\n" + C.Message);
    }
    // A valid filter whose channel has no stacker yet: its detail line is empty.
    S.SetFilter("B", 0);
    EXPECT_EQ(Status(S), "no channel  skipped 4\r\nB: ");
}

TEST(ColorStackRouting, BySequencesReleasesCompleteSequencesWhileLGoesStraightIn) {
    TColorStacker S(FastSettings(), {});
    S.Reset();
    S.SetSequenceChannels(ChannelBit(ccR) | ChannelBit(ccG) | ChannelBit(ccB));
    TQXFrame F;
    S.SetFilter("R", 0);
    BlankFrame(F); // replaced by the second R; stacked it would fail the whole sequence
    S.Consume(F);
    StarFrame(F, 0, 0, 0, 2);
    S.Consume(F);
    EXPECT_EQ(S.ChannelSummary(), "R:0, G:0, B:0  (in progress: R)");
    S.SetFilter("L", 0);
    StarFrame(F, 0, 0, 0, 3);
    S.Consume(F);
    ASSERT_TRUE(S.WaitIdle(kWaitMs));
    EXPECT_EQ(S.ChannelFrames(ccL), 1);
    EXPECT_EQ(S.ChannelStacker(ccR), nullptr);
    S.SetFilter("G", 0);
    StarFrame(F, 1, 1, 0, 4);
    S.Consume(F);
    EXPECT_EQ(S.ChannelSummary(), "R:0, G:0, B:0  (in progress: R, G)");
    S.SetFilter("B", 0);
    StarFrame(F, 2, 1, 0, 5);
    S.Consume(F);
    ASSERT_TRUE(S.WaitIdle(kWaitMs));
    EXPECT_EQ(S.ChannelFrames(ccR), 1);
    EXPECT_EQ(S.ChannelFrames(ccG), 1);
    EXPECT_EQ(S.ChannelFrames(ccB), 1);
    EXPECT_EQ(S.ChannelSummary(), "R:1, G:1, B:1");
    EXPECT_EQ(Skipped(S), 0);
}

TEST(ColorStackRouting, ASequenceWhileTheGateIsBusyIsSkipped) {
    TColorStacker S(FastSettings(), {});
    S.Reset();
    S.SetSequenceChannels(ChannelBit(ccR) | ChannelBit(ccG));
    // One channel of the previous sequence still on its way.
    S.SequenceGate().Arm(1);
    TQXFrame F;
    for (const char* Filter : {"R", "G"}) {
        S.SetFilter(Filter, 0);
        StarFrame(F);
        S.Consume(F);
    }
    EXPECT_EQ(Skipped(S), 1);
    EXPECT_EQ(Status(S), "no channel  skipped 1\r\nstack cannot keep up, sequence skipped");
    EXPECT_EQ(S.ChannelStacker(ccR), nullptr);
    // Once the gate is free, the next sequence goes in.
    S.SequenceGate().Cancel();
    for (const char* Filter : {"R", "G"}) {
        S.SetFilter(Filter, 0);
        StarFrame(F, 1, 0, 0, 7);
        S.Consume(F);
    }
    ASSERT_TRUE(S.WaitIdle(kWaitMs));
    EXPECT_EQ(S.ChannelSummary(), "R:1, G:1");
}

TEST(ColorStackRouting, TakeResultNeedsRedGreenAndBlueAndFollowsL) {
    TColorStacker S(FastSettings(), {});
    S.Reset();
    TQXFrame F, Out;
    auto Feed = [&](const char* Filter, double Dx, uint32_t Seed) {
        S.SetFilter(Filter, 0);
        StarFrame(F, Dx, 0, 0, Seed);
        S.Consume(F);
        ASSERT_TRUE(S.WaitIdle(kWaitMs));
    };
    EXPECT_FALSE(S.TakeResult(Out));
    Feed("R", 0, 1);
    Feed("G", 0.5, 2);
    EXPECT_FALSE(S.TakeResult(Out));
    Feed("B", 1, 3);
    ASSERT_TRUE(S.TakeResult(Out));
    EXPECT_EQ(Out.Channels, 3);
    EXPECT_EQ(Out.Width, kW);
    EXPECT_FALSE(S.TakeResult(Out)); // nothing new
    std::vector<uint16_t> Rgb(Out.Data.begin(), Out.Data.begin() + Out.SampleCount());
    Feed("L", 0, 4);
    ASSERT_TRUE(S.TakeResult(Out));
    EXPECT_NE(std::vector<uint16_t>(Out.Data.begin(), Out.Data.begin() + Out.SampleCount()), Rgb);
    EXPECT_EQ(S.ChannelSummary(), "L:1, R:1, G:1, B:1");
}

TEST(ColorStackStatus, TextsInBothModes) {
    TColorStacker S(FastSettings(), {});
    S.Reset();
    EXPECT_EQ(Status(S), "no channel");
    TQXFrame F;
    S.SetFilter("R", 0);
    StarFrame(F);
    S.Consume(F);
    ASSERT_TRUE(S.WaitIdle(kWaitMs));
    S.SetFilter("L", 0);
    StarFrame(F, 1, 0, 0, 2);
    S.Consume(F);
    ASSERT_TRUE(S.WaitIdle(kWaitMs));
    TStackStatus St;
    S.GetStatus(St);
    EXPECT_EQ(St.Frames, 2);
    EXPECT_DOUBLE_EQ(St.TotalExposure, 20);
    // The current channel's own status is the stacker's detail line.
    EXPECT_EQ(St.Message.substr(0, 17), "L 1  R 1\r\nL: OK, ");
    EXPECT_EQ(St.Width, kW);
    EXPECT_EQ(S.ChannelSummary(), "L:1, R:1");

    TColorStacker Q(FastSettings(), {});
    Q.Reset();
    Q.SetSequenceChannels(kAllChannels);
    EXPECT_EQ(Q.ChannelSummary(), "L:0, R:0, G:0, B:0");
    Q.SetFilter("B", 0);
    Q.Consume(F);
    EXPECT_EQ(Q.ChannelSummary(), "L:0, R:0, G:0, B:0  (in progress: B)");
    // No channel stacker yet: the held frame is not stacked.
    EXPECT_EQ(Status(Q), "no channel\r\nB: ");
}

TEST(ColorStackRouting, ResetMidSequenceLetsWaitingChannelsGo) {
    TColorStacker S(FastSettings(), {});
    S.Reset();
    S.SetSequenceChannels(ChannelBit(ccR) | ChannelBit(ccG) | ChannelBit(ccB));
    TQXFrame F;
    for (int32_t Round = 0; Round < 3; ++Round) {
        for (const char* Filter : {"R", "G", "B"}) {
            S.SetFilter(Filter, 0);
            if (Round == 1 && Filter[0] == 'B')
                BlankFrame(F); // B fails: the whole sequence with it
            else
                StarFrame(F, Round, 0, 0, uint32_t(Round * 10 + Filter[0]));
            S.Consume(F);
        }
        ASSERT_TRUE(S.WaitIdle(kWaitMs));
    }
    EXPECT_EQ(S.ChannelSummary(), "R:2, G:2, B:2");
    // A sequence in flight, then a reset: nobody stays waiting on the gate.
    for (const char* Filter : {"R", "G", "B"}) {
        S.SetFilter(Filter, 0);
        StarFrame(F, 3, 0, 0, 99);
        S.Consume(F);
    }
    S.Reset();
    ASSERT_TRUE(S.WaitIdle(kWaitMs));
    EXPECT_EQ(S.ChannelSummary(), "R:0, G:0, B:0");
}

namespace {

// A colour stacker of R and G sequences whose R channel is still measuring a large frame of the
// sequence before (OldR) when the stacker is reset; its G frame failed at once and waits at the
// gate, which the reset lets go.
struct TResetWhileInWork {
    TColorStacker S{FastSettings(), {}};
    void Sequence(TQXFrame& R, TQXFrame& G) {
        S.SetFilter("R", 0);
        S.Consume(R);
        S.SetFilter("G", 0);
        S.Consume(G);
    }
    explicit TResetWhileInWork(TQXFrame& OldR) {
        S.Reset();
        S.SetSequenceChannels(ChannelBit(ccR) | ChannelBit(ccG));
        TQXFrame OldG;
        BlankFrame(OldG);
        Sequence(OldR, OldG);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        S.Reset();
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (S.SequenceGate().IsBusy() && std::chrono::steady_clock::now() < End)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string Message(TColorChannel C) {
        TStackStatus St;
        S.ChannelStacker(C)->GetStatus(St);
        return St.Message;
    }
};

} // namespace

// The old R frame, of the same sky, would pass; it must not stand for the R frame of the next
// sequence, which fails and so takes the sequence's G frame with it.
TEST(ColorStackThreads, AFrameInWorkAtResetDoesNotCountTowardsTheNextSequence) {
    TQXFrame OldR, BadR, GoodG;
    livestacktest::RenderField(OldR, 4000, 3000, Field(), {}, 5, 1);
    BlankFrame(BadR);
    StarFrame(GoodG, 0, 0, 0, 2);
    TResetWhileInWork T(OldR);
    T.Sequence(BadR, GoodG);
    ASSERT_TRUE(T.S.WaitIdle(kWaitMs));
    EXPECT_EQ(T.S.ChannelFrames(ccG), 0);
    EXPECT_EQ(T.Message(ccG), "Rejected: incomplete filter sequence");
    EXPECT_EQ(T.Message(ccR), "Rejected: too few stars (0)");
}

// The old R frame shows another part of the sky; the stack after the reset must not be
// registered on it.
TEST(ColorStackThreads, AFrameInWorkAtResetDoesNotBecomeTheNewReference) {
    TQXFrame OldR, R, G;
    livestacktest::RenderField(OldR, 4000, 3000, livestacktest::MakeField(4000, 3000, 400, 99), {}, 5, 1);
    StarFrame(R, 1, 0, 0, 3);
    StarFrame(G, 1, 1, 0, 4);
    TResetWhileInWork T(OldR);
    ASSERT_TRUE(T.S.WaitIdle(kWaitMs));
    T.Sequence(R, G);
    ASSERT_TRUE(T.S.WaitIdle(kWaitMs));
    EXPECT_EQ(T.S.ChannelSummary(), "R:1, G:1") << T.Message(ccR);
}

TEST(ColorStackThreads, DestroyWhileASequenceIsInFlight) {
    TQXFrame F;
    StarFrame(F);
    for (int32_t Round = 0; Round < 4; ++Round) {
        auto S = std::make_unique<TColorStacker>(FastSettings(), TColorStackOptions{});
        S->Reset();
        S->SetSequenceChannels(kAllChannels);
        for (const char* Filter : {"L", "R", "G", "B"}) {
            S->SetFilter(Filter, 0);
            S->Consume(F);
        }
        if (Round % 2 == 1) S->Reset(); // waiting channels let go first
        S.reset();
    }
}

TEST(ColorStackThreads, CameraThreadFeedsWhileTheWindowPollsResetsAndTurnsTheWheel) {
    TColorStacker S(FastSettings(), {});
    S.Reset();
    S.SetSequenceChannels(ChannelBit(ccR) | ChannelBit(ccG) | ChannelBit(ccB));
    std::atomic<bool> Stop{false};
    std::thread Camera([&] {
        TQXFrame F;
        uint32_t Seed = 1;
        while (!Stop.load()) {
            StarFrame(F, 0.1 * (Seed % 7), 0, 0, Seed);
            ++Seed;
            S.Consume(F);
        }
    });
    TQXFrame Out;
    TStackStatus St;
    const char* Filters[] = {"R", "G", "B", "L", ""};
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int32_t i = 0; std::chrono::steady_clock::now() < End; ++i) {
        if (i % 3 == 0)
            S.FilterInPlace(Filters[i % 5], uint64_t(i));
        else
            S.SetFilter(Filters[i % 5], uint64_t(i));
        S.GetStatus(St);
        S.ChannelSummary();
        S.TakeResult(Out);
        S.FrameTaken();
        if (i % 40 == 39) S.Reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    Stop.store(true);
    Camera.join();
    EXPECT_TRUE(S.WaitIdle(kWaitMs));
}

// A field drifting by a known step per frame, stacked through a wheel that turns L, R, G, B with
// one frame per filter (as an automatic rotation does it): after every frame the status shows the
// known drift and real FWHM figures, also once the frame's filter no longer counts as in place.
TEST(ColorStackStatus, ADriftingFieldShowsItsShiftAndFwhmAfterEveryFrame) {
    const struct { double Dx, Dy; } Cases[] = {{0.7, -0.4}, {2.5, 1.5}, {-1.2, 0.9}, {0, 0}};
    const char* const Filters[] = {"L", "R", "G", "B"};
    for (const auto& C : Cases) {
        TColorStacker S(FastSettings(), {});
        S.Reset();
        for (int32_t i = 0; i < 20; ++i) {
            const double Dx = C.Dx * i, Dy = C.Dy * i;
            S.FilterInPlace(Filters[i % 4], 0);
            TQXFrame F;
            StarFrame(F, Dx, Dy, 0, uint32_t(i + 1));
            S.Consume(F);
            ASSERT_TRUE(S.WaitIdle(kWaitMs));
            TStackStatus St;
            S.GetStatus(St);
            const std::string Case = "drift " + std::to_string(C.Dx) + "," + std::to_string(C.Dy) +
                                     " frame " + std::to_string(i) + ": " + St.Message;
            EXPECT_NEAR(St.Dx, Dx, 0.15) << Case;
            EXPECT_NEAR(St.Dy, Dy, 0.15) << Case;
            EXPECT_GT(St.Fwhm, 2.0) << Case;
            EXPECT_GT(St.RefFwhm, 2.0) << Case;
        }
        for (const TColorChannel Ch : {ccL, ccR, ccG, ccB})
            EXPECT_EQ(S.ChannelFrames(Ch), 5) << ChannelName(Ch);
    }
}
