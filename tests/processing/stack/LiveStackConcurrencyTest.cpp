/*
 * Runs live stackers against other threads and against each other. In the first test one thread
 * feeds frames while a second keeps saving, reading the status and taking results, and each saved
 * state is read back and checked. In the second, three stackers share a gate and a reference and
 * must all accept every round. Waits have deadlines, so a stacker that never becomes idle ends in
 * a failed count instead of an endless loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "LiveStackFields.h"
#include "TestSupport.h"
#include "stack/uLiveStack.h"

using namespace livestacktest;

// The GUI thread saves the stack and its state while the stacker's thread accumulates: every
// saved state must be a consistent snapshot. With equal weights a drizzled pixel's Count and
// WeightSum are the same sums in the same order, so a torn snapshot shows as a difference.
TEST(LiveStackConcurrency, SavesWhileFramesAccumulateSeeWholeStacks) {
    zorvtest::TempDir Dir;
    for (int32_t Scale : {1, 2}) {
        TLiveStackSettings Set;
        Set.AlignMode = 0;
        Set.MinStars = 5;
        Set.Scale = Scale;
        // The comparison of Count with WeightSum below rests on this: with unequal weights the two
        // sums would differ even in a whole snapshot.
        Set.Weighting = 0;
        TLiveStacker S(Set);
        const auto Field = MakeField(200, 150, 40, 5);
        std::atomic<bool> Done{false};
        std::atomic<int> Saves{0};
        // The lambda holds references to locals of this loop, so the thread must be joined before
        // they go. A failed ASSERT leaves only the lambda; the main thread then goes on and stops
        // waiting for saves at its deadline.
        std::thread Gui([&] {
            TStackStateData D;
            while (!Done) {
                const std::string Path = Dir.file("s.qxstack");
                // A false return is passed over and not counted, so Saves holds only states that
                // were read back.
                if (S.SaveState(Path)) {
                    std::ifstream In(Path, std::ios::binary);
                    std::string Error;
                    ASSERT_TRUE(ReadStackState(In, D, Error)) << Error;
                    if (Scale == 2) {
                        ASSERT_EQ(D.Arrays.Count, D.Arrays.WeightSum);
                    }
                    ++Saves;
                }
                // These results are not checked; the calls are there to compete with the
                // accumulation.
                S.SaveFits(Dir.file("s.fits"), TFitsMeta{});
                TStackStatus St;
                S.GetStatus(St);
                TQXFrame R;
                S.TakeResult(R);
            }
        });
        TQXFrame F;
        for (int i = 0; i < 12; ++i) {
            RenderField(F, 200, 150, Field, {1, 0, 0.3 * i, -0.2 * i}, 8, uint32_t(i));
            S.Consume(F);
            const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Waiting out each frame before the next lets the final count be exactly 12.
            while (!S.IsIdle() && std::chrono::steady_clock::now() < End)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Twelve small frames may be done before the saver has finished three rounds.
        while (Saves < 3 && std::chrono::steady_clock::now() < End)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Must precede the join, since the saver loops until it sees this flag.
        Done = true;
        Gui.join();
        TStackStatus St;
        S.GetStatus(St);
        EXPECT_EQ(St.Frames, 12) << St.Message;
        EXPECT_GE(Saves, 3);
    }
}

// Three channels of one filter sequence released together through one gate and a shared reference.
TEST(LiveStackConcurrency, ThreeGatedChannelsAcceptTogether) {
    TStackGate Gate;
    TStackSharedRef Ref;
    TLiveStackSettings Set;
    Set.AlignMode = 1;
    Set.MinStars = 5;
    std::vector<std::unique_ptr<TLiveStacker>> Ch;
    for (int c = 0; c < 3; ++c) {
        Ch.push_back(std::make_unique<TLiveStacker>(Set));
        // Gate and Ref are locals declared before Ch, so they outlive the stackers that point to
        // them.
        Ch.back()->Gate = &Gate;
        Ch.back()->SharedRef = &Ref;
    }
    const auto Field = MakeField(300, 200, 50, 8);
    TQXFrame F;
    for (int i = 0; i < 3; ++i) {
        // Armed for three before the first frame of the round is handed over, one for each
        // channel.
        Gate.Arm(3);
        for (int c = 0; c < 3; ++c) {
            RenderField(F, 300, 200, Field, {1, 0, 1.0 * i + c, 0.5 * c}, 8, uint32_t(10 * i + c));
            Ch[size_t(c)]->Consume(F);
        }
        // The wait starts only after all three channels have their frame, because the gate
        // releases them together.
        const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (auto& S : Ch)
            while (!S->IsIdle() && std::chrono::steady_clock::now() < End)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& S : Ch) {
        TStackStatus St;
        S->GetStatus(St);
        EXPECT_EQ(St.Frames, 3) << St.Message;
    }
    Ch.clear();
}
