// The Video4Linux2 back end against a scripted device: formats, sizes, rates and controls as a
// UVC camera reports them, memory-mapped buffers with padded rows, MJPG frames, EAGAIN and an
// unplugged camera.
#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <jpeglib.h>

#include "TestSupport.h"
#include "syscam/uSysCamV4L2.h"
#include "syscam/uSysCamera.h"

namespace {

// v4l2_fourcc packs the first character into the lowest byte, so the value reads H264 in memory
// order.
constexpr uint32_t kH264 = v4l2_fourcc('H', '2', '6', '4');

// One scripted read: a frame's bytes, or an errno of VIDIOC_DQBUF.
struct TEvent {
    // Copied into a capture buffer when Error is 0; its length becomes bytesused, which is how a
    // test simulates a short frame.
    std::string Bytes;
    // Non-zero makes the dequeue fail with this errno, and Bytes is then ignored.
    int Error = 0;
};

// Replaces the kernel for the back end and keeps the buffer life cycle in order. VIDIOC_S_FMT
// fixes the geometry, VIDIOC_REQBUFS sizes Buffers from it, VIDIOC_QUERYBUF hands out the offset
// that Mmap turns into a pointer, VIDIOC_QBUF marks a buffer as the device's, and VIDIOC_DQBUF
// moves the next scripted event into the first such buffer. Tests push events and afterwards
// inspect Controls, Streaming and OpenCount.
class TFakeDevice : public TV4L2Io {
public:
    // The driver may call in from its capture thread while a test pushes events, so the calls that
    // touch the state below hold this lock.
    std::mutex Lock;
    std::deque<TEvent> Script;
    std::vector<std::pair<uint32_t, int32_t>> Controls; // S_CTRL calls
    bool Busy = false;
    bool Streaming = false;
    // BytesPerLine is 0 for MJPG, because compressed data has no rows.
    uint32_t PixelFormat = 0, Width = 0, Height = 0, BytesPerLine = 0;
    std::vector<std::vector<uint8_t>> Buffers;
    // True while the device owns the buffer: set by VIDIOC_QBUF, cleared when VIDIOC_DQBUF fills
    // it.
    std::vector<bool> Queued;
    // Opens minus closes, so 0 after a call shows that it released its descriptor.
    int OpenCount = 0;

