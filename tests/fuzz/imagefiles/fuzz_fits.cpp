// libFuzzer target: ReadFitsStream on arbitrary bytes, through a seekable stream and through one
// that cannot tell its length (the path that must not trust the header's sizes).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <streambuf>
#include <string>

#include "uFitsReader.h"

namespace {
// A read-only stream over a buffer that cannot seek, like a pipe.
class PipeBuf : public std::streambuf {
public:
    PipeBuf(const char* p, size_t n) {
        setg(const_cast<char*>(p), const_cast<char*>(p), const_cast<char*>(p) + n);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    const bool pipe = Data[0] & 1;
    const char* p = reinterpret_cast<const char*>(Data + 1);
    TQXFrame frame;
    try {
        if (pipe) {
            PipeBuf buf(p, Size - 1);
            std::istream in(&buf);
            ReadFitsStream(in, frame);
        } else {
            std::istringstream in(std::string(p, Size - 1));
            ReadFitsStream(in, frame);
        }
    } catch (const Exception&) {
    }
    return 0;
}
