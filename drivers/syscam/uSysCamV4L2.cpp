/*
 * Finds cameras under /dev and turns their Video4Linux2 streams into tightly packed frames, with
 * the device calls going through a replaceable object. A back end is opened first, which lists the
 * formats and control ranges, then given a format, which maps the driver's buffers and starts
 * streaming, and only then read. Reading takes a filled buffer from the driver, unpacks or decodes
 * it into the caller's buffer and hands it back. Stopping undoes the set-up, and it also serves as
 * the clean-up when setting a format fails halfway.
 */
#include "syscam/uSysCamV4L2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/printf.h>
#include <mutex>

#include <jpeglib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "uMFVideo.h"

#include "uTranslate.h"

// ---- device calls ------------------------------------------------------------------------------

int TV4L2Io::Open(const std::string& Path) {
    // Non-blocking mode makes a dequeue with no filled buffer fail with EAGAIN instead of waiting;
    // ReadFrame and Flush both count on that.
    return ::open(Path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}
int TV4L2Io::Close(int Fd) {
    return ::close(Fd);
}
int TV4L2Io::Ioctl(int Fd, unsigned long Request, void* Arg) {
    int r;
    do
        r = ::ioctl(Fd, Request, Arg);
    while (r == -1 && errno == EINTR);
    return r;
}
void* TV4L2Io::Mmap(size_t Length, int Fd, off_t Offset) {
    return ::mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, Offset);
}
int TV4L2Io::Munmap(void* Address, size_t Length) {
    return ::munmap(Address, Length);
}
int TV4L2Io::Poll(int Fd, int TimeoutMs) {
    pollfd p{Fd, POLLIN, 0};
    return ::poll(&p, 1, TimeoutMs);
}

std::vector<std::string> TV4L2Io::DeviceNodes() {
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
        const std::string digits = name.substr(5);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        // The number leads the pair, so the sort puts /dev/video2 before /dev/video10, which a
        // sort by text would not.
        nodes.emplace_back(std::atoi(digits.c_str()), it->path().string());
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> out;
    for (auto& n : nodes)
        out.push_back(n.second);
    return out;
}

namespace {

std::mutex IoLock;
std::shared_ptr<TV4L2Io>& IoSlot() {
    static std::shared_ptr<TV4L2Io> io = std::make_shared<TV4L2Io>();
    return io;
}

// A capture device that streams: what the capabilities of the opened node say.
bool CapturesVideo(const v4l2_capability& cap) {
    // capabilities describes the whole physical device, device_caps just the opened node. A webcam
    // can have a second node without video capture, and only the node's own flags tell the two
    // apart.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

std::string CardName(const v4l2_capability& cap) {
    const char* s = reinterpret_cast<const char*>(cap.card);
    return TrimText(std::string(s, strnlen(s, sizeof cap.card)));
}

[[noreturn]] void CannotOpen(int Error) {
    throw ESysCamError(fmt::sprintf(
        Translate("The system camera cannot be opened (error %x). Is it used by another program?"),
        unsigned(Error)));
}

[[noreturn]] void NotOpen() {
    throw ESysCamError(Translate("The system camera is not open"));
}

[[noreturn]] void ReadFailed(int Error) {
    throw ESysCamError(
        fmt::sprintf(Translate("Reading a frame from the system camera failed (error %x)"), unsigned(Error)));
}

// Mgr has to stay the first member: libjpeg hands back a pointer to it, and JpegErrorExit casts
// that pointer to the whole struct to reach Jump.
struct TJpegError {
    jpeg_error_mgr Mgr;
    std::jmp_buf Jump;
};

// libjpeg does not expect its error handler to return, so this jumps back to the setjmp in
// DecodeJpegRgb, where the error becomes a plain false.
void JpegErrorExit(j_common_ptr Info) {
    std::longjmp(reinterpret_cast<TJpegError*>(Info->err)->Jump, 1);
}
void JpegSilence(j_common_ptr, int) {}

} // namespace

// H.264 access units of a camera stream decoded by libavcodec into 32-bit B, G, R, unused rows.
struct TV4L2CamBackend::TH264Decoder {
    AVCodecContext* Ctx = nullptr;
    AVPacket* Pkt = nullptr;
    AVFrame* Frame = nullptr;
    SwsContext* Sws = nullptr;
    int SwsW = 0, SwsH = 0, SwsFormat = -1;
    std::vector<uint8_t> Padded;

