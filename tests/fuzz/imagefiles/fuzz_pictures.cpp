// libFuzzer target: pictures through ReadImageFile, the reader of "Open image" and of stacking
// from files. The first byte picks the extension (.png, .jpg, .bmp, .tif), the rest is the file.
// Only the reader's own Exception may escape, and a picture that is read is a whole frame.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "uCommon.h"
#include "uFrame.h"
#include "uMediaReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    static const char* const kExt[4] = {".png", ".jpg", ".bmp", ".tif"};
    const std::string file =
        zorvfuzz::WriteFile(std::string("picture") + kExt[Data[0] % 4],
                            std::string(reinterpret_cast<const char*>(Data + 1), Size - 1));
    TQXFrame frame;
    try {
        ReadImageFile(file, frame);
    } catch (const Exception&) {
        return 0;
    }
    if (frame.Width < 1 || frame.Height < 1 || (frame.Channels != 1 && frame.Channels != 3)) __builtin_trap();
    volatile uint32_t sum = 0;
    for (int32_t y = 0; y < frame.Height; y += 7)
        sum = sum + frame.Row(y)[frame.Width - 1];
    return 0;
}