    std::vector<std::string> DeviceNodes() override { return {"/dev/video0", "/dev/video1"}; }
    // The two descriptor numbers tell VIDIOC_QUERYCAP which node is asked. The comma expressions
    // set errno first and then yield -1, as a failing system call does.
    int Open(const std::string& Path) override {
        std::lock_guard<std::mutex> l(Lock);
        if (Path != "/dev/video0" && Path != "/dev/video1") return errno = ENOENT, -1;
        if (Busy) return errno = EBUSY, -1;
        ++OpenCount;
        return Path == "/dev/video0" ? 30 : 31;
    }
    int Close(int) override {
        std::lock_guard<std::mutex> l(Lock);
        --OpenCount;
        return 0;
    }
    // The offset is a token rather than a file position: VIDIOC_QUERYBUF gives index * 4096, so
    // 8192 selects buffer 2. The length has to equal the buffer's size exactly. The pointer leads
    // into Buffers and is valid until the next VIDIOC_REQBUFS replaces them.
    void* Mmap(size_t Length, int, off_t Offset) override {
        std::lock_guard<std::mutex> l(Lock);
        const size_t i = size_t(Offset) / 4096;
        if (i >= Buffers.size() || Length != Buffers[i].size()) return errno = EINVAL, MAP_FAILED;
        return Buffers[i].data();
    }
    // Nothing to release, as the mapped memory belongs to Buffers.
    int Munmap(void*, size_t) override { return 0; }
    // Reports ready for a scripted error as well as for a frame, so that VIDIOC_DQBUF gets the
    // chance to return that errno. The lock is dropped before the sleep, otherwise Push would have
    // to wait for it.
    int Poll(int, int) override {
        {
            std::lock_guard<std::mutex> l(Lock);
            if (!Script.empty()) return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a short wait, not the whole time-out
        return 0;
    }
    int Ioctl(int Fd, unsigned long Request, void* Arg) override {
        std::lock_guard<std::mutex> l(Lock);
        switch (Request) {
        case VIDIOC_QUERYCAP: {
            auto* c = static_cast<v4l2_capability*>(Arg);
            // The trailing blank is deliberate input: the test expects the name without it.
            std::strcpy(reinterpret_cast<char*>(c->card), Fd == 30 ? "Fake UVC Cam " : "Fake metadata");
            // In V4L2, capabilities describes the whole device and device_caps the opened node.
            // Both nodes claim video capture here, so the metadata node can be told apart only by
            // device_caps.
            c->capabilities =
                V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
            c->device_caps = Fd == 30 ? V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING : V4L2_CAP_META_CAPTURE;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* f = static_cast<v4l2_fmtdesc*>(Arg);
            const uint32_t codes[] = {V4L2_PIX_FMT_YUYV, kH264, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_GREY};
            // EINVAL past the last index is how V4L2 ends an enumeration; the size and rate lists
            // below end the same way.
            if (f->index >= 4) return errno = EINVAL, -1;
            f->pixelformat = codes[f->index];
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(Arg);
            if (s->pixel_format == V4L2_PIX_FMT_GREY) {
                if (s->index > 0) return errno = EINVAL, -1;
                s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                // Minimum, maximum and step of the width, then of the height: 8 to 64 and 8 to 48,
                // in steps of 8. The test expects a single entry from this range, the largest
                // size.
                s->stepwise = {8, 64, 8, 8, 48, 8};
                return 0;
            }
            const uint32_t n = s->pixel_format == V4L2_PIX_FMT_YUYV ? 2 : 1;
            if (s->index >= n) return errno = EINVAL, -1;
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete = s->index == 0 ? v4l2_frmsize_discrete{640, 480} : v4l2_frmsize_discrete{320, 240};
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* i = static_cast<v4l2_frmivalenum*>(Arg);
            // Two rates are offered just for 640 x 480 YUYV. Intervals are seconds per frame, so
            // 1/15 means 15 fps; the slower one comes first, so taking the first entry would give
            // the wrong rate.
            const bool two = i->pixel_format == V4L2_PIX_FMT_YUYV && i->width == 640;
            if (i->index >= (two ? 2u : 1u)) return errno = EINVAL, -1;
            i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            i->discrete = two ? (i->index == 0 ? v4l2_fract{1, 15} : v4l2_fract{1, 30}) : v4l2_fract{1, 10};
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(Arg);
            PixelFormat = f->fmt.pix.pixelformat;
            Width = f->fmt.pix.width;
            Height = f->fmt.pix.height;
            const uint32_t bpp = PixelFormat == V4L2_PIX_FMT_YUYV ? 2 : 1;
            // For 640 x 480 YUYV this is 640 * 2 + 16 = 1296 bytes a row, 16 more than the pixels
            // need.
            BytesPerLine = PixelFormat == V4L2_PIX_FMT_MJPEG ? 0 : Width * bpp + 16; // padded rows
            f->fmt.pix.bytesperline = BytesPerLine;
            f->fmt.pix.sizeimage =
                PixelFormat == V4L2_PIX_FMT_MJPEG ? Width * Height * 2 : BytesPerLine * Height;
            return 0;
        }
        case VIDIOC_S_PARM:
            return 0;
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(Arg);
            // Has to match sizeimage from VIDIOC_S_FMT and uses the format stored there, so the
            // format must be set first. 640 x 480 YUYV gives 1296 * 480 = 622080 bytes.
            const size_t size =
                PixelFormat == V4L2_PIX_FMT_MJPEG ? Width * Height * 2 : BytesPerLine * Height;
            // A driver may grant fewer buffers than requested; the caller has to go by the count
            // written back.
            r->count = std::min<uint32_t>(r->count, 3);
            // Replaces the old buffers, which ends the life of pointers that Mmap returned before.
            Buffers.assign(r->count, std::vector<uint8_t>(size));
            Queued.assign(r->count, false);
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(Arg);
            if (b->index >= Buffers.size()) return errno = EINVAL, -1;
            b->length = uint32_t(Buffers[b->index].size());
            b->m.offset = b->index * 4096;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(Arg);
            // Queueing a buffer that the device already holds is refused, which exposes a back end
            // that returns a buffer twice.
            if (b->index >= Buffers.size() || Queued[b->index]) return errno = EINVAL, -1;
            Queued[b->index] = true;
            return 0;
        }
        case VIDIOC_DQBUF: {
            if (Script.empty()) return errno = EAGAIN, -1;
            const TEvent e = Script.front();
            // Taken off before the error check, so a scripted error is reported once and the next
            // call goes on with the following event.
            Script.pop_front();
            if (e.Error) return errno = e.Error, -1;
            auto* b = static_cast<v4l2_buffer*>(Arg);
            for (uint32_t i = 0; i < Buffers.size(); ++i)
                if (Queued[i]) {
                    Queued[i] = false;
                    // The copy stops at the buffer's end, while bytesused below still reports the
                    // full length of the event.
                    std::memcpy(Buffers[i].data(), e.Bytes.data(),
                                std::min(e.Bytes.size(), Buffers[i].size()));
                    b->index = i;
                    b->bytesused = uint32_t(e.Bytes.size());
                    return 0;
                }
            // Reached when the back end has left no buffer queued; the frame is then lost, as it
            // has already left the script.
            return errno = EINVAL, -1;
        }
        case VIDIOC_STREAMON:
            Streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            Streaming = false;
            return 0;
        // Controls without an entry here answer EINVAL, which marks them as absent. That includes
        // automatic gain, so gain is manual only.
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(Arg);
            // This control counts in units of 100 µs, so 1 to 5000 spans 0.0001 s to 0.5 s.
            if (q->id == V4L2_CID_EXPOSURE_ABSOLUTE)
                return q->minimum = 1, q->maximum = 5000, q->step = 1, q->default_value = 156, 0;
            if (q->id == V4L2_CID_EXPOSURE_AUTO) return q->minimum = 0, q->maximum = 3, 0;
            // The step of 0 checks that the back end raises it to 1.
            if (q->id == V4L2_CID_GAIN)
                return q->minimum = 0, q->maximum = 255, q->step = 0, q->default_value = 32, 0;
            if (q->id == V4L2_CID_BRIGHTNESS)
                return q->minimum = -64, q->maximum = 64, q->step = 1, q->default_value = 0, 0;
            return errno = EINVAL, -1;
        }
        case VIDIOC_S_CTRL: {
            auto* c = static_cast<v4l2_control*>(Arg);
            Controls.emplace_back(c->id, c->value);
            return 0;
        }
        // ENOTTY is the usual answer to a request that a driver does not implement.
        default:
            return errno = ENOTTY, -1;
        }
    }