    ~TH264Decoder() {
        sws_freeContext(Sws);
        av_frame_free(&Frame);
        av_packet_free(&Pkt);
        avcodec_free_context(&Ctx);
    }
    bool Open() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec || !(Ctx = avcodec_alloc_context3(codec)) || !(Pkt = av_packet_alloc()) ||
            !(Frame = av_frame_alloc()))
            return false;
        Ctx->flags |= AV_CODEC_FLAG_LOW_DELAY; // a live stream: every picture as soon as it is whole
        Ctx->thread_count = 1;
        return avcodec_open2(Ctx, codec, nullptr) >= 0;
    }
    // Sends one unit and fetches at most one picture. False also covers a decoder that needs more
    // input first, so it does not end the stream: the next unit can still be sent.
    bool Decode(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out, int32_t& W, int32_t& H) {
        if (Size == 0 || Size > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return false;
        Padded.assign(Data, Data + Size);
        // libavcodec's bit reader may read past the end of the data, so the input must be followed
        // by this many zero bytes. The size check above leaves room for them within an int.
        Padded.resize(Size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        Pkt->data = Padded.data();
        Pkt->size = int(Size);
        if (avcodec_send_packet(Ctx, Pkt) < 0) return false; // a damaged unit is a gap
        if (avcodec_receive_frame(Ctx, Frame) < 0) return false;
        W = Frame->width;
        H = Frame->height;
        // The product is taken in 64 bits and capped at 166,666,666 pixels before memory is sized
        // from it: 12000 × 12000 passes, 13000 × 13000 does not.
        if (W < 1 || H < 1 || int64_t(W) * H > 500000000 / 3) return false;
        // The converter is kept from picture to picture and rebuilt when the size or pixel format
        // changes, which a stream may do midway. If building fails, Sws stays null and the next
        // picture tries again.
        if (!Sws || SwsW != W || SwsH != H || SwsFormat != Frame->format) {
            sws_freeContext(Sws);
            Sws = CreatePictureConverter(W, H, Frame->format, Frame->color_range == AVCOL_RANGE_JPEG, W, H,
                                         AV_PIX_FMT_BGR0, SWS_BICUBIC);
            SwsW = W;
            SwsH = H;
            SwsFormat = Frame->format;
            if (!Sws) return false;
        }
        const size_t need = size_t(W) * size_t(H) * 4;
        // The buffer only grows, so it can be larger than the picture; the caller goes by the
        // width and height, not by the vector's size.
        if (Out.size() < need) Out.resize(need);
        uint8_t* dst[4] = {Out.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {W * 4, 0, 0, 0};
        sws_scale(Sws, Frame->data, Frame->linesize, 0, H, dst, dstStride);
        av_frame_unref(Frame);
        return true;
    }
};

std::shared_ptr<TV4L2Io> TV4L2Io::Current() {
    std::lock_guard<std::mutex> lock(IoLock);
    return IoSlot();
}

void TV4L2Io::SetCurrent(std::shared_ptr<TV4L2Io> Io) {
    std::lock_guard<std::mutex> lock(IoLock);
    IoSlot() = Io ? std::move(Io) : std::make_shared<TV4L2Io>();
}

// The first character sits in the lowest byte: 0x56595559 gives YUYV. A code padded with a blank,
// such as Y16, is trimmed. One unprintable byte, as in 0xA0363159, turns the whole result into
// A0363159.
std::string V4L2FourCCText(uint32_t PixelFormat) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = char((PixelFormat >> (8 * i)) & 0xFF);
        if (c < 32 || c > 126) return fmt::format("{:08X}", PixelFormat);
        s += c;
    }
    return TrimText(s);
}

