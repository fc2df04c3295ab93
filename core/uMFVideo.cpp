#include "uMFVideo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/printf.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "uFitsReader.h"
#include "uFrame.h"
#include "uTranslate.h"

namespace {

constexpr AVRational kTicks{1, 10000000}; // 100-ns units

std::string CodecNameOf(const AVCodecParameters* p) {
    // The four characters the container stores when they are all printable, else the codec's
    // own short name: what a user recognises from other tools.
    const uint32_t tag = p->codec_tag;
    bool printable = tag != 0;
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = char((tag >> (8 * i)) & 0xFF);
        if (c < 32 || c > 126) printable = false;
        s += c;
    }
    if (printable) {
        s = AsciiUpperCase(TrimText(s));
        if (!s.empty()) return s;
    }
    const char* name = avcodec_get_name(p->codec_id);
    if (!name || !*name) return "?";
    return AsciiUpperCase(name);
}

int64_t ClampToInt64(long double V) {
    if (!(V > -9.2233720368547758e18L)) return INT64_MIN;
    if (!(V < 9.2233720368547758e18L)) return INT64_MAX;
    return int64_t(V);
}

int64_t SaturatingAdd(int64_t A, int64_t B) {
    int64_t r = 0;
    if (__builtin_add_overflow(A, B, &r)) return B > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

bool IsKeyPicture(const AVFrame* F) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    return (F->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return F->key_frame != 0;
#endif
}

[[noreturn]] void RaiseFrameError(int32_t FrameNumber, int Error) {
    throw Exception(fmt::sprintf(Translate("Video: frame %d cannot be decoded (error %x)"), FrameNumber,
                                 unsigned(Error)));
}

AVFormatContext* OpenContainer(const std::string& FileName, int32_t& Stream) {
    RequireRegularFile(FileName);
    AVFormatContext* ctx = nullptr;
    // The name is a file, never a URL or protocol chain, and the content may only be one of the
    // video containers: a playlist or reference file must not make the reader open other files
    // or the network.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "mov,mp4,matroska,webm,avi,asf", 0);
    int err = avformat_open_input(&ctx, ("file:" + FileName).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (err >= 0) err = avformat_find_stream_info(ctx, nullptr);
    if (err >= 0) err = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (err < 0) {
        avformat_close_input(&ctx);
        throw Exception(fmt::sprintf(Translate("FFmpeg cannot open the file (error %x)"), unsigned(err)));
    }
    Stream = err;
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        ctx->streams[i]->discard = int32_t(i) == Stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    return ctx;
}

} // namespace

SwsContext* CreatePictureConverter(int SrcW, int SrcH, int SrcFormat, bool SrcFullRange, int DstW, int DstH,
                                   int DstFormat, int Flags) {
    bool full = SrcFullRange;
    switch (SrcFormat) {
    case AV_PIX_FMT_YUVJ420P:
        SrcFormat = AV_PIX_FMT_YUV420P;
        full = true;
        break;
    case AV_PIX_FMT_YUVJ422P:
        SrcFormat = AV_PIX_FMT_YUV422P;
        full = true;
        break;
    case AV_PIX_FMT_YUVJ444P:
        SrcFormat = AV_PIX_FMT_YUV444P;
        full = true;
        break;
    case AV_PIX_FMT_YUVJ440P:
        SrcFormat = AV_PIX_FMT_YUV440P;
        full = true;
        break;
    case AV_PIX_FMT_YUVJ411P:
        SrcFormat = AV_PIX_FMT_YUV411P;
        full = true;
        break;
    default:
        break;
    }
    SwsContext* sws = sws_alloc_context();
    if (!sws) return nullptr;
    av_opt_set_int(sws, "srcw", SrcW, 0);
    av_opt_set_int(sws, "srch", SrcH, 0);
    av_opt_set_int(sws, "src_format", SrcFormat, 0);
    av_opt_set_int(sws, "src_range", full ? 1 : 0, 0);
    av_opt_set_int(sws, "dstw", DstW, 0);
    av_opt_set_int(sws, "dsth", DstH, 0);
    av_opt_set_int(sws, "dst_format", DstFormat, 0);
    av_opt_set_int(sws, "dst_range", 1, 0);
    av_opt_set_int(sws, "sws_flags", Flags, 0);
    av_opt_set_int(sws, "threads", 0, 0); // slices on every processor
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        return nullptr;
    }
    return sws;
}

int64_t TMFVideo::DurationOfRate(int32_t Num, int32_t Den) {
    if (Num <= 0 || Den <= 0) return kDefaultFrameDuration;
    const float d = float(Den) * 10000000.0f / float(Num);
    return int64_t(std::llround(double(d)));
}

