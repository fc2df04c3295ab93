// libFuzzer target: a saved colour stack, the list file (part 1) and the channel files L, R, G
// and B beside it (parts 2 to 5, an empty part: no file), loaded into a colour stacker as the
// window's load dialog does, then its status and channel summary as the window polls them.
// With ZORV_FUZZ_SEED_WRITER it is a small program writing seed inputs into the folder given.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "stack/uColorStack.h"
#include "stack/uColorStackState.h"
#include "stack/uLiveStackState.h"

#ifndef ZORV_FUZZ_SEED_WRITER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::vector<std::string> parts = zorvfuzz::Parts(Data, Size, 5);
    const std::string list = zorvfuzz::WriteFile("Stack.qxstack", parts[0]);
    for (int32_t c = 0; c < kColorChannels; ++c) {
        const std::string name = ChannelFileName(list, TColorChannel(c));
        if (parts[size_t(c) + 1].empty())
            std::remove(name.c_str());
        else
            std::ofstream(name, std::ios::binary | std::ios::trunc) << parts[size_t(c) + 1];
    }
    TLiveStackSettings settings;
    settings.Clip = false;
    settings.MinStars = 5;
    TColorStacker stacker(settings, {});
    stacker.Reset();
    std::string error;
    const bool ok = stacker.LoadState(list, error);
    if (!ok && error.empty()) __builtin_trap();
    TStackStatus status;
    stacker.GetStatus(status);
    stacker.ChannelSummary();
    if (status.Frames < 0 || status.Rejected < 0) __builtin_trap();
    if (ok) {
        // What was loaded saves, and the save loads again with the same channels and frames.
        const std::string copy = zorvfuzz::Folder() + "Copy.qxstack";
        if (stacker.SaveState(copy)) {
            TColorStacker again(settings, {});
            again.Reset();
            std::string copyError;
            if (!again.LoadState(copy, copyError)) __builtin_trap();
            for (int32_t c = 0; c < kColorChannels; ++c)
                if (again.ChannelFrames(TColorChannel(c)) != stacker.ChannelFrames(TColorChannel(c)))
                    __builtin_trap();
        }
    }
    return 0;
}
#else
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // A channel state as the stacker writes it, small enough to be mutated quickly.
    const auto channel = [](int32_t Frames) {
        TStackStateData D;
        D.Arrays.Allocate(6, 4, 1);
        for (size_t i = 0; i < D.Arrays.Mean.size(); ++i) {
            D.Arrays.Mean[i] = float(i);
            D.Arrays.Count[i] = float(Frames);
            D.Arrays.WeightSum[i] = float(Frames);
        }
        D.Frames = Frames;
        D.TotalExposure = 10.0 * Frames;
        D.RefStars.resize(3);
        std::ostringstream S;
        WriteStackState(S, D);
        return S.str();
    };
    const std::string sep = zorvfuzz::kPartMark;
    const struct {
        const char* Name;
        std::string Bytes;
    } seeds[] = {
        {"lrgb", "QXCOLORSTK1\r\nL\r\nR\r\nG\r\nB\r\n" + sep + channel(2) + sep + channel(3) + sep +
                     channel(1) + sep + channel(4)},
        {"rg", "QXCOLORSTK1\r\nR\r\nG\r\n" + sep + sep + channel(2) + sep + channel(2) + sep},
        {"l-lower", "QXCOLORSTK1\nl\n" + sep + channel(5) + sep + sep + sep},
    };
    for (const auto& s : seeds)
        std::ofstream(std::string(argv[1]) + "/" + s.Name, std::ios::binary) << s.Bytes;
    return 0;
}
#endif