bool DecodeJpegRgb(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out, int32_t& Width,
                   int32_t& Height) {
    // Only plain data lives here: the error exit jumps back over this frame.
    jpeg_decompress_struct info;
    TJpegError err;
    info.err = jpeg_std_error(&err.Mgr);
    err.Mgr.error_exit = JpegErrorExit;
    err.Mgr.emit_message = JpegSilence;
    // setjmp returns 0 on the first pass; an error in a later libjpeg call comes back here with 1,
    // and what the decompressor allocated is released.
    if (setjmp(err.Jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, Data, static_cast<unsigned long>(Size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_RGB;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    const size_t row = size_t(info.output_width) * 3;
    // The output size is known once jpeg_start_decompress has run, so the limit is checked here,
    // before Out is sized from it.
    if (int64_t(info.output_width) * info.output_height > 500000000 / 3) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    if (Out.size() < row * info.output_height) Out.resize(row * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW line = Out.data() + row * info.output_scanline;
        jpeg_read_scanlines(&info, &line, 1);
    }
    Width = int32_t(info.output_width);
    Height = int32_t(info.output_height);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// ---- back end ----------------------------------------------------------------------------------

TV4L2CamBackend::TV4L2CamBackend(const std::string& DevicePath, std::shared_ptr<TV4L2Io> Io)
    : TSysCamBackend(DevicePath), FIo(std::move(Io)) {}

TV4L2CamBackend::~TV4L2CamBackend() {
    Close();
}

// Starts with Close, so it can be called again on an open back end. The failures reported below
// close the descriptor before the exception leaves.
void TV4L2CamBackend::Open() {
    Close();
    FFd = FIo->Open(Path);
    if (FFd < 0) CannotOpen(errno);
    v4l2_capability cap{};
    if (FIo->Ioctl(FFd, VIDIOC_QUERYCAP, &cap) < 0) {
        // errno is saved first because the calls inside Close may overwrite it.
        const int e = errno;
        Close();
        CannotOpen(e);
    }
    if (!CapturesVideo(cap)) {
        Close();
        CannotOpen(ENODEV);
    }
    Name = CardName(cap);
    if (Name.empty()) Name = Path;

    Formats.clear();
    FNative.clear();
    // The driver ends the list by failing the first index past it; the bound of 256 stops one that
    // never does.
    for (uint32_t i = 0; i < 256; ++i) {
        v4l2_fmtdesc fd{};
        fd.index = i;
        fd.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (FIo->Ioctl(FFd, VIDIOC_ENUM_FMT, &fd) < 0) break;
        const std::string fourcc = V4L2FourCCText(fd.pixelformat);
        if (SysCamFourCCFamily(fourcc) == spfUnknown && !AsciiSameText(fourcc, "H264")) continue;
        // Discrete sizes each give a format; a stepwise range gives its largest size.
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        for (uint32_t k = 0; k < 256; ++k) {
            v4l2_frmsizeenum fs{};
            fs.index = k;
            fs.pixel_format = fd.pixelformat;
            if (FIo->Ioctl(FFd, VIDIOC_ENUM_FRAMESIZES, &fs) < 0) break;
            if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.emplace_back(fs.discrete.width, fs.discrete.height);
            } else {
                sizes.emplace_back(fs.stepwise.max_width, fs.stepwise.max_height);
                break;
            }
        }
        for (const auto& [w, h] : sizes) {
            if (w < 1 || h < 1 || w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX)) continue;
            // An interval of 0/0 means the rate is not known: Fps becomes 0 and SetFormat leaves
            // the camera's rate alone.
            TNative n{fd.pixelformat, w, h, 0, 0};
            for (uint32_t k = 0; k < 256; ++k) {
                v4l2_frmivalenum fi{};
                fi.index = k;
                fi.pixel_format = fd.pixelformat;
                fi.width = w;
                fi.height = h;
                if (FIo->Ioctl(FFd, VIDIOC_ENUM_FRAMEINTERVALS, &fi) < 0) break;
                // An interval is seconds per frame, so 1/30 gives 30 frames per second. For a
                // range, the smallest interval is the fastest rate, and that one entry is enough.
                const v4l2_fract f = fi.type == V4L2_FRMIVAL_TYPE_DISCRETE ? fi.discrete : fi.stepwise.min;
                if (f.numerator == 0 || f.denominator == 0) continue;
                // The shortest interval is the highest rate.
                if (n.IntervalDen == 0 ||
                    double(f.denominator) / f.numerator > double(n.IntervalDen) / n.IntervalNum) {
                    n.IntervalNum = f.numerator;
                    n.IntervalDen = f.denominator;
                }
                if (fi.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
            }
            TSysCamFormat f;
            f.Width = int32_t(w);
            f.Height = int32_t(h);
            f.FourCC = fourcc;
            f.Fps = n.IntervalNum ? double(n.IntervalDen) / n.IntervalNum : 0;
            f.NativeIndex = int32_t(FNative.size());
            FNative.push_back(n);
            // Formats holds one entry per key, with the highest rate seen, while FNative gets one
            // for each usable size. NativeIndex ties the two together and stays right when an
            // entry is replaced or Formats is sorted, as long as FNative keeps its order.
            const int32_t same = SysCamFindFormat(Formats, SysCamFormatKey(f));
            if (same < 0)
                Formats.push_back(f);
            else if (f.Fps > Formats[size_t(same)].Fps)
                Formats[size_t(same)] = f;
        }
    }
    if (Formats.empty()) {
        Close();
        throw ESysCamError(Translate("The system camera has no supported video format"));
    }
    SysCamSortFormats(Formats);
    ReadControls();
}

// A control that is missing or disabled keeps its freshly reset range, so nothing from an earlier
// open carries over.
void TV4L2CamBackend::ReadControls() {
    Exposure = Gain = Brightness = TSysCamControlRange{};
    const auto fill = [this](uint32_t Id, TSysCamControlRange& R) {
        v4l2_queryctrl q{};
        q.id = Id;
        if (FIo->Ioctl(FFd, VIDIOC_QUERYCTRL, &q) < 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) return;
        R.Min = q.minimum;
        R.Max = q.maximum;
        R.Step = q.step > 0 ? q.step : 1;
        R.Default = q.default_value;
        // A control with a single possible value counts as unavailable. This also guarantees that
        // Min is below Max wherever an available control's value is clamped.
        R.Available = R.Min < R.Max;
    };
    const auto exists = [this](uint32_t Id) {
        v4l2_queryctrl q{};
        q.id = Id;
        return FIo->Ioctl(FFd, VIDIOC_QUERYCTRL, &q) >= 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED);
    };
    fill(V4L2_CID_EXPOSURE_ABSOLUTE, Exposure);
    fill(V4L2_CID_GAIN, Gain);
    fill(V4L2_CID_BRIGHTNESS, Brightness);
    FExposureAuto = exists(V4L2_CID_EXPOSURE_AUTO);
    FGainAuto = exists(V4L2_CID_AUTOGAIN);
    Exposure.AutoCapable = FExposureAuto;
    Gain.AutoCapable = FGainAuto;
}

// The order matters: the stream is stopped, the mappings are removed, and only then is the driver
// asked to free its buffers, which it may refuse while they are mapped. With buffers still
// allocated, setting another format would typically fail as busy. A second call finds nothing left
// to undo.
void TV4L2CamBackend::StopStreaming() {
    if (FFd < 0) return;
    if (FStreaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        FIo->Ioctl(FFd, VIDIOC_STREAMOFF, &type);
        FStreaming = false;
    }
    for (auto& b : FBuffers)
        if (b.Address && b.Address != MAP_FAILED) FIo->Munmap(b.Address, b.Length);
    if (!FBuffers.empty()) {
        v4l2_requestbuffers rb{};
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = V4L2_MEMORY_MMAP;
        rb.count = 0;
        FIo->Ioctl(FFd, VIDIOC_REQBUFS, &rb);
    }
    FBuffers.clear();
    FFormatSet = false;
    FH264.reset();
}

void TV4L2CamBackend::Close() {
    StopStreaming();
    if (FFd >= 0) FIo->Close(FFd);
    FFd = -1;
}

// Error is passed by value, so the caller's errno survives the device calls in StopStreaming. The
// device stays open with no format set, and SetFormat can be tried again with another index.
void TV4L2CamBackend::FormatError(int32_t Index, int Error) {
    const std::string text = fmt::sprintf(Translate("The camera format %s cannot be set (error %x)"),
                                          SysCamFormatText(Formats[size_t(Index)]), unsigned(Error));
    StopStreaming();
    throw ESysCamError(text);
}

void TV4L2CamBackend::SetFormat(int32_t Index) {
    if (FFd < 0 || Index < 0 || size_t(Index) >= Formats.size()) NotOpen();
    StopStreaming();
    const TNative& n = FNative[size_t(Formats[size_t(Index)].NativeIndex)];
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = n.Width;
    f.fmt.pix.height = n.Height;
    f.fmt.pix.pixelformat = n.PixelFormat;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (FIo->Ioctl(FFd, VIDIOC_S_FMT, &f) < 0) FormatError(Index, errno);
    if (n.IntervalNum) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {n.IntervalNum, n.IntervalDen};
        FIo->Ioctl(FFd, VIDIOC_S_PARM, &parm); // a camera that keeps its own rate still streams
    }
    // The driver may adjust what was asked: the format it answers is what arrives.
    const bool h264 = AsciiSameText(V4L2FourCCText(f.fmt.pix.pixelformat), "H264");
    const TSysPixelFamily fam = SysCamFourCCFamily(V4L2FourCCText(f.fmt.pix.pixelformat));
    if ((fam == spfUnknown && !h264) || f.fmt.pix.width < 1 || f.fmt.pix.height < 1 ||
        f.fmt.pix.width > 65535 || f.fmt.pix.height > 65535 ||
        int64_t(f.fmt.pix.width) * f.fmt.pix.height > TQXFrame::kMaxSamples)
        FormatError(Index, EINVAL);
    FWidth = int32_t(f.fmt.pix.width);
    FHeight = int32_t(f.fmt.pix.height);
    FJpeg = fam == spfMJPG;
    // Compressed streams arrive decoded: MJPG as packed R, G, B, H.264 as B, G, R, unused.
    FFamily = FJpeg ? spfRGB24 : h264 ? spfRGB32 : fam;
    FH264.reset();
    if (h264) {
        FH264 = std::make_unique<TH264Decoder>();
        if (!FH264->Open()) FormatError(Index, ENOSYS);
    }
    FRows = SysCamRowCount(FFamily, FHeight);
    FPacked = SysCamPackedRow(FFamily, FWidth);
    FPitch = int32_t(FPacked);
    // Raw rows may be padded by the driver: with 1280 bytes of pixels and 1344 reported per line,
    // 64 are skipped after each row. A reported value below the packed size, such as 0, is not
    // used, and compressed streams have no rows to step over.
    if (!FJpeg && !h264 && int64_t(f.fmt.pix.bytesperline) >= FPacked &&
        f.fmt.pix.bytesperline <= uint32_t(INT32_MAX))
        FPitch = int32_t(f.fmt.pix.bytesperline);

    v4l2_requestbuffers rb{};
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    rb.count = kBufferCount;
    if (FIo->Ioctl(FFd, VIDIOC_REQBUFS, &rb) < 0 || rb.count < 1)
        FormatError(Index, rb.count < 1 ? ENOMEM : errno);
    // The driver may grant another number of buffers than asked, so the loop goes by its answer.
    // Entries start with a null address, which lets StopStreaming skip those not yet mapped when a
    // later step fails.
    FBuffers.assign(std::min<uint32_t>(rb.count, 32), TMapped{});
    for (uint32_t i = 0; i < FBuffers.size(); ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (FIo->Ioctl(FFd, VIDIOC_QUERYBUF, &b) < 0) FormatError(Index, errno);
        void* p = FIo->Mmap(b.length, FFd, off_t(b.m.offset));
        if (p == MAP_FAILED) FormatError(Index, errno);
        FBuffers[i] = {p, b.length};
        if (FIo->Ioctl(FFd, VIDIOC_QBUF, &b) < 0) FormatError(Index, errno);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (FIo->Ioctl(FFd, VIDIOC_STREAMON, &type) < 0) FormatError(Index, errno);
    // Set only after streaming has started. If an earlier step fails, StopStreaming sees false
    // here and skips STREAMOFF, but still releases the buffers.
    FStreaming = true;
    FFormatSet = true;
}

void TV4L2CamBackend::Requeue(uint32_t Index) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = Index;
    if (FIo->Ioctl(FFd, VIDIOC_QBUF, &b) < 0) ReadFailed(errno);
}

void TV4L2CamBackend::Flush() {
    if (FFd < 0 || !FStreaming) return;
    // Drains old frames until the dequeue fails for lack of one. The camera can refill buffers
    // meanwhile, so the loop is bounded: four buffers allow eight passes.
    for (size_t k = 0; k < FBuffers.size() * 2; ++k) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (FIo->Ioctl(FFd, VIDIOC_DQBUF, &b) < 0) return;
        if (b.index < FBuffers.size()) Requeue(b.index);
    }
}

