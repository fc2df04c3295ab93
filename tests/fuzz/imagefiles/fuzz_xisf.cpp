// libFuzzer target: ReadXisfBuffer on arbitrary bytes (XML header, locations, encodings,
// compression and sub-blocks).
#include <cstddef>
#include <cstdint>
#include <string>

#include "uXisfRaw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TXisfImage image;
    std::string error;
    ReadXisfBuffer(std::string(reinterpret_cast<const char*>(Data), Size), image, error);
    return 0;
}
