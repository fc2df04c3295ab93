// libFuzzer target: the live-stack state reader on arbitrary bytes. With ZORV_FUZZ_SEED_WRITER it
// is instead a small program writing seed states into the folder given as its argument.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "stack/uLiveStackState.h"

#ifndef ZORV_FUZZ_SEED_WRITER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::istringstream In(std::string(reinterpret_cast<const char*>(Data), Size));
    TStackStateData D;
    std::string Error;
    if (ReadStackState(In, D, Error)) {
        // What was read must be consistent with its geometry.
        const size_t N = size_t(D.Arrays.Width) * size_t(D.Arrays.Height);
        if (D.Arrays.Mean.size() != N * size_t(D.Arrays.Channels) || D.Arrays.Count.size() != N)
            __builtin_trap();
    } else if (Error.empty()) {
        __builtin_trap();
    }
    return 0;
}
#else
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    for (int C : {1, 3}) {
        TStackStateData D;
        D.Arrays.Scale = C == 1 ? 1 : 2;
        D.Arrays.Allocate(5, 4, C);
        for (size_t i = 0; i < D.Arrays.Mean.size(); ++i)
            D.Arrays.Mean[i] = float(i);
        D.Frames = 2;
        D.RefStars.resize(3);
        D.RefMeasured.resize(C == 1 ? 2 : 0);
        std::ofstream Out(std::string(argv[1]) + "/seed" + std::to_string(C) + ".qxstack", std::ios::binary);
        WriteStackState(Out, D);
    }
    return 0;
}
#endif