TMFVideo::TMFVideo(const std::string& FileName, int32_t FrameCountHint) : FFileName(FileName) {
    try {
        ReadInfo(FrameCountHint);
        OpenDecoder();
    } catch (...) {
        CloseDecoder();
        av_frame_free(&FLast);
        throw;
    }
}

TMFVideo::~TMFVideo() {
    CloseDecoder();
    av_frame_free(&FLast);
}

int64_t TMFVideo::ToTicks(int64_t Pts) const {
    // In long double, so that a time stamp far out (a broken or hostile header) saturates
    // instead of wrapping.
    return ClampToInt64(std::roundl(static_cast<long double>(Pts) * FTbNum * 10000000.0L / FTbDen));
}

void TMFVideo::ReadInfo(int32_t Hint) {
    FFormat = OpenContainer(FFileName, FStream);
    AVStream* st = FFormat->streams[FStream];
    FTbNum = st->time_base.num > 0 ? st->time_base.num : 1;
    FTbDen = st->time_base.den > 0 ? st->time_base.den : 1;
    FCodecName = CodecNameOf(st->codecpar);
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
    FFrameDuration = DurationOfRate(rate.num, rate.den);
    // One frame in the stream's units, for frame times the file does not list.
    FStepTb = rate.num > 0 && rate.den > 0 ? double(rate.den) * FTbDen / (double(rate.num) * FTbNum)
                                           : double(FFrameDuration) * FTbDen / (1e7 * FTbNum);
    if (!std::isfinite(FStepTb) || FStepTb <= 0) FStepTb = 1;
    const int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : ToTicks(st->start_time);

    FHint = Hint;
    FTimes.clear();
    FPts.clear();
    if (Hint >= 1) {
        // A rate so slow that the frame times leave the 64-bit range is no rate: the times
        // fall back to the default duration (frames are still found by the decoder's stamps).
        int64_t span = 0;
        if (__builtin_mul_overflow(int64_t(Hint - 1), FFrameDuration, &span) ||
            __builtin_add_overflow(start, span, &span))
            FFrameDuration = kDefaultFrameDuration;
        FTimes.resize(size_t(Hint));
        for (int32_t i = 0; i < Hint; ++i)
            FTimes[size_t(i)] = SaturatingAdd(start, int64_t(i) * FFrameDuration);
        // The stamps of the frames are learnt from the first decoded picture (OpenDecoder).
    } else {
        // One pass over the packets of the video stream: each holds one frame, and its time
        // stamp is the frame's presentation time (decode order, hence the sort below).
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(FFormat, pkt) >= 0) {
            // Packets the container marks as discarded (before an edit list's start) decode to
            // no frame of their own.
            if (pkt->stream_index == FStream && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
                int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
                if (t == AV_NOPTS_VALUE)
                    t = FPts.empty() ? 0 : SaturatingAdd(FPts.back(), std::llround(FStepTb));
                FPts.push_back(t);
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        if (FPts.empty()) throw Exception(Translate("Video: no frame"));
        std::sort(FPts.begin(), FPts.end());
        FPtsKnown = true;
        FTimes.resize(FPts.size());
        for (size_t i = 0; i < FPts.size(); ++i)
            FTimes[i] = ToTicks(FPts[i]);
        // The counting pass leaves the container at its end; decoding starts from a fresh one.
        avformat_close_input(&FFormat);
    }
    FFrameCount = int32_t(FTimes.size());
}

void TMFVideo::OpenDecoder() {
    if (!FFormat) FFormat = OpenContainer(FFileName, FStream);
    const AVCodecParameters* par = FFormat->streams[FStream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    int err = AVERROR_DECODER_NOT_FOUND;
    if (codec) {
        FCodec = avcodec_alloc_context3(codec);
        err = FCodec ? avcodec_parameters_to_context(FCodec, par) : AVERROR(ENOMEM);
        if (err >= 0) {
            FCodec->thread_count = 0; // as many as the machine has
            FCodec->pkt_timebase = FFormat->streams[FStream]->time_base;
            err = avcodec_open2(FCodec, codec, nullptr);
        }
    }
    if (err < 0)
        throw EMFNoDecoder(fmt::sprintf(Translate("Video with compression \"%s\" is not supported – no "
                                                  "decoder in the system (FFmpeg, error %x)"),
                                        FCodecName, unsigned(err)));
    // The container's size is the display area: the decoder crops coded padding (a 1080-line
    // picture in a 1088-line buffer) before it hands a picture out.
    FWidth = par->width;
    FHeight = par->height;
    if (FWidth < 1 || FHeight < 1 || int64_t(FWidth) * FHeight * 3 > TQXFrame::kMaxSamples)
        throw Exception(Translate("AVI: invalid size"));
    FFrame = av_frame_alloc();
    FPacket = av_packet_alloc();
    if (!FLast) FLast = av_frame_alloc();
    if (!FFrame || !FPacket || !FLast) throw std::bad_alloc();
    FDraining = false;
    FLastPts = AV_NOPTS_VALUE;
    FNextIndex = 0;
    FOutIndex = 0;
    FPending = false;
    FAwaitKey = false;
    if (FHint >= 1 && FPts.empty()) {
        // Frame times taken from a count: the decoder's stamps run in steps of one frame from
        // the stamp of the first picture, which need not be 0 (with B-frames in an AVI it is the
        // decoding delay). That picture is kept for the first read.
        FPts.assign(size_t(FHint), 0);
        int64_t t = AV_NOPTS_VALUE;
        if (ReadSample(t)) {
            FPending = true;
            FPendingPts = t;
            FPendingTrusted = true;
            if (t != AV_NOPTS_VALUE) {
                for (size_t i = 0; i < FPts.size(); ++i)
                    FPts[i] = ClampToInt64(
                        std::roundl(static_cast<long double>(t) + static_cast<long double>(i) * FStepTb));
                FPtsKnown = true;
            }
        }
    }
}

void TMFVideo::CloseDecoder() {
    av_frame_free(&FFrame);
    av_packet_free(&FPacket);
    avcodec_free_context(&FCodec);
    avformat_close_input(&FFormat);
    sws_freeContext(FSws);
    FSws = nullptr;
    FPending = false;
}

bool TMFVideo::ReadSample(int64_t& Pts) {
    for (;;) {
        int r = avcodec_receive_frame(FCodec, FFrame);
        if (r == AVERROR_EOF) {
            return false;
        }
        if (r == 0) break;
        if (r != AVERROR(EAGAIN)) RaiseFrameError(FNextIndex + 1, r);
        r = av_read_frame(FFormat, FPacket);
        if (r < 0) {
            // End of the file (or an unreadable tail): let the decoder hand out what it holds.
            if (!FDraining) avcodec_send_packet(FCodec, nullptr);
            FDraining = true;
            continue;
        }
        if (FPacket->stream_index == FStream) r = avcodec_send_packet(FCodec, FPacket);
        av_packet_unref(FPacket);
        if (r < 0 && r != AVERROR(EAGAIN)) RaiseFrameError(FNextIndex + 1, r);
    }
    Pts = FFrame->best_effort_timestamp;
    FLastPts = Pts;
    return true;
}

bool TMFVideo::NextPicture(int32_t& Index, bool& Trusted) {
    if (!FPending) {
        int64_t pts = AV_NOPTS_VALUE;
        if (!ReadSample(pts)) return false;
        FPending = true;
        FPendingPts = pts;
        FPendingTrusted = IsKeyPicture(FFrame) && !(FFrame->flags & AV_FRAME_FLAG_CORRUPT);
    }
    Trusted = FPendingTrusted;
    Index = FPendingPts == AV_NOPTS_VALUE ? -1 : IndexOf(FPendingPts);
    if (Index < 0) Index = FOutIndex; // no stamp: counted on from the last picture placed
    return true;
}

void TMFVideo::DropPicture(int32_t Index) {
    FPending = false;
    if (Index >= 0) {
        // Kept as the last picture: a request past the real end of the stream shows it.
        av_frame_unref(FLast);
        av_frame_move_ref(FLast, FFrame);
        FHasLast = true;
    } else {
        av_frame_unref(FFrame);
    }
    FOutIndex = Index >= 0 ? Index + 1 : -1;
}

int32_t TMFVideo::IndexOf(int64_t Pts) const {
    if (!FPtsKnown || FPts.empty()) return -1;
    const auto it = std::lower_bound(FPts.begin(), FPts.end(), Pts);
    if (it == FPts.begin()) return 0;
    if (it == FPts.end()) return int32_t(FPts.size()) - 1;
    // The nearer neighbour. Both differences are non-negative and below 2^64, so they are exact
    // in unsigned arithmetic whatever the stamps are.
    const uint64_t after = uint64_t(*it) - uint64_t(Pts), before = uint64_t(Pts) - uint64_t(*(it - 1));
    return int32_t(it - FPts.begin()) - (before < after ? 1 : 0);
}

void TMFVideo::Convert(const AVFrame* Picture, std::vector<uint8_t>& Buffer) {
    // The conversion context is built anew only when the decoded size or layout changes; it
    // scales to the display size should a stream change its size on the way.
    if (!FSws || FSwsW != Picture->width || FSwsH != Picture->height || FSwsFormat != Picture->format) {
        sws_freeContext(FSws);
        FSws = CreatePictureConverter(Picture->width, Picture->height, Picture->format,
                                      Picture->color_range == AVCOL_RANGE_JPEG, FWidth, FHeight,
                                      AV_PIX_FMT_BGR0, SWS_BICUBIC);
        if (!FSws) RaiseFrameError(FNextIndex + 1, AVERROR(EINVAL));
        FSwsW = Picture->width;
        FSwsH = Picture->height;
        FSwsFormat = Picture->format;
    }
    const size_t need = size_t(FWidth) * size_t(FHeight) * 4;
    if (Buffer.size() < need) Buffer.resize(need);
    uint8_t* dst[4] = {Buffer.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {FWidth * 4, 0, 0, 0};
    sws_scale(FSws, Picture->data, Picture->linesize, 0, Picture->height, dst, dstStride);
}

void TMFVideo::Restart() {
    CloseDecoder();
    OpenDecoder();
    FHasLast = false;
    FFromStart = true;
}

void TMFVideo::Seek(int32_t n, int32_t Attempt) {
    ++FSeekCount;
    FNextIndex = -1;
    FOutIndex = -1;
    FPending = false;
    FAwaitKey = false;
    FHasLast = false;
    FLastPts = AV_NOPTS_VALUE;
    // The container picks the key frame by its own index, which may be in decoding order: it
    // can land on a key picture shown after frame n, or on one from which the decoder does not
    // give every following picture. Then each attempt starts further back (16, 64, 256, ...
    // frames); frames only counted, or a container that cannot seek, start again from the
    // beginning, which is what reading in order gives.
    const int64_t back = Attempt == 0 ? 0 : int64_t(4) << (2 * std::min(Attempt, 12));
    const int64_t from = int64_t(n) - back;
    if (FFormat && FPtsKnown && from >= 0 && Attempt <= 8 &&
        av_seek_frame(FFormat, FStream, FPts[size_t(from)], AVSEEK_FLAG_BACKWARD) >= 0) {
        avcodec_flush_buffers(FCodec);
        av_frame_unref(FFrame);
        FDraining = false;
        FAwaitKey = true;
        FFromStart = false;
        return;
    }
    Restart();
}

void TMFVideo::ReadFrame(int32_t n, std::vector<uint8_t>& Buffer) {
    if (n < 0 || n >= FFrameCount)
        throw Exception(fmt::sprintf(Translate("frame %d out of range (%d)"), n, FFrameCount));
    bool seek = FNextIndex == -1 || n < FNextIndex || n > FNextIndex + kMaxForwardDecode;
    if (seek && FNextIndex >= 0 && n > FNextIndex && FPtsKnown && FFormat && FLastPts != AV_NOPTS_VALUE) {
        // A seek would land on the key frame before the target; when the decoder already stands
        // at or past it, decoding on is the shorter way.
        AVStream* st = FFormat->streams[FStream];
        const int k = av_index_search_timestamp(st, FPts[size_t(n)], AVSEEK_FLAG_BACKWARD);
        const AVIndexEntry* key = k >= 0 ? avformat_index_get_entry(st, k) : nullptr;
        if (key && key->timestamp <= FLastPts) seek = false;
    }
    int32_t attempt = 0;
    if (seek) Seek(n, attempt);
    int32_t index = -1;
    for (;;) {
        bool trusted = false;
        const bool got = NextPicture(index, trusted);
        if (FAwaitKey && got && (!trusted || index < 0)) {
            DropPicture(-1); // a leading picture, built on references from before the seek point
            // Past frame n without a key picture: decoding on to the end would not help.
            if (index > n) Seek(n, ++attempt);
            continue;
        }
        // After a seek, whatever differs from reading in order (landing after frame n, a gap in
        // the pictures, the end before frame n) sends the decoder further back.
        if (!FFromStart && (!got || index > n)) {
            Seek(n, ++attempt);
            continue;
        }
        FAwaitKey = false;
        if (!got) {
            if (!FHasLast) RaiseFrameError(n + 1, 0);
            Convert(FLast, Buffer);
            FNextIndex = -1;
            return;
        }
        if (index >= 0 && index < n) {
            DropPicture(index);
            continue;
        }
        break;
    }
    // Only the picture delivered is converted; those decoded on the way are dropped as they are.
    Convert(FFrame, Buffer);
    // A picture stamped after frame n (reading in order, the decoder gave none for n) stands in
    // for n and is kept for the frame it belongs to.
    if (index <= n) {
        DropPicture(n);
    } else {
        av_frame_unref(FLast);
        if (av_frame_ref(FLast, FFrame) < 0) throw std::bad_alloc();
        FHasLast = true;
    }
    FNextIndex = n + 1;
}
