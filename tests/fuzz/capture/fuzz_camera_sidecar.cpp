// libFuzzer target: a capture's ".CameraSettings.txt" as the stacking of a SER video reads it
// (ParseCaptureSidecar) and applies it to the video's frames (ApplyCaptureSidecar). Values that
// are read are the file's, binning at least 1, and applying them never changes a frame's size.
// With ZORV_FUZZ_SEED_WRITER it is instead a small program that writes the settings files a
// capture session writes (BuildCameraSettingsText) into a folder.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "files/uCaptureSidecar.h"
#include "uCaptureSession.h"

#ifndef ZORV_FUZZ_SEED_WRITER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    TCaptureSidecar values;
    if (!ParseCaptureSidecar(text, values)) return 0;
    if (values.BinX < 1 || values.BinY < 1) __builtin_trap();
    for (const auto& [w, h] : {std::pair{values.Width, values.Height}, std::pair{64, 48}}) {
        if (w < 1 || h < 1 || int64_t(w) * h > (int64_t(1) << 22)) continue;
        TQXFrame frame;
        frame.SetSize(w, h, 1);
        ApplyCaptureSidecar(values, frame);
        if (frame.Width != w || frame.Height != h) __builtin_trap();
    }
    return 0;
}
#else
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int n = 0;
    for (const int format : {0, 1}) {
        TCaptureSettings s;
        s.Format = format;
        s.Meta.Object = format ? "Jupiter" : "M 42";
        s.Meta.Filter = format ? "IR" : "L";
        s.Meta.Instrument = "Simulator";
        s.LimitKind = format ? 2 : 1;
        s.LimitValue = format ? 60 : 20;
        TQXFrame first;
        first.SetSize(format ? 640 : 1936, format ? 480 : 1096, 1);
        first.Exposure = format ? 0.005 : 120;
        first.Gain = format ? 300 : 100;
        first.Offset = 10;
        first.BinX = first.BinY = format ? 2 : 1;
        first.Temperature = format ? std::nan("") : -10;
        const std::string text = BuildCameraSettingsText(s, EncodeDateTime(2024, 3, 5, 21, 7, 9), first);
        FILE* f =
            std::fopen((std::string(argv[1]) + "/settings" + std::to_string(n++) + ".txt").c_str(), "wb");
        if (!f) return 1;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    return 0;
}
#endif
