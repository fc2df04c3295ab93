// libFuzzer target: SER and AVI files through TMediaReader. The first byte picks the extension
// (even: .ser, odd: .avi); the rest is the file. Compressed AVIs go on to the FFmpeg decoder. A
// few frames are read (first, last, middle, first again) so that seeking is exercised too.
// Anything but the reader's own Exception escaping is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "uCommon.h"
#include "uFrame.h"
#include "uMediaReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    static const std::string base = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/zorv-fuzz-media-" + std::to_string(::getpid());
    }();
    const std::string name = base + ((Data[0] & 1) ? ".avi" : ".ser");
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
        std::fwrite(Data + 1, 1, Size - 1, f);
        std::fclose(f);
    } else {
        return 0;
    }
    try {
        TMediaReader r(name);
        TQXFrame frame;
        const int32_t n = r.FrameCount();
        for (int32_t i : {0, n - 1, n / 2, 0}) {
            try {
                r.ReadFrame(i, frame);
                if (frame.Width != r.Width() || frame.Height != r.Height()) __builtin_trap();
            } catch (const Exception&) {
            }
        }
    } catch (const Exception&) {
    }
    std::remove(name.c_str());
    return 0;
}