// False means no usable frame this time, after a time-out or a damaged frame, and the caller
// simply tries again; failures of the device are thrown.
bool TV4L2CamBackend::ReadFrame(TSysFrameBuf& Buf, int32_t TimeoutMs) {
    if (FFd < 0 || !FFormatSet) NotOpen();
    // A negative time-out would make poll wait without end, so it becomes 0.
    const int ready = FIo->Poll(FFd, std::max(TimeoutMs, 0));
    if (ready == 0) return false;
    if (ready < 0) {
        if (errno == EINTR) return false;
        ReadFailed(errno);
    }
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (FIo->Ioctl(FFd, VIDIOC_DQBUF, &b) < 0) {
        if (errno == EAGAIN) return false;
        ReadFailed(errno); // ENODEV when the camera was unplugged
    }
    if (b.index >= FBuffers.size()) ReadFailed(EINVAL);
    const uint8_t* src = static_cast<const uint8_t*>(FBuffers[b.index].Address);
    const size_t used = std::min<size_t>(b.bytesused, FBuffers[b.index].Length);
    bool ok = !(b.flags & V4L2_BUF_FLAG_ERROR);
    int32_t w = FWidth, h = FHeight;
    if (ok && FJpeg) {
        ok = DecodeJpegRgb(src, used, Buf.Data, w, h);
    } else if (ok && FH264) {
        ok = FH264->Decode(src, used, Buf.Data, w, h); // false too while the decoder fills its pipeline
    } else if (ok) {
        // Rows are repacked without the device's padding; a short buffer is a gap in the stream.
        const int64_t need = int64_t(FRows - 1) * FPitch + FPacked;
        // The last row needs no padding: 480 rows of 1280 bytes at a pitch of 1344 need 479 × 1344
        // + 1280 = 645,056 bytes, not 645,120.
        ok = int64_t(used) >= need;
        if (ok) {
            const size_t total = size_t(FRows) * size_t(FPacked);
            if (Buf.Data.size() < total) Buf.Data.resize(total);
            for (int32_t r = 0; r < FRows; ++r)
                std::memcpy(Buf.Data.data() + size_t(r) * size_t(FPacked), src + size_t(r) * size_t(FPitch),
                            size_t(FPacked));
        }
    }
    // Good and bad frames alike give their buffer back, and only after the contents were copied or
    // decoded, since the driver may then overwrite them. Keeping the buffers of bad frames would
    // use up the few there are and stall the stream.
    Requeue(b.index);
    if (!ok) return false;
    Buf.Family = FFamily;
    Buf.Width = w;
    Buf.Height = h;
    Buf.Stride = int32_t(SysCamPackedRow(FFamily, w));
    Buf.Size = int32_t(int64_t(SysCamRowCount(FFamily, h)) * Buf.Stride);
    return true;
}

