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

[[noreturn]] void RaiseFrameError(int32_t FrameNumber, int Error) {
    throw Exception(fmt::sprintf(Translate("Video: frame %d cannot be decoded (error %x)"), FrameNumber,
                                 unsigned(Error)));
}

AVFormatContext* OpenContainer(const std::string& FileName, int32_t& Stream) {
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
    return av_rescale_q(Pts, AVRational{FTbNum, FTbDen}, kTicks);
}

void TMFVideo::ReadInfo(int32_t Hint) {
    FFormat = OpenContainer(FFileName, FStream);
    AVStream* st = FFormat->streams[FStream];
    FTbNum = st->time_base.num;
    FTbDen = st->time_base.den;
    FCodecName = CodecNameOf(st->codecpar);
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
    FFrameDuration = DurationOfRate(rate.num, rate.den);
    const int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : ToTicks(st->start_time);

    FTimes.clear();
    if (Hint >= 1) {
        FTimes.resize(size_t(Hint));
        for (int32_t i = 0; i < Hint; ++i)
            FTimes[size_t(i)] = start + int64_t(i) * FFrameDuration;
    } else {
        // One pass over the packets of the video stream: each holds one frame, and its time
        // stamp is the frame's presentation time (decode order, hence the sort below).
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(FFormat, pkt) >= 0) {
            // Packets the container marks as discarded (before an edit list's start) decode to
            // no frame of their own.
            if (pkt->stream_index == FStream && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
                int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
                FTimes.push_back(t != AV_NOPTS_VALUE ? ToTicks(t)
                                                     : start + int64_t(FTimes.size()) * FFrameDuration);
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        if (FTimes.empty()) throw Exception(Translate("Video: no frame"));
        std::sort(FTimes.begin(), FTimes.end());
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
}

void TMFVideo::CloseDecoder() {
    av_frame_free(&FFrame);
    av_packet_free(&FPacket);
    avcodec_free_context(&FCodec);
    avformat_close_input(&FFormat);
    sws_freeContext(FSws);
    FSws = nullptr;
}

bool TMFVideo::ReadSample(int64_t& Time) {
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
    const int64_t pts = FFrame->best_effort_timestamp;
    Time = pts == AV_NOPTS_VALUE ? INT64_MAX : ToTicks(pts);
    FLastPts = pts;
    return true;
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

void TMFVideo::Seek(int32_t n) {
    ++FSeekCount;
    FNextIndex = -1;
    const int64_t ts = av_rescale_q(FTimes[size_t(n)], kTicks, AVRational{FTbNum, FTbDen});
    if (FFormat && FLastPts != AV_NOPTS_VALUE && ts > FLastPts) {
        // A seek would land on the key frame before the target; when the decoder already stands
        // at or past it, decoding on is the shorter way.
        AVStream* st = FFormat->streams[FStream];
        const int k = av_index_search_timestamp(st, ts, AVSEEK_FLAG_BACKWARD);
        const AVIndexEntry* key = k >= 0 ? avformat_index_get_entry(st, k) : nullptr;
        if (key && key->timestamp <= FLastPts) return;
    }
    FLastPts = AV_NOPTS_VALUE;
    if (FFormat && av_seek_frame(FFormat, FStream, ts, AVSEEK_FLAG_BACKWARD) >= 0) {
        avcodec_flush_buffers(FCodec);
        FDraining = false;
        return;
    }
    // A container that cannot seek starts again from the beginning.
    CloseDecoder();
    OpenDecoder();
    FNextIndex = -1;
}

void TMFVideo::ReadFrame(int32_t n, std::vector<uint8_t>& Buffer) {
    if (n < 0 || n >= FFrameCount)
        throw Exception(fmt::sprintf(Translate("frame %d out of range (%d)"), n, FFrameCount));
    if (FNextIndex == -1 || n < FNextIndex || n > FNextIndex + kMaxForwardDecode) Seek(n);
    const int64_t tolerance = std::max<int64_t>(FFrameDuration / 2, 1);
    const int64_t target = FTimes[size_t(n)] - tolerance;
    for (;;) {
        int64_t t = 0;
        if (!ReadSample(t)) {
            if (!FHasLast) RaiseFrameError(n + 1, 0);
            Convert(FLast, Buffer);
            FNextIndex = -1;
            return;
        }
        if (n == FNextIndex || t >= target) break;
    }
    // Only the picture delivered is converted; those decoded on the way are dropped as they are.
    Convert(FFrame, Buffer);
    // The last delivered picture stays referenced (no copy) for a request past the end.
    av_frame_unref(FLast);
    av_frame_move_ref(FLast, FFrame);
    FHasLast = true;
    FNextIndex = n + 1;
}
