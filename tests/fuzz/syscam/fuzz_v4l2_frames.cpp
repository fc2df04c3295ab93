// libFuzzer target: frames as a Video4Linux2 camera delivers them, converted into the camera's
// frames (SysCamConvertFrame; motion JPEG first through DecodeJpegRgb, as the camera thread does).
// The input: the pixel family, flags (bit 0 mono), width and height (16 bits each, little
// endian), the padding of a row beyond its packed bytes, the region's left, top, right and
// bottom as fractions of 255, then the frame's bytes. A frame that is too short, a region outside
// it or an unknown family end in the camera's own error; a converted frame has the region's size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "syscam/uSysCamBase.h"
#include "syscam/uSysCamV4L2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    constexpr size_t kHead = 11;
    if (Size < kHead) return 0;
    TSysFrameBuf buf;
    buf.Family = TSysPixelFamily(Data[0] % 10);
    const bool mono = Data[1] & 1;
    buf.Width = int32_t(Data[2] | Data[3] << 8) % 2048;
    buf.Height = int32_t(Data[4] | Data[5] << 8) % 2048;
    buf.Data.assign(Data + kHead, Data + Size);
    buf.Size = int32_t(buf.Data.size());
    if (buf.Family == spfMJPG) {
        std::vector<uint8_t> rgb;
        int32_t w = 0, h = 0;
        if (!DecodeJpegRgb(buf.Data.data(), buf.Data.size(), rgb, w, h)) return 0;
        if (w < 1 || h < 1 || rgb.size() < size_t(w) * size_t(h) * 3) __builtin_trap();
        buf.Family = spfRGB24;
        buf.Width = w;
        buf.Height = h;
        buf.Data = std::move(rgb);
        buf.Size = int32_t(buf.Data.size());
    }
    buf.Stride = int32_t(SysCamPackedRow(buf.Family, buf.Width) + Data[6]);
    const auto at = [](uint8_t Fraction, int32_t Length) {
        return int32_t(int64_t(Fraction) * Length / 255);
    };
    const int32_t left = at(Data[7], buf.Width), top = at(Data[8], buf.Height);
    const int32_t right = Data[9] ? at(Data[9], buf.Width) : buf.Width;
    const int32_t bottom = Data[10] ? at(Data[10], buf.Height) : buf.Height;
    TQXFrame frame;
    try {
        SysCamConvertFrame(buf, mono, left, top, right, bottom, frame);
    } catch (const ESysCamError&) {
        return 0;
    }
    if (frame.Width != right - left || frame.Height != bottom - top) __builtin_trap();
    if (frame.Data.size() != size_t(frame.Width) * size_t(frame.Height) * size_t(frame.Channels))
        __builtin_trap();
    return 0;
}