// A camera normally ignores or refuses a manual exposure or gain while its automatic mode is on,
// so the mode is switched first and the value sent after it. Asking for automatic on a control
// without that mode falls through to the manual value.
void TV4L2CamBackend::SetControl(TSysCamControl Control, int32_t Value, bool Automatic) {
    const TSysCamControlRange& r = Range(Control);
    if (FFd < 0 || !r.Available) return;
    const bool automatic = Automatic && r.AutoCapable;
    v4l2_control c{};
    if (Control == scExposure && FExposureAuto) {
        c.id = V4L2_CID_EXPOSURE_AUTO;
        c.value = automatic ? V4L2_EXPOSURE_APERTURE_PRIORITY : V4L2_EXPOSURE_MANUAL;
        FIo->Ioctl(FFd, VIDIOC_S_CTRL, &c);
    } else if (Control == scGain && FGainAuto) {
        c.id = V4L2_CID_AUTOGAIN;
        c.value = automatic ? 1 : 0;
        FIo->Ioctl(FFd, VIDIOC_S_CTRL, &c);
    }
    if (automatic) return;
    c.id = Control == scExposure ? V4L2_CID_EXPOSURE_ABSOLUTE
           : Control == scGain   ? V4L2_CID_GAIN
                                 : V4L2_CID_BRIGHTNESS;
    c.value = std::clamp(Value, r.Min, r.Max);
    FIo->Ioctl(FFd, VIDIOC_S_CTRL, &c);
}

