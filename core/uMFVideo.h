// Decoding the frames of one video file (MP4, M4V, MOV, MKV, WMV and compressed AVI) into rows
// of 32-bit pixels, top row first, each pixel blue, green, red and one unused byte. Frame n is the
// n-th picture in presentation order, however the file orders them (B-frames, open groups of
// pictures). Frames read in order decode one after the other; short forward jumps decode
// through the frames between, longer jumps and every step back seek. Decoding runs on FFmpeg (libavformat,
// libavcodec, libswscale).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uCommon.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// The system has no decoder that turns the file's video into RGB32.
class EMFNoDecoder : public Exception {
public:
    using Exception::Exception;
};

// A libswscale context from a decoded picture's layout to DstFormat at DstW x DstH; the JPEG
// layouts are taken as the plain ones with full-range levels. nullptr when libswscale refuses.
SwsContext* CreatePictureConverter(int SrcW, int SrcH, int SrcFormat, bool SrcFullRange, int DstW, int DstH,
                                   int DstFormat, int Flags);

class TMFVideo {
public:
    // The forward distance up to which a request decodes through instead of seeking.
    static constexpr int32_t kMaxForwardDecode = 50;
    // Frame duration in 100-ns units when the file states no frame rate (25 fps).
    static constexpr int64_t kDefaultFrameDuration = 400000;

    // Opens the file and prepares decoding. With a frame-count hint of 1 or more the frame
    // times are i x FrameDuration from the stream's start; otherwise the frames are counted by
    // reading through the file once.
    TMFVideo(const std::string& FileName, int32_t FrameCountHint);
    ~TMFVideo();
    TMFVideo(const TMFVideo&) = delete;
    TMFVideo& operator=(const TMFVideo&) = delete;

    // Height rows of Width x 4 bytes (B, G, R, unused), top row first.
    void ReadFrame(int32_t n, std::vector<uint8_t>& Buffer);

    const std::string& FileName() const { return FFileName; }
    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    int32_t FrameCount() const { return FFrameCount; }
    int64_t FrameDuration() const { return FFrameDuration; }
    const std::string& CodecName() const { return FCodecName; }
    // Presentation time of every frame in 100-ns units, ascending.
    const std::vector<int64_t>& Times() const { return FTimes; }
    // The frame number the next decoded picture belongs to, -1 when not known.
    int32_t NextIndex() const { return FNextIndex; }
    // How many seeks ReadFrame has made so far (decoding restarts count as seeks).
    int32_t SeekCount() const { return FSeekCount; }

    // The duration of one frame for a rate of Num/Den frames per second: Den x 10^7 / Num,
    // computed in single precision and rounded; the default when either is not above 0.
    static int64_t DurationOfRate(int32_t Num, int32_t Den);

private:
    void ReadInfo(int32_t Hint);
    void OpenDecoder();
    void CloseDecoder();
    // Decodes the next picture into FFrame with its time stamp in stream units (AV_NOPTS_VALUE
    // when it has none); false at the end of the stream.
    bool ReadSample(int64_t& Pts);
    // The next picture (the one held back, else a newly decoded one) with the frame number it
    // belongs to (-1 when unknown) and whether the decoder may start from it.
    bool NextPicture(int32_t& Index, bool& Trusted);
    // Lets the held picture go; the next one counts from Index + 1.
    void DropPicture(int32_t Index);
    // The frame number of a decoded time stamp: the frame whose presentation time is nearest.
    int32_t IndexOf(int64_t Pts) const;
    void Convert(const AVFrame* Picture, std::vector<uint8_t>& Buffer);
    // Positions the decoder before frame n; each further attempt starts further back, the last
    // from the beginning of the file.
    void Seek(int32_t n, int32_t Attempt);
    void Restart();
    int64_t ToTicks(int64_t Pts) const;

    std::string FFileName;
    AVFormatContext* FFormat = nullptr;
    AVCodecContext* FCodec = nullptr;
    AVFrame* FFrame = nullptr;
    AVPacket* FPacket = nullptr;
    SwsContext* FSws = nullptr;
    int32_t FStream = -1;
    bool FDraining = false;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    std::vector<int64_t> FTimes;
    // Presentation time of every frame in the stream's own units, ascending: frame n is the
    // picture the decoder stamps with FPts[n], whatever order the file stores them in.
    std::vector<int64_t> FPts;
    bool FPtsKnown = false; // false: frames are only counted from the start of the file
    double FStepTb = 1;     // one frame in stream units
    int32_t FHint = 0;
    int32_t FFrameCount = 0;
    int32_t FNextIndex = -1;
    int64_t FFrameDuration = kDefaultFrameDuration;
    std::string FCodecName = "?";
    AVFrame* FLast = nullptr; // the last delivered picture
    bool FHasLast = false;
    int FSwsW = 0, FSwsH = 0, FSwsFormat = -1;
    int32_t FSeekCount = 0;
    int64_t FLastPts = INT64_MIN; // of the last decoded picture, in stream units; none after a seek
    // FFrame holds a decoded picture not yet used up (a look-ahead, or one that stands in for a
    // frame the decoder never produced).
    bool FPending = false;
    int64_t FPendingPts = INT64_MIN;
    bool FPendingTrusted = false;
    // After a seek, pictures before the first key picture may be built on references from before
    // the seek point (the leading pictures of an open group): they are not delivered.
    bool FAwaitKey = false;
    // The pictures decoded since the last seek came from the start of the file (as in reading
    // in order), not from a seek point.
    bool FFromStart = true;
    int32_t FOutIndex = -1; // the frame number the next picture gets when counted, -1 unknown
    int32_t FTbNum = 1, FTbDen = 1;
};
