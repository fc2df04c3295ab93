// links: zorv_core cfitsio
// Writing and reading a full-size 16-bit frame must not be slower than cfitsio doing the same
// with the same image in the same folder.
#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "uFitsReader.h"
#include "uFitsWriter.h"

namespace {
// Compares our FITS writer and reader with cfitsio on one pseudo-random mono frame, built at first
// use and shared by the cases. Each read case first writes its own input with our stream writer,
// outside the timing, so both libraries read the same content and neither depends on an earlier
// case. Throughput counts pixel bytes alone, without headers, and the files stay in the temporary
// folder afterwards.
constexpr int kW = 6248, kH = 4176;

const TQXFrame& Source() {
    static TQXFrame f;
    if (f.Width == 0) {
        f.SetSize(kW, kH, 1);
        uint32_t s = 12345;
        for (auto& v : f.Data) {
            // Unsigned overflow wraps, and the fixed seed repeats the same image in each run. The
            // top 8 bits add 0 to 255, so the pixels lie between 1000 and 1255.
            s = s * 1664525u + 1013904223u;
            v = uint16_t(1000 + (s >> 24));
        }
    }
    return f;
}

std::string Folder() {
    static const std::string dir = [] {
        const auto d = std::filesystem::temp_directory_path() / "zorv-bench-fits";
        std::filesystem::create_directories(d);
        // The trailing slash lets callers append a bare file name.
        return d.string() + "/";
    }();
    return dir;
}

void Ours_WriteFitsFrameStream(benchmark::State& state) {
    const TQXFrame& f = Source();
    const std::string name = Folder() + "ours.fits";
    for (auto _ : state) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        WriteFitsFrameStream(out, f, TFitsMeta{});
        // Closing inside the loop puts the flush of the stream's buffer into the measured time,
        // though it does not wait for the disk.
        out.close();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.ByteSize());
}
BENCHMARK(Ours_WriteFitsFrameStream)->Name("WriteFitsFrameStream")->Unit(benchmark::kMillisecond);

// The whole WriteFitsFrame: temporary file, flush to the disk, rename.
void Ours_WriteFitsFrame(benchmark::State& state) {
    const TQXFrame& f = Source();
    const std::string name = Folder() + "ours-full.fits";
    for (auto _ : state)
        WriteFitsFrame(name, f, TFitsMeta{});
    state.SetBytesProcessed(int64_t(state.iterations()) * f.ByteSize());
}
BENCHMARK(Ours_WriteFitsFrame)->Name("WriteFitsFrame (with fsync and rename)")->Unit(benchmark::kMillisecond);

void Cfitsio_Write(benchmark::State& state) {
    const TQXFrame& f = Source();
    const std::string name = "!" + Folder() + "cfitsio.fits"; // "!" replaces an existing file
    for (auto _ : state) {
        fitsfile* fp = nullptr;
        // The create, image and write calls do nothing once status is non-zero, so the first error
        // carries through to the single check after the close. It must start at 0 in each
        // iteration.
        int status = 0;
        // FITS lists the fastest-varying axis first, so width comes before height to match the
        // row-by-row buffer.
        long axes[2] = {kW, kH};
        fits_create_file(&fp, name.c_str(), &status);
        fits_create_img(fp, USHORT_IMG, 2, axes, &status);
        // TUSHORT describes the pixels in memory, and 1 is the first pixel, as cfitsio counts from
        // one. The cast is needed because the parameter is not const.
        fits_write_img(fp, TUSHORT, 1, long(kW) * kH, const_cast<uint16_t*>(f.Data.data()), &status);
        fits_close_file(fp, &status);
        if (status) state.SkipWithError("cfitsio write failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.ByteSize());
}
BENCHMARK(Cfitsio_Write)->Name("cfitsio write")->Unit(benchmark::kMillisecond);

void Ours_ReadFitsStream(benchmark::State& state) {
    const std::string name = Folder() + "read.fits";
    {
        // The inner scope closes the file, so its last buffered bytes are written before the first
        // read.
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        WriteFitsFrameStream(out, Source(), TFitsMeta{});
    }
    TQXFrame f;
    for (auto _ : state) {
        std::ifstream in(name, std::ios::binary);
        ReadFitsStream(in, f);
        benchmark::DoNotOptimize(f.Data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Source().ByteSize());
}
BENCHMARK(Ours_ReadFitsStream)->Name("ReadFitsStream")->Unit(benchmark::kMillisecond);

void Cfitsio_Read(benchmark::State& state) {
    const std::string name = Folder() + "read.fits";
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        WriteFitsFrameStream(out, Source(), TFitsMeta{});
    }
    std::vector<uint16_t> buf(size_t(kW) * kH);
    for (auto _ : state) {
        fitsfile* fp = nullptr;
        int status = 0, anynul = 0;
        fits_open_file(&fp, name.c_str(), READONLY, &status);
        // The null pointer turns off the check for undefined pixels.
        fits_read_img(fp, TUSHORT, 1, long(kW) * kH, nullptr, buf.data(), &anynul, &status);
        fits_close_file(fp, &status);
        if (status) state.SkipWithError("cfitsio read failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()) * 2);
}
BENCHMARK(Cfitsio_Read)->Name("cfitsio read")->Unit(benchmark::kMillisecond);
} // namespace
