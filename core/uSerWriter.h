// Writing one video in the SER format: a 178-byte header, the frames as raw samples one after
// another, and a trailer with the UTC start of every frame. Freeing the writer completes the file;
// until then the header's frame count follows the frames written at most 100 frames or a second
// behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "uCommon.h"
#include "uFrame.h"

// 8..11 for a mosaic of binning 1 by its phase, 100 for RGB, else 0 (mono).
int32_t SerColorId(const TQXFrame& Frame);
// The smallest n in 1..15 with 2^n - 1 >= MaxADU, else 16.
int32_t SerBitDepth(int32_t MaxADU);
// 100-nanosecond intervals since 0001-01-01 00:00 (nearest, halves to even).
int64_t SerTimeTicks(TDateTime T);
// Zero-fills the 40-byte field and copies at most 40 bytes of Text, bytes outside 32..126 as '_'.
void SerPutText(uint8_t* Field, const std::string& Text);

class TSerWriter {
public:
    // Creates the folder and the file (replacing an older one) and writes the header for the
    // first frame's geometry; the first frame itself is added with AddFrame like any other.
    TSerWriter(const std::string& FileName, const TQXFrame& First, const std::string& Observer,
               const std::string& Instrument, const std::string& Telescope);
    // Writes the trailer and the final frame count. Errors there are lost (a destructor cannot
    // raise); call Finish first to see them.
    ~TSerWriter();
    TSerWriter(const TSerWriter&) = delete;
    TSerWriter& operator=(const TSerWriter&) = delete;

    bool Accepts(const TQXFrame& Frame) const;
    // Raises Exception "SER: frame has a different size or format" for a frame that does not fit.
    void AddFrame(const TQXFrame& Frame);
    // Completes and closes the file, raising on write errors; the destructor then does nothing.
    void Finish();

    const std::string& FileName() const { return FFileName; }
    int32_t FrameCount() const { return FFrameCount; }

private:
    int Fd = -1;
    uint8_t Header[178] = {};
    std::vector<int64_t> Stamps;
    int32_t FFrameCount = 0;
    // The frame count in the file's header, written at most kCountEveryFrames frames or
    // kCountEvery after the last time.
    static constexpr int32_t kCountEveryFrames = 100;
    static constexpr std::chrono::seconds kCountEvery{1};
    int32_t FCountOnDisk = 0;
    std::chrono::steady_clock::time_point FCountWritten;
    int32_t Width = 0, Height = 0, Planes = 0, BytesPerSample = 0;
    size_t FFrameBytes = 0;
    // One block of a frame's 8-bit samples, written while it is still in the cache.
    std::vector<uint8_t> FrameBuf;
    std::string FFileName;
};