    // A YUYV frame of the current size with padded rows; pixel pair x of row y holds Y = x + y.
    std::string YuyvFrame() {
        // Padding keeps the value 0x55. A reader that took rows as 1280 bytes apart would slip by
        // 16 bytes with each row and miss the expected pixels.
        std::string s(size_t(BytesPerLine) * Height, '\x55');
        for (uint32_t y = 0; y < Height; ++y)
            for (uint32_t x = 0; x < Width; ++x) {
                s[y * BytesPerLine + 2 * x] = char((x + y) & 0xFF);
                // Chroma of 128 is neutral, so the picture is grey and its brightness depends on Y
                // alone.
                s[y * BytesPerLine + 2 * x + 1] = char(128);
            }
        return s;
    }
    // May be called while another thread is polling; the event is seen by the next Poll.
    void Push(TEvent e) {
        std::lock_guard<std::mutex> l(Lock);
        Script.push_back(std::move(e));
    }
};

// Compresses a picture of one grey level into memory. All three channels get the same value, so a
// decoder should return about that value in R, G and B.
std::string GreyJpeg(int w, int h, int value) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error handler must be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null buffer makes jpeg_mem_dest allocate one, which the caller has to free.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Derives its settings from the input colour space, so that has to be set before.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3, uint8_t(value));
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // The pointer and size are final only after jpeg_finish_compress; the bytes are copied before
    // the buffer is freed.
    std::string s(reinterpret_cast<char*>(out), size);
    jpeg_destroy_compress(&c);
    free(out);
    return s;
}

