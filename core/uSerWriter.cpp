#include "uSerWriter.h"

#include <algorithm>
#include <bit>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/printf.h>

#include "uTranslate.h"

namespace {

constexpr size_t kHeaderSize = 178;
// Samples narrowed to bytes go to the disk in blocks of this many: a block is written from the
// cache it was made in, where a whole frame made first would be read back from memory.
constexpr size_t kBlockSamples = size_t(256) << 10;

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void PutI64(uint8_t* p, int64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(uint64_t(v) >> (8 * i));
}

[[noreturn]] void RaiseWrite(const std::string& Name) {
    throw Exception(fmt::sprintf(Translate("Error writing file \"%s\". %s"), Name, std::strerror(errno)));
}

// Samples clamped to 255 as bytes, in blocks of 16 on unaliased parameters, which the compiler
// turns into vector instructions: a fast camera's 8-bit video is written at the speed of the
// disk, not of this loop.
void SamplesToBytes(const uint16_t* __restrict Src, uint8_t* __restrict Dst, size_t N) {
    size_t i = 0;
    for (; i + 16 <= N; i += 16)
        for (size_t k = 0; k < 16; ++k)
            Dst[i + k] = uint8_t(std::min<uint16_t>(Src[i + k], 255));
    for (; i < N; ++i)
        Dst[i] = uint8_t(std::min<uint16_t>(Src[i], 255));
}

void PWriteAll(int Fd, const void* Data, size_t Size, off_t Pos, const std::string& Name) {
    auto* p = static_cast<const char*>(Data);
    while (Size > 0) {
        const ssize_t w = ::pwrite(Fd, p, Size, Pos);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) RaiseWrite(Name);
        p += w;
        Pos += w;
        Size -= size_t(w);
    }
}

// The machine's current offset of local time from UTC, in days.
double LocalOffsetDays() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return double(local.tm_gmtoff) / 86400.0;
}

int32_t SampleBytes(int32_t MaxADU) {
    return SerBitDepth(MaxADU) <= 8 ? 1 : 2;
}

} // namespace

int32_t SerColorId(const TQXFrame& Frame) {
    if (Frame.Channels == 3) return 100;
    if (Frame.IsBayer() && Frame.BinX == 1) return 8 + Frame.BayerPhaseY() * 2 + Frame.BayerPhaseX();
    return 0;
}

int32_t SerBitDepth(int32_t MaxADU) {
    for (int32_t n = 1; n <= 15; ++n)
        if ((int64_t(1) << n) - 1 >= MaxADU) return n;
    return 16;
}

int64_t SerTimeTicks(TDateTime T) {
    // 80-bit arithmetic: the product is near 2^60, beyond what a double holds exactly.
    return int64_t(std::nearbyint((static_cast<long double>(T) + 693593.0L) * 864000000000.0L));
}

void SerPutText(uint8_t* Field, const std::string& Text) {
    std::memset(Field, 0, 40);
    for (size_t i = 0; i < Text.size() && i < 40; ++i) {
        const auto c = static_cast<unsigned char>(Text[i]);
        Field[i] = (c < 32 || c > 126) ? uint8_t('_') : c;
    }
}

TSerWriter::TSerWriter(const std::string& FileName, const TQXFrame& First, const std::string& Observer,
                       const std::string& Instrument, const std::string& Telescope)
    : FFileName(FileName) {
    Width = First.Width;
    Height = First.Height;
    Planes = First.Channels;
    BytesPerSample = SampleBytes(First.MaxADU);
    std::memcpy(Header, "LUCAM-RECORDER", 14);
    PutU32(Header + 18, uint32_t(SerColorId(First)));
    PutU32(Header + 26, uint32_t(Width));
    PutU32(Header + 30, uint32_t(Height));
    PutU32(Header + 34, uint32_t(SerBitDepth(First.MaxADU)));
    SerPutText(Header + 42, Observer);
    SerPutText(Header + 82, Instrument);
    SerPutText(Header + 122, Telescope);
    PutI64(Header + 162, SerTimeTicks(First.DateObs + LocalOffsetDays()));
    PutI64(Header + 170, SerTimeTicks(First.DateObs));

    const std::filesystem::path parent = std::filesystem::path(FileName).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            throw Exception(fmt::sprintf(Translate("Cannot create file \"%s\". %s"), FileName, ec.message()));
    }
    Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (Fd < 0)
        throw Exception(
            fmt::sprintf(Translate("Cannot create file \"%s\". %s"), FileName, std::strerror(errno)));
    FCountWritten = std::chrono::steady_clock::now();
    try {
        PWriteAll(Fd, Header, kHeaderSize, 0, FFileName);
        FFrameBytes = size_t(std::max(Width, 0)) * size_t(std::max(Height, 0)) * size_t(std::max(Planes, 0)) *
                      size_t(BytesPerSample);
        if (BytesPerSample == 1) FrameBuf.resize(std::min(FFrameBytes, kBlockSamples));
    } catch (...) {
        ::close(Fd);
        Fd = -1;
        throw;
    }
}

