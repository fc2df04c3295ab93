// One way to take frames out of a file whatever it is: astronomical images (FITS, XISF, camera
// RAW), pictures (PNG, JPEG, BMP, TIFF), SER videos, AVI videos (uncompressed ones by our own
// RIFF parser, compressed ones through the video decoder) and other video containers. A single
// image counts as a video of one frame.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uCommon.h"
#include "uFrame.h"

class TMFVideo;

// Kinds of media files, by extension.
enum : int32_t {
    mkNone = 0,
    mkAstroImage = 1,
    mkPicture = 2,
    mkSer = 3,
    mkAvi = 4,
    mkVideo = 5,
};

// The open-dialog filter of every media file.
std::string MediaOpenFilter();
// The kind of a file by its extension (ASCII case ignored).
int32_t MediaKind(const std::string& FileName);
// Appends the full names of the files of Folder whose name Accept takes (regular files or links to
// them; sorted by name without regard to case), then those of each subfolder, depth first. Each
// real folder (device and inode) is entered once, so links back up the tree end.
void FindFilesInTree(const std::string& Folder, const std::function<bool(const std::string&)>& Accept,
                     std::vector<std::string>& List);
// Appends the full names of the media files of Folder (regular files or links to them; sorted by
// name without regard to case), then those of each subfolder, depth first. Folders reached twice
// through links are skipped.
void FindMediaFiles(const std::string& Folder, std::vector<std::string>& List);
// A PNG, JPEG, BMP or TIFF picture into a frame (grey pictures give one channel, 8-bit ones
// MaxADU 255).
void ReadImageFile(const std::string& FileName, TQXFrame& Frame);
// The metadata of a file without camera data; ExtraCards is left alone.
void ResetFrameMeta(TQXFrame& Frame);

class TMediaReader {
public:
    // Opens the file and reads what the fields need; pictures and astronomical images are read
    // completely here. Raises Exception with a user text; nothing stays open then.
    explicit TMediaReader(const std::string& FileName);
    ~TMediaReader();
    TMediaReader(const TMediaReader&) = delete;
    TMediaReader& operator=(const TMediaReader&) = delete;

    // Frame n (from 0) into Frame, its FrameNo set to n; Frame's buffer is reused.
    void ReadFrame(int32_t n, TQXFrame& Frame);

    const std::string& FileName() const { return FFileName; }
    int32_t Kind() const { return FKind; }
    int32_t FrameCount() const { return FFrameCount; }
    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    int32_t Channels() const { return FChannels; }
    const std::string& Description() const { return FDescription; }
    // SER: the trailer's time stamps (empty without a trailer).
    const std::vector<int64_t>& Stamps() const { return FStamps; }
    // AVI by our own parser: the offset and size of every frame chunk's data.
    const std::vector<int64_t>& FrameOffsets() const { return FFrameOffsets; }
    const std::vector<int32_t>& FrameSizes() const { return FFrameSizes; }
    // The decoder of a video that is decoded (compressed AVI and kind 5); nullptr otherwise.
    const TMFVideo* Decoder() const { return FMF.get(); }

private:
    struct TRgb {
        uint8_t R, G, B;
    };

    void OpenSer();
    void ReadSerFrame(int32_t n, TQXFrame& Frame);
    void OpenAvi();
    void OpenMF(int32_t Hint);
    void ReadVideoFrame(int32_t n, TQXFrame& Frame);
    void ConvertVideoFrame(TQXFrame& Frame);
    void DetectGreyVideo();
    void WalkChunks(int64_t Start, int64_t End, bool InMovi, int32_t Depth);
    bool ReadChunkHeader(int64_t At, char Id[4], uint32_t& Size);
    void ReadAt(int64_t At, void* Dest, size_t Count);
    int64_t StrideOf() const;
    void GreyPalette();

    std::string FFileName;
    int32_t FKind = mkNone;
    std::ifstream FStream;
    int64_t FFileSize = 0;
    int32_t FFrameCount = 0;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    int32_t FChannels = 1;
    std::string FDescription;
    std::unique_ptr<TQXFrame> FImage;
    int32_t FColorId = 0;
    int32_t FBytesPerSample = 1;
    int32_t FBitDepth = 8;
    std::vector<int64_t> FStamps;
    std::vector<int64_t> FFrameOffsets;
    std::vector<int32_t> FFrameSizes;
    int32_t FBitCount = 0;
    bool FTopDown = false;
    bool FIsGrey = false;
    bool FIsY8 = false;
    std::array<TRgb, 256> FPalette{};
    std::vector<uint8_t> FFrameBuf;
    std::unique_ptr<TMFVideo> FMF;

    // State of the chunk walk while an AVI is opened.
    int32_t FStrlCounter = -1;
    int32_t FVideoStream = -1;
    std::vector<uint8_t> FFormat;
};