// Puts the fake in place for one test and takes it out again even when an ASSERT leaves early.
// Declare it before the back end or camera, so that those are destroyed first, while the fake is
// still current.
struct FakeIoScope {
    std::shared_ptr<TFakeDevice> Dev = std::make_shared<TFakeDevice>();
    FakeIoScope() { TV4L2Io::SetCurrent(Dev); }
    ~FakeIoScope() { TV4L2Io::SetCurrent(nullptr); }
};

} // namespace

TEST(SysCamV4L2, ListsCaptureNodesAndReadsFormatsAndControls) {
    FakeIoScope io;
    const TSysCamDevices list = ListSysCameras();
    // The metadata node /dev/video1 is left out because its device_caps lacks video capture.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, "Fake UVC Cam");
    EXPECT_EQ(list[0].SymbolicLink, "/dev/video0");
    EXPECT_EQ(io.Dev->OpenCount, 0);

    TV4L2CamBackend b("/dev/video0");
    b.Open();
    EXPECT_EQ(b.Name, "Fake UVC Cam");
    std::vector<std::string> texts;
    for (const auto& f : b.Formats)
        texts.push_back(SysCamFormatText(f));
    // The 640 x 480 YUYV rates collapse to the highest; largest first, then by code.
    EXPECT_EQ(texts, (std::vector<std::string>{"640 × 480   H264   10 fps", "640 × 480   MJPG   10 fps",
                                               "640 × 480   YUYV   30 fps", "320 × 240   YUYV   10 fps",
                                               "64 × 48   GREY   10 fps"}));
    EXPECT_TRUE(b.Exposure.Available);
    EXPECT_TRUE(b.Exposure.AutoCapable);
    EXPECT_EQ(b.Exposure.Max, 5000);
    EXPECT_EQ(b.Gain.Step, 1);
    EXPECT_FALSE(b.Gain.AutoCapable);
    EXPECT_EQ(b.Brightness.Min, -64);
    // 0.01 s divided by 100 µs gives 100 units; the next line checks the way back.
    EXPECT_EQ(b.ExposureToControl(0.01), 100);
    EXPECT_DOUBLE_EQ(b.ControlToExposure(100), 0.01);
    // Clamped to the maximum of 5000. Manual mode has to go out before the value, and the
    // comparison below checks that order too.
    b.SetControl(scExposure, 99999, false);
    b.SetControl(scGain, 7, true); // no automatic gain: set by hand
    EXPECT_EQ(io.Dev->Controls,
              (std::vector<std::pair<uint32_t, int32_t>>{{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
                                                         {V4L2_CID_EXPOSURE_ABSOLUTE, 5000},
                                                         {V4L2_CID_GAIN, 7}}));
    b.Close();
    EXPECT_EQ(io.Dev->OpenCount, 0);
    EXPECT_FALSE(ShowCameraPropertyPages("/dev/video0", "x", nullptr));
    // Works from the path alone: it opens the device, reads it and closes it again, which the
    // OpenCount check confirms.
    const TSysCamProbe probe = ProbeSysCamera("/dev/video0");
    EXPECT_EQ(probe.Formats.size(), 5u);
    EXPECT_TRUE(probe.HasExposure && probe.HasGain && probe.HasBrightness);
    EXPECT_EQ(io.Dev->OpenCount, 0);

    // The text carries the back end's own error number, not errno: EBUSY is 16 on Linux.
    io.Dev->Busy = true;
    try {
        b.Open();
        FAIL();
    } catch (const ESysCamError& e) {
        EXPECT_STREQ(e.what(),
                     "The system camera cannot be opened (error 10). Is it used by another program?");
    }
    TV4L2CamBackend meta("/dev/video1");
    // Cleared first, so that the exception comes from the node's missing video capture and not
    // from the device being busy.
    io.Dev->Busy = false;
    EXPECT_THROW(meta.Open(), ESysCamError);
}

TEST(SysCamV4L2, StreamsPaddedYuyvAndMjpgFrames) {
    FakeIoScope io;
    TV4L2CamBackend b("/dev/video0");
    TSysFrameBuf buf;
    EXPECT_THROW(b.ReadFrame(buf, 10), ESysCamError); // not open
    b.Open();
    // An index into the sorted Formats list: 0 is H264, 1 is MJPG and 2 is YUYV, all at 640 x 480.
    b.SetFormat(2); // 640 x 480 YUYV with 16 bytes of padding a row
    EXPECT_TRUE(io.Dev->Streaming);
    EXPECT_EQ(b.Pitch(), 640 * 2 + 16);
    EXPECT_FALSE(b.ReadFrame(buf, 10)); // time-out
    // The poll reports data but the dequeue has none; that counts as a gap, not as an error.
    io.Dev->Push({"", EAGAIN});
    EXPECT_FALSE(b.ReadFrame(buf, 10));
    io.Dev->Push({io.Dev->YuyvFrame(), 0});
    io.Dev->Push({std::string(100, 'x'), 0}); // a short buffer is a gap
    ASSERT_TRUE(b.ReadFrame(buf, 10));
    EXPECT_EQ(buf.Family, spfYUY2);
    // The frame comes out with its padding removed: 640 * 2 = 1280 bytes a row instead of 1296.
    EXPECT_EQ(buf.Stride, 1280);
    EXPECT_EQ(buf.Size, 1280 * 480);
    TQXFrame f;
    SysCamConvertFrame(buf, true, 0, 0, 640, 480, f);
    // Pixel 20 of row 10 holds Y = 30. Video-range luma starts at 16 and is stretched by 298/256,
    // so (298 * 14 + 128) >> 8 = 16.
    EXPECT_EQ(f.Row(10)[20], (298 * (30 - 16) + 128) >> 8);
    // This read meets the 100-byte buffer, far below the 622080 bytes of a full frame, and returns
    // false without throwing.
    EXPECT_FALSE(b.ReadFrame(buf, 10));

    b.SetFormat(1); // MJPG arrives decoded as packed R, G, B
    io.Dev->Push({GreyJpeg(640, 480, 200), 0});
    // Data that cannot be decoded is skipped like a short buffer, so one damaged frame does not
    // end the stream.
    io.Dev->Push({"not a jpeg", 0});
    ASSERT_TRUE(b.ReadFrame(buf, 10));
    EXPECT_EQ(buf.Family, spfRGB24);
    EXPECT_EQ(buf.Width, 640);
    SysCamConvertFrame(buf, false, 0, 0, 640, 480, f);
    EXPECT_NEAR(f.Data[0], 200, 2);
    EXPECT_FALSE(b.ReadFrame(buf, 10));

    // Unlike EAGAIN, this errno is raised to the caller as an exception.
    io.Dev->Push({"", ENODEV}); // unplugged
    try {
        b.ReadFrame(buf, 10);
        FAIL();
    } catch (const ESysCamError& e) {
        EXPECT_STREQ(e.what(), "Reading a frame from the system camera failed (error 13)");
    }
    b.Close();
    EXPECT_FALSE(io.Dev->Streaming);
}

TEST(SysCamV4L2, DriverEndToEndThroughTheDevice) {
    FakeIoScope io;
    TSysCamera cam("", "", "320x240 YUYV", false);
    // The stream begins with three gaps, which connecting has to survive.
    for (int i = 0; i < 3; ++i)
        io.Dev->Push({std::string(), EAGAIN});
    cam.Connect();
    EXPECT_EQ(cam.DevicePath(), "/dev/video0");
    EXPECT_EQ(cam.CameraName(), "Fake UVC Cam");
    EXPECT_EQ(cam.Info.Width, 320);
    EXPECT_EQ(cam.Info.SensorName, "YUYV");
    EXPECT_EQ(cam.Info.DriverInfo, "Video4Linux2");
    // The limits in seconds follow from the control range 1 to 5000 at 100 µs a unit.
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMin, 0.0001);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMax, 0.5);
    EXPECT_EQ(cam.Gain, 32);
    cam.StartStream(0.02);
    EXPECT_DOUBLE_EQ(cam.ExposureSeconds, 0.02);
    // YuyvFrame takes its size from the format in force, so it can be built only after Connect has
    // chosen 320 x 240.
    io.Dev->Push({io.Dev->YuyvFrame(), 0});
    TQXFrame f;
    ASSERT_TRUE(cam.GetStreamFrame(f, 2000));
    EXPECT_EQ(f.Width, 320);
    EXPECT_EQ(f.Channels, 3);
    cam.Disconnect();
    EXPECT_EQ(io.Dev->OpenCount, 0);
    // 0.02 s is 200 units of 100 µs. Only its presence is checked, not its place among the other
    // control calls.
    bool exposureSent = false;
    for (const auto& [id, v] : io.Dev->Controls)
        if (id == V4L2_CID_EXPOSURE_ABSOLUTE && v == 200) exposureSent = true;
    EXPECT_TRUE(exposureSent);
}