TSerWriter::~TSerWriter() {
    try {
        Finish();
    } catch (...) {
        // Finish has closed the file; a destructor has no way to report.
    }
}

bool TSerWriter::Accepts(const TQXFrame& Frame) const {
    uint32_t colorId = 0;
    for (int i = 0; i < 4; ++i)
        colorId |= uint32_t(Header[18 + i]) << (8 * i);
    return Frame.Width == Width && Frame.Height == Height && Frame.Channels == Planes &&
           uint32_t(SerColorId(Frame)) == colorId && SampleBytes(Frame.MaxADU) == BytesPerSample;
}

void TSerWriter::AddFrame(const TQXFrame& Frame) {
    if (!Accepts(Frame)) throw Exception(Translate("SER: frame has a different size or format"));
    if (Fd < 0)
        throw Exception(fmt::sprintf(Translate("Error writing file \"%s\". %s"), FFileName, "closed"));
    const size_t n = size_t(Width) * size_t(Height) * size_t(Planes);
    const uint16_t* src = Frame.Data.data();
    const off_t pos = off_t(kHeaderSize + size_t(FFrameCount) * FFrameBytes);
    if (BytesPerSample == 1) {
        for (size_t done = 0; done < n; done += FrameBuf.size()) {
            const size_t k = std::min(FrameBuf.size(), n - done);
            SamplesToBytes(src + done, FrameBuf.data(), k);
            PWriteAll(Fd, FrameBuf.data(), k, pos + off_t(done), FFileName);
        }
    } else {
        // The file holds the low byte first, the machine's own order: the samples go as they are.
        static_assert(std::endian::native == std::endian::little);
        PWriteAll(Fd, src, FFrameBytes, pos, FFileName);
    }
    if (size_t(FFrameCount) >= Stamps.size()) Stamps.resize(std::max<size_t>(Stamps.size() * 2, 64));
    Stamps[size_t(FFrameCount)] = SerTimeTicks(Frame.DateObs);
    ++FFrameCount;
    // The count on the disk follows the frames, so a capture killed or cut off by a power
    // failure still names most of what it holds. Four bytes in the page cache cost nothing
    // beside a frame; the clock is read once per frame.
    const auto now = std::chrono::steady_clock::now();
    if (FFrameCount - FCountOnDisk >= kCountEveryFrames || now - FCountWritten >= kCountEvery) {
        uint8_t count[4];
        PutU32(count, uint32_t(FFrameCount));
        PWriteAll(Fd, count, sizeof count, 38, FFileName);
        FCountOnDisk = FFrameCount;
        FCountWritten = now;
    }
}

void TSerWriter::Finish() {
    if (Fd < 0) return;
    const int fd = Fd;
    Fd = -1;
    try {
        const off_t end = off_t(kHeaderSize + size_t(FFrameCount) * FFrameBytes);
        // A partial last frame (disk full) is cut, and the count goes into the header before
        // the trailer is tried, so a file whose trailer does not fit still names its frames.
        if (::ftruncate(fd, end) != 0) RaiseWrite(FFileName);
        PutU32(Header + 38, uint32_t(FFrameCount));
        PWriteAll(fd, Header, kHeaderSize, 0, FFileName);
        if (FFrameCount > 0) {
            std::vector<uint8_t> trailer(size_t(FFrameCount) * 8);
            for (int32_t i = 0; i < FFrameCount; ++i)
                PutI64(trailer.data() + size_t(i) * 8, Stamps[size_t(i)]);
            try {
                PWriteAll(fd, trailer.data(), trailer.size(), end, FFileName);
            } catch (...) {
                // The trailer is optional; a partial one would be misread as frame times.
                (void)::ftruncate(fd, end);
                throw;
            }
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) RaiseWrite(FFileName);
}
