/*
 * Sizes, copies and labels the frame's sample buffer. SetSize only ever grows that buffer, so Data
 * may be longer than the picture and code that walks it must stop at SampleCount, as Assign and
 * FixMaxADU do. Metadata travels separately through CopyMeta, which leaves size and samples alone.
 */
#include "uFrame.h"

#include <algorithm>
#include <cstring>
#include <fmt/printf.h>

#include "uTranslate.h"

void TQXFrame::SetSize(int32_t W, int32_t H, int32_t C) {
    // Emptying has to be handled before the range check, which rejects a zero dimension.
    if (W == 0 && H == 0 && C == 1) {
        Width = 0;
        Height = 0;
        Channels = 1;
        return;
    }
    if (W < 1 || H < 1 || C < 1 || int64_t(W) * int64_t(H) * int64_t(C) > kMaxSamples)
        throw Exception(fmt::sprintf(Translate("frame size %d x %d x %d not supported"), W, H, C));
    const size_t need = size_t(W) * size_t(H) * size_t(C);
    // Grow first: if the allocation fails the frame keeps its previous size.
    if (Data.size() < need) Data.resize(need);
    Width = W;
    Height = H;
    Channels = C;
}

const char* TQXFrame::BayerPatternName() const {
    static const char* const names[4] = {"RGGB", "GRBG", "GBRG", "BGGR"};
    // The row phase picks the half of the table, the column phase the entry: StartX 1 with StartY
    // and both offsets 0 gives index 1, "GRBG".
    return names[BayerPhaseY() * 2 + BayerPhaseX()];
}

void TQXFrame::CopyMeta(const TQXFrame& Source) {
    if (&Source == this) return;
    MaxADU = Source.MaxADU;
    SensorType = Source.SensorType;
    BayerOffsetX = Source.BayerOffsetX;
    BayerOffsetY = Source.BayerOffsetY;
    BinX = Source.BinX;
    BinY = Source.BinY;
    StartX = Source.StartX;
    StartY = Source.StartY;
    Exposure = Source.Exposure;
    Gain = Source.Gain;
    Offset = Source.Offset;
    Temperature = Source.Temperature;
    DateObs = Source.DateObs;
    FrameNo = Source.FrameNo;
    StartTick = Source.StartTick;
    ExtraCards = Source.ExtraCards;
}

void TQXFrame::Assign(const TQXFrame& Source) {
    if (&Source == this) return;
    // This may raise, so it comes first: on failure neither the samples nor the metadata have
    // changed.
    SetSize(Source.Width, Source.Height, Source.Channels);
    const size_t n = size_t(Source.SampleCount());
    if (n) std::memcpy(Data.data(), Source.Data.data(), n * sizeof(uint16_t));
    CopyMeta(Source);
}

void TQXFrame::Swap(TQXFrame& Other) {
    if (&Other == this) return;
    Data.swap(Other.Data);
    std::swap(Width, Other.Width);
    std::swap(Height, Other.Height);
    std::swap(Channels, Other.Channels);
    // Other keeps its own metadata, so afterwards both frames carry the same values.
    CopyMeta(Other);
}

// One sample above the declared maximum proves it too low: 4095 declared with a sample of 5000
// sets both the argument and MaxADU to 65535 and returns true. An empty frame keeps the declared
// value.
bool TQXFrame::FixMaxADU(int32_t& AMaxADU) {
    bool corrected = false;
    if (AMaxADU < 65535) {
        const uint16_t* p = Data.data();
        const uint16_t* end = p + SampleCount();
        const int32_t declared = AMaxADU;
        if (std::find_if(p, end, [declared](uint16_t v) { return int32_t(v) > declared; }) != end) {
            AMaxADU = 65535;
            corrected = true;
        }
    }
    MaxADU = AMaxADU;
    return corrected;
}

std::string TQXFrame::SensorTypeName(int32_t Code) {
    switch (Code) {
    case 0: return "Mono";
    case 1: return "Color (RGB)";
    case 2: return "RGGB (Bayer)";
    case 3: return "CMYG";
    case 4: return "CMYG2";
    case 5: return "LRGB";
    default: return fmt::sprintf("Unknown (%d)", Code);
    }
}

std::string TQXFrame::SensorTypeText(int32_t Code) {
    switch (Code) {
    case 0:
        return Translate("Mono");
    case 1:
        return Translate("Color (RGB)");
    case 2:
        return Translate("RGGB (Bayer)");
    case 3:
    case 4:
    case 5:
        return SensorTypeName(Code);
    default:
        return fmt::sprintf(Translate("Unknown (%d)"), Code);
    }
}
