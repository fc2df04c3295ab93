// libFuzzer target: PHD2's event stream as the client's reader receives it, in pieces whose
// sizes the input chooses (a line may end in any piece), then everything the window polls.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uPhd2Client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    // The first byte: the piece sizes grow from 1 by this step and wrap at 97 bytes.
    const size_t step = Data[0];
    const char* p = reinterpret_cast<const char*>(Data + 1);
    const size_t n = Size - 1;
    TPhd2Client client;
    size_t piece = 1;
    for (size_t at = 0; at < n; at += piece, piece = (piece + step) % 97 + 1)
        client.FeedBytes(p + at, std::min(piece, n - at));
    TPhd2Status status;
    client.GetStatus(status);
    TPhd2Samples samples;
    client.GetSamples(samples, 1000);
    std::vector<std::string> log;
    client.TakeLog(log);
    // The RMS figures are NaN or a number that is not negative.
    if (!std::isnan(status.RmsRa) && !(status.RmsRa >= 0)) __builtin_trap();
    if (!std::isnan(status.RmsDec) && !(status.RmsDec >= 0)) __builtin_trap();
    return 0;
}
