// The one image type of the suite and the abstract consumer of new frames.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "uCommon.h"

class TQXFrame {
public:
    // The largest number of samples a frame may hold (1 GB of sample data).
    static constexpr int64_t kMaxSamples = 500000000;

    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Channels = 1;
    // Row by row from the top, channels interleaved; holds at least Width*Height*Channels
    // samples and never shrinks, so a frame reused for a stream allocates once.
    std::vector<uint16_t> Data;
    int32_t MaxADU = 65535;
    int32_t SensorType = 0;
    int32_t BayerOffsetX = 0;
    int32_t BayerOffsetY = 0;
    int32_t BinX = 1;
    int32_t BinY = 1;
    int32_t StartX = 0;
    int32_t StartY = 0;
    double Exposure = 0;
    int32_t Gain = 0;
    int32_t Offset = 0;
    double Temperature = std::numeric_limits<double>::quiet_NaN();
    TDateTime DateObs = 0;
    int64_t FrameNo = 0;
    int64_t StartTick = 0;
    // Complete 80-character FITS cards run together, written into headers as they stand.
    std::string ExtraCards;

    TQXFrame() = default;
    // Copying a frame must be explicit (Assign), since it costs a block move of the samples.
    TQXFrame(const TQXFrame&) = delete;
    TQXFrame& operator=(const TQXFrame&) = delete;

    // Raises Exception "frame size %d x %d x %d not supported" for a dimension below 1 or more
    // than kMaxSamples samples, leaving the frame unchanged. SetSize(0, 0, 1) empties the frame
    // (the buffer is kept), which is how callers clear one.
    void SetSize(int32_t W, int32_t H, int32_t C);
    int32_t PixelCount() const { return Width * Height; }
    int64_t SampleCount() const { return int64_t(Width) * Height * Channels; }
    int64_t ByteSize() const { return SampleCount() * 2; }
    bool IsBayer() const { return Channels == 1 && SensorType == 2; }
    int32_t BayerPhaseX() const { return (StartX + BayerOffsetX) & 1; }
    int32_t BayerPhaseY() const { return (StartY + BayerOffsetY) & 1; }
    // "RGGB", "GRBG", "GBRG" or "BGGR": the colour-filter pattern at pixel (0, 0).
    const char* BayerPatternName() const;
    void CopyMeta(const TQXFrame& Source);
    void Assign(const TQXFrame& Source);
    // Exchanges the buffers and sizes without copying a sample, then takes Other's metadata.
    void Swap(TQXFrame& Other);
    bool FixMaxADU(int32_t& AMaxADU);
    static std::string SensorTypeName(int32_t Code);
    // The same name in the user's language, for the log and the window (files keep the English).
    static std::string SensorTypeText(int32_t Code);

    uint16_t* Row(int32_t y) { return Data.data() + size_t(y) * size_t(Width) * size_t(Channels); }
    const uint16_t* Row(int32_t y) const { return Data.data() + size_t(y) * size_t(Width) * size_t(Channels); }
};

// The colour of a mosaic pixel by the frame's phases: 0 red, 1 green, 2 blue.
inline int BayerColorAt(const TQXFrame& f, int32_t x, int32_t y) {
    const int px = (f.StartX + x + f.BayerOffsetX) & 1;
    const int py = (f.StartY + y + f.BayerOffsetY) & 1;
    if (px == 0 && py == 0) return 0;
    if (px == 1 && py == 1) return 2;
    return 1;
}

class TFrameSink {
public:
    virtual ~TFrameSink() = default;
    // Called on the producer's thread for every new frame; the frame is valid only during the
    // call. False asks the producer to detach the sink.
    virtual bool Consume(TQXFrame& Frame) = 0;
};