// 0.02 s gives 200, and a time that is negative or rounds to 0 gives 1. The limit is applied while
// the value is still a double, because converting one too large for int32_t is undefined.
int32_t TV4L2CamBackend::ExposureToControl(double Seconds) {
    const double v = std::nearbyint(std::max(Seconds, 0.0) * 10000.0);
    return int32_t(std::clamp(v, 1.0, double(INT32_MAX)));
}

double TV4L2CamBackend::ControlToExposure(int32_t Value) {
    return Value / 10000.0;
}

// ---- listing and property pages ----------------------------------------------------------------

TSysCamDevices V4L2ListCameras() {
    TSysCamDevices list;
    std::shared_ptr<TV4L2Io> io = TV4L2Io::Current();
    for (const std::string& node : io->DeviceNodes()) {
        // The node is opened only to ask what it is, and one that cannot be opened is left out of
        // the list.
        const int fd = io->Open(node);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (io->Ioctl(fd, VIDIOC_QUERYCAP, &cap) >= 0 && CapturesVideo(cap)) {
            const std::string name = CardName(cap);
            list.push_back({name.empty() ? node : name, node});
        }
        io->Close(fd);
    }
    return list;
}

bool ShowCameraPropertyPages(const std::string& /*DevicePath*/, const std::string& /*Caption*/,
                             void* /*ParentWindow*/) {
    return false;
}
