// libFuzzer target: camera raw files through LibRaw (ReadCameraRaw, as "Open image" and stacking
// from files read them). The first byte picks the extension (.dng, .cr2, .nef, .arw), the rest is
// the file. A raw file that is read gives planes of the size it reports. With
// ZORV_FUZZ_SEED_WRITER it is instead a small program that writes DNG seeds (libtiff) into a
// folder: Debian installs no camera raw file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "uXisfRaw.h"

#ifndef ZORV_FUZZ_SEED_WRITER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    if (!LoadLibRaw()) return 0;
    static const char* const kExt[4] = {".dng", ".cr2", ".nef", ".arw"};
    const std::string file =
        zorvfuzz::WriteFile(std::string("raw") + kExt[Data[0] % 4],
                            std::string(reinterpret_cast<const char*>(Data + 1), Size - 1));
    TZorvCameraRaw raw;
    std::string error;
    if (!ReadCameraRaw(file, raw, error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    const auto whole = [&](const TDoubleImage& I) {
        if (I.size() != size_t(raw.Height)) return false;
        for (const auto& row : I)
            if (row.size() != size_t(raw.Width)) return false;
        return true;
    };
    if (raw.Width < 1 || raw.Height < 1) __builtin_trap();
    if (raw.IsMosaic ? !whole(raw.Mosaic) : !(whole(raw.Red) && whole(raw.Green) && whole(raw.Blue)))
        __builtin_trap();
    return 0;
}
#else
#include "DngWriter.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string dir = argv[1];
    for (const bool rgb : {false, true}) {
        const int w = 16, h = 12;
        std::vector<uint16_t> samples(size_t(w) * size_t(h) * (rgb ? 3 : 1));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = uint16_t((i * 37 + i / size_t(w) * 101) % 4096);
        const std::string tmp = dir + "/.dng";
        if (!zorvtest::WriteDng(tmp, w, h, samples, rgb) ||
            !zorvfuzz::WriteSeed(tmp, dir + (rgb ? "/linear-rgb.dng" : "/mosaic.dng"), 0)) // 0: .dng
            return 1;
        std::remove(tmp.c_str());
    }
    return 0;
}
#endif
