// Readers of XISF 1.0 images (monolithic files: attached, inline or embedded data blocks,
// uncompressed or zlib/LZ4/LZ4HC with optional byte shuffling) and of camera RAW files through
// LibRaw, loaded at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "uCommon.h"

// One XISF image, every sample as a Double without scaling.
struct TXisfImage {
    std::vector<TDoubleImage> Pixels; // Pixels[c][y][x]
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Channels = 0;
    int32_t SampleFormat = 0; // 0 UInt8, 1 UInt16, 2 UInt32, 3 Float32, 4 Float64
    std::string ColorSpace;
    std::string CfaPattern;            // upper case, empty when none
    std::vector<std::string> Keywords; // "NAME=value" in document order
    std::string Compression;
    double MaxValue = 0; // full scale of the stored samples; 0 for floats without bounds
};

// Bytes per sample of a SampleFormat code.
int32_t XisfSampleSize(int32_t SampleFormat);

// False with a one-line Error when the file is not a readable XISF image.
bool ReadXisf(const std::string& FileName, TXisfImage& Image, std::string& Error);
// The same for a whole file already in memory.
bool ReadXisfBuffer(const std::string& Bytes, TXisfImage& Image, std::string& Error);
// The value of the first keyword named Name (ASCII case ignored); empty when none.
std::string FindKeyword(const TXisfImage& Image, const std::string& Name);

// Decodes Length bytes of Source from Start as one LZ4 block of exactly Expected bytes.
bool Lz4DecodeBlock(const std::vector<uint8_t>& Source, size_t Start, size_t Length,
                    std::vector<uint8_t>& Out, size_t Expected);
// The pointer form used inside the reader: decodes into Dest, which has room for Expected bytes.
bool Lz4DecodeInto(const uint8_t* Src, size_t SrcLen, uint8_t* Dest, size_t Expected);
// Inflates a zlib stream into exactly Expected bytes.
bool ZlibInflateInto(const uint8_t* Src, size_t SrcLen, uint8_t* Dest, size_t Expected);
// Reverses XISF byte shuffling with the given item size.
void UnshuffleBytes(std::vector<uint8_t>& Bytes, int32_t ItemSize);

// A camera RAW file decoded by LibRaw: the Bayer mosaic itself, or linear RGB planes for any
// other sensor.
struct TZorvCameraRaw {
    bool IsMosaic = false;
    TDoubleImage Mosaic;
    TDoubleImage Red, Green, Blue;
    std::string CfaPattern;
    double ColorMax = 0;
    double Exposure = std::numeric_limits<double>::quiet_NaN();
    double Iso = std::numeric_limits<double>::quiet_NaN();
    std::string Camera;
    int32_t Width = 0;
    int32_t Height = 0;
};

bool IsRawFile(const std::string& FileName);
// Loads LibRaw once per process (the candidates of LibRawCandidates, in order); later calls
// answer the first call's result. LibRawError() says why it failed.
bool LoadLibRaw();
std::string LibRawError();
// The file LibRaw was loaded from; empty before or without loading.
std::string LibRawPath();
bool ReadCameraRaw(const std::string& FileName, TZorvCameraRaw& Raw, std::string& Error);

// For tests: unloads LibRaw and makes the next load try these candidates instead of
// LibRawCandidates(); an empty list goes back to the normal ones.
void ResetLibRawForTests(const std::vector<std::string>& Candidates);