// An H.264 camera: access units made by ffmpeg, decoded by the back end to 32-bit rows that match
// ffmpeg's own decoding.
TEST(SysCamV4L2Interop, H264FramesArriveDecoded) {
    const char* ffmpeg = "/usr/bin/ffmpeg";
    ZORV_REQUIRE_PROGRAM(ffmpeg);
    zorvtest::TempDir dir;
    const std::string stream = dir.file("cam.h264"), ref = dir.file("ref.raw");
    // Without B-frames the pictures leave the decoder in the order they arrive, so each unit can
    // yield its own frame. The inserted delimiters make the stream easy to cut into units.
    auto r = zorvtest::RunProgram({ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x480",
                                   "-frames:v", "4", "-c:v", "libx264", "-bf", "0", "-bsf:v",
                                   "h264_metadata=aud=insert", "-f", "h264", stream});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The reference has four bytes a pixel, B, G, R and an unused one, to match the 32-bit rows of
    // the back end.
    r = zorvtest::RunProgram(
        {ffmpeg, "-v", "error", "-y", "-i", stream, "-f", "rawvideo", "-pix_fmt", "bgr0", ref});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string bytes = zorvtest::ReadFileBytes(stream), expected = zorvtest::ReadFileBytes(ref);
    // Access units begin with an access-unit delimiter (start code, NAL type 9).
    const std::string aud("\0\0\0\x01\x09", 5);
    std::vector<std::string> units;
    for (size_t at = bytes.find(aud); at != std::string::npos;) {
        // Searching from at + 5 steps over the current delimiter. A unit runs up to the next one,
        // and the last unit takes the rest of the stream.
        const size_t next = bytes.find(aud, at + 5);
        units.push_back(bytes.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(units.size(), 4u);

    FakeIoScope io;
    TV4L2CamBackend b("/dev/video0");
    b.Open();
    ASSERT_EQ(b.Formats[0].FourCC, "H264");
    b.SetFormat(0);
    TSysFrameBuf buf;
    for (size_t k = 0; k < units.size(); ++k) {
        io.Dev->Push({units[k], 0});
        // One unit in, one picture out: a decoder that held frames back would fail at the first
        // unit.
        ASSERT_TRUE(b.ReadFrame(buf, 10)) << k;
        EXPECT_EQ(buf.Family, spfRGB32);
        EXPECT_EQ(buf.Width, 640);
        EXPECT_EQ(buf.Height, 480);
        // Largest difference over the colour bytes of frame k, which starts at k * 1228800 in the
        // reference. Every fourth byte is unused and left out.
        int worst = 0;
        for (size_t i = 0; i < size_t(640 * 480 * 4); ++i)
            if (i % 4 != 3)
                worst = std::max(worst,
                                 std::abs(int(buf.Data[i]) - int(uint8_t(expected[k * 640 * 480 * 4 + i]))));
        // A small tolerance, since two conversions from YUV to RGB may round differently.
        EXPECT_LE(worst, 3) << k;
    }
}
