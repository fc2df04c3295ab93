#include "uSuiteSolver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ZorvPipedProcess.h"
#include "ZorvSkyText.h"
#include "uAppPaths.h"
#include "uPlateSolve.h"

namespace fs = std::filesystem;

namespace {

const char* const kWcsKeys[8] = {"CRPIX1", "CRPIX2", "CRVAL1", "CRVAL2", "CD1_1", "CD1_2", "CD2_1", "CD2_2"};
// A hint farther than this from the true centre is not worth a search: astrometry.net then
// spends minutes over the whole sky, which the caller's time-out would cut anyway.
constexpr double kMaxRadiusDeg = 60.0;
// A FITS header longer than this is no header of an image the solver can use.
constexpr size_t kMaxHeaderBytes = size_t(64) << 20;

// The solve-field child, for the handler of SIGTERM and SIGINT: a solver ended alone takes it along.
volatile sig_atomic_t gChild = 0;

void EndWithChild(int Signal) {
    if (gChild > 0) kill(pid_t(gChild), SIGKILL);
    _exit(128 + Signal);
}

std::string Lower(std::string S) {
    for (char& c : S)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return S;
}

// A number of the command line, '.' whatever the locale; nullopt when it is none or not finite.
std::optional<double> Number(const std::string& Text) {
    return SkyFloat(Text);
}

struct TFitsHeader {
    std::vector<std::string> Cards; // before END
    size_t DataStart = 0;           // the header's size, whole blocks of 2880 bytes
};

// The primary header of Data; false when it is no FITS header (no SIMPLE, no END).
bool ParseFitsHeader(const std::string& Data, TFitsHeader& H) {
    H = {};
    if (Data.compare(0, 9, "SIMPLE  =") != 0) return false;
    for (size_t pos = 0; pos + 80 <= Data.size() && pos < kMaxHeaderBytes; pos += 80) {
        const std::string card = Data.substr(pos, 80);
        if (card.compare(0, 3, "END") == 0 && card.find_first_not_of(' ', 3) == std::string::npos) {
            H.DataStart = (pos + 80 + 2879) / 2880 * 2880;
            return true;
        }
        H.Cards.push_back(card);
    }
    return false;
}

// The value of a card "KEY     = value / comment", quotes and blanks removed; empty when missing.
std::string CardValue(const std::vector<std::string>& Cards, const std::string& Key) {
    for (const std::string& c : Cards) {
        if (TrimSky(c.substr(0, 8)) != Key || c.compare(8, 2, "= ") != 0) continue;
        std::string v = c.substr(10);
        if (const size_t slash = v.find('/'); slash != std::string::npos) v.resize(slash);
        v = TrimSky(v);
        if (!v.empty() && v.front() == '\'') v.erase(0, 1);
        if (!v.empty() && v.back() == '\'') v.pop_back();
        return TrimSky(v);
    }
    return {};
}

std::string Card(const std::string& Key, const std::string& Value) {
    std::string c = fmt::format("{:<8}= {:>20}", Key, Value);
    c.resize(80, ' ');
    return c;
}

std::string ReadWhole(const std::string& Path, size_t Limit, bool& Ok) {
    std::ifstream in(Path, std::ios::binary);
    std::string data;
    Ok = bool(in);
    if (!Ok) return data;
    char buf[65536];
    while (data.size() < Limit && (in.read(buf, sizeof buf) || in.gcount() > 0))
        data.append(buf, size_t(in.gcount()));
    Ok = !in.bad();
    return data;
}

bool WriteWhole(const std::string& Path, const std::string& Data) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out.write(Data.data(), std::streamsize(Data.size()));
    out.close();
    return bool(out);
}

// What kind of picture Data begins with: "fits", one that solve-field converts itself, or empty.
std::string PictureKind(const std::string& Data) {
    if (Data.compare(0, 9, "SIMPLE  =") == 0) return "fits";
    if (Data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "png";
    if (Data.compare(0, 3, "\xff\xd8\xff") == 0) return "jpg";
    if (Data.compare(0, 4, "II*\0", 4) == 0 || Data.compare(0, 4, "MM\0*", 4) == 0) return "tif";
    if (Data.compare(0, 4, "GIF8") == 0) return "gif";
    if (Data.size() > 2 && Data[0] == 'P' && Data[1] >= '1' && Data[1] <= '6') return "pnm";
    return {};
}

std::string FindOnPath(const std::string& Name) {
    const char* path = std::getenv("PATH");
    const std::string p = path ? path : "";
    size_t start = 0;
    while (start <= p.size() && !p.empty()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        const std::string dir = p.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        const std::string exe = dir + "/" + Name;
        struct stat st {};
        if (stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(exe.c_str(), X_OK) == 0) return exe;
    }
    return {};
}

// The value of every pixel of a FITS image of one plane, BZERO and BSCALE applied; false for any
// other data (more planes, an unknown BITPIX, data shorter than the header says).
bool ReadFitsPlane(const std::string& Data, const TFitsHeader& H, long& Width, long& Height,
                   std::vector<float>& Pixels) {
    const std::optional<int64_t> bitpix = SkyInt(CardValue(H.Cards, "BITPIX")),
                                 naxis = SkyInt(CardValue(H.Cards, "NAXIS")),
                                 w = SkyInt(CardValue(H.Cards, "NAXIS1")),
                                 h = SkyInt(CardValue(H.Cards, "NAXIS2"));
    if (!bitpix || !naxis || !w || !h || *w < 1 || *h < 1 || *w > (1 << 20) || *h > (1 << 20)) return false;
    for (int64_t axis = 3; axis <= *naxis; ++axis)
        if (SkyInt(CardValue(H.Cards, fmt::format("NAXIS{}", axis))).value_or(0) != 1) return false;
    const int64_t bytes = *bitpix == 8                        ? 1
                          : *bitpix == 16                     ? 2
                          : (*bitpix == 32 || *bitpix == -32) ? 4
                          : *bitpix == -64                    ? 8
                                                              : 0;
    const size_t count = size_t(*w) * size_t(*h);
    if (bytes == 0 || Data.size() < H.DataStart || (Data.size() - H.DataStart) / size_t(bytes) < count)
        return false;
    const double zero = SkyFloat(CardValue(H.Cards, "BZERO")).value_or(0.0),
                 scale = SkyFloat(CardValue(H.Cards, "BSCALE")).value_or(1.0);
    Width = long(*w);
    Height = long(*h);
    Pixels.resize(count);
    const auto* p = reinterpret_cast<const unsigned char*>(Data.data() + H.DataStart);
    for (size_t i = 0; i < count; ++i, p += bytes) {
        uint64_t u = 0;
        for (int64_t b = 0; b < bytes; ++b)
            u = (u << 8) | p[b];
        double raw = 0;
        switch (*bitpix) {
        case 8:
            raw = double(u);
            break;
        case 16:
            raw = double(int16_t(uint16_t(u)));
            break;
        case 32:
            raw = double(int32_t(uint32_t(u)));
            break;
        case -32: {
            const uint32_t u32 = uint32_t(u);
            float f;
            std::memcpy(&f, &u32, 4);
            raw = f;
            break;
        }
        default:
            std::memcpy(&raw, &u, 8);
        }
        Pixels[i] = float(zero + scale * raw);
    }
    return true;
}

// Hot pixels (one or two bright pixels on the sky) are the brightest "stars" of a frame with few
// real ones, and solve-field then matches quads of them and never reaches the stars. A pixel
// far above the median of its 3x3 neighbourhood, while that median stays near the sky, takes
// that median; a star's neighbours carry most of its light, so its core is left alone.
// Returns how many pixels were replaced.
size_t RemoveHotPixels(std::vector<float>& Pixels, long Width, long Height) {
    // The sky level and its noise from a sample (median and median absolute deviation).
    std::vector<float> sample;
    const size_t step = std::max<size_t>(1, Pixels.size() / 200000);
    for (size_t i = 0; i < Pixels.size(); i += step)
        if (std::isfinite(Pixels[i])) sample.push_back(Pixels[i]);
    if (sample.size() < 9) return 0;
    auto median = [](std::vector<float>& V) {
        std::nth_element(V.begin(), V.begin() + long(V.size() / 2), V.end());
        return V[V.size() / 2];
    };
    const float sky = median(sample);
    for (float& v : sample)
        v = std::fabs(v - sky);
    const float noise = std::max(1.4826f * median(sample), 1e-6f);
    for (float& v : Pixels)
        if (!std::isfinite(v)) v = sky;
    const std::vector<float> in = Pixels;
    size_t replaced = 0;
    float box[9];
    for (long y = 0; y < Height; ++y)
        for (long x = 0; x < Width; ++x) {
            const float v = in[size_t(y) * size_t(Width) + size_t(x)];
            if (v - sky < 5 * noise) continue;
            int n = 0;
            for (long dy = -1; dy <= 1; ++dy)
                for (long dx = -1; dx <= 1; ++dx) {
                    const long yy = std::clamp(y + dy, 0L, Height - 1),
                               xx = std::clamp(x + dx, 0L, Width - 1);
                    box[n++] = in[size_t(yy) * size_t(Width) + size_t(xx)];
                }
            std::nth_element(box, box + 4, box + 9);
            const float med = box[4];
            if (v - med > 5 * noise && med - sky < 0.25f * (v - sky)) {
                Pixels[size_t(y) * size_t(Width) + size_t(x)] = med;
                ++replaced;
            }
        }
    return replaced;
}

// Writes Value into pixel Index of a FITS image's data (big-endian, BITPIX as in its header).
void PutFitsPixel(std::string& Data, const TFitsHeader& H, size_t Index, double Value) {
    const int64_t bitpix = SkyInt(CardValue(H.Cards, "BITPIX")).value_or(0);
    const double zero = SkyFloat(CardValue(H.Cards, "BZERO")).value_or(0.0),
                 scale = SkyFloat(CardValue(H.Cards, "BSCALE")).value_or(1.0);
    const double raw = (Value - zero) / (scale != 0 ? scale : 1.0);
    uint64_t u = 0;
    int bytes = 0;
    switch (bitpix) {
    case 8:
        u = uint64_t(std::clamp(std::lround(raw), 0L, 255L)), bytes = 1;
        break;
    case 16:
        u = uint16_t(int16_t(std::clamp(std::lround(raw), -32768L, 32767L))), bytes = 2;
        break;
    case 32:
        u = uint32_t(int32_t(std::clamp(std::llround(raw), -2147483648LL, 2147483647LL))), bytes = 4;
        break;
    case -32: {
        const float f = float(raw);
        uint32_t u32;
        std::memcpy(&u32, &f, 4);
        u = u32, bytes = 4;
        break;
    }
    default:
        std::memcpy(&u, &raw, 8), bytes = 8;
    }
    char* p = Data.data() + H.DataStart + Index * size_t(bytes);
    for (int b = 0; b < bytes; ++b)
        p[b] = char((u >> (8 * (bytes - 1 - b))) & 0xff);
}

// The image that solve-field is given in the work folder, under a plain name of our own whatever
// the user called it: for a FITS image of one plane a copy without hot pixels, else a link.
std::string PrepareSolveImage(const std::string& Source, const std::string& Work, const std::string& Kind,
                              std::string& Error) {
    if (Kind == "fits") {
        bool ok = false;
        const std::string data = ReadWhole(Source, size_t(-1), ok);
        TFitsHeader h;
        long w = 0, hh = 0;
        std::vector<float> pixels;
        if (ok && ParseFitsHeader(data, h) && ReadFitsPlane(data, h, w, hh, pixels)) {
            // The copy keeps the file's header and sample type, so that solve-field measures the
            // sky as in the original; only the replaced pixels differ.
            const std::vector<float> before = pixels;
            const size_t hot = RemoveHotPixels(pixels, w, hh);
            std::string copy = data;
            for (size_t i = 0; i < pixels.size(); ++i)
                if (!(pixels[i] == before[i])) PutFitsPixel(copy, h, i, pixels[i]);
            const std::string path = Work + "/image.fits";
            if (!WriteWhole(path, copy)) {
                Error = fmt::format("Cannot write the image into the work folder: {}", std::strerror(errno));
                return {};
            }
            std::printf("%zu hot pixels removed before the star search\n", hot);
            return path;
        }
    }
    std::error_code ec;
    const std::string link = Work + "/image." + Kind;
    fs::create_symlink(fs::absolute(Source, ec), link, ec);
    if (ec) {
        Error = "Cannot link the image into the work folder: " + ec.message();
        return {};
    }
    return link;
}

int StartWorkFolderWatch();

class TRun {
public:
    explicit TRun(const TSuiteSolveArgs& A) : Args(A) {}

    // ASTAP's unsolved result; an empty error lets the caller say "No solution found".
    int Fail(std::string Error) {
        // The message may quote an argument: it stays on its one line of the result file.
        std::replace(Error.begin(), Error.end(), '\n', ' ');
        std::replace(Error.begin(), Error.end(), '\r', ' ');
        std::string ini = "PLTSOLVD=F\n";
        if (!Error.empty()) ini += "ERROR=" + Error + "\n";
        WriteWhole(Args.OutBase + ".ini", ini);
        if (!Error.empty()) std::fprintf(stderr, "ZorvSolve: %s\n", Error.c_str());
        return 1;
    }

    int Solve();

private:
    bool WriteSolution(const double Sol[8]);
    std::vector<std::string> SolveFieldArguments(const std::string& Work, const std::string& Image,
                                                 long Height) const;
    std::string WorkFolder();
    const TSuiteSolveArgs& Args;
};

std::vector<std::string> TRun::SolveFieldArguments(const std::string& Work, const std::string& Image,
                                                   long Height) const {
    // A linear tweak (order 1) refines the quad match and keeps the solution a pure TAN, which
    // is all ASTAP's result file can carry.
    std::vector<std::string> a = {
        "--no-plots",      "--new-fits", "none",        "--tweak-order",  "1",          "--temp-dir", Work,
        "--dir",           Work,         "--overwrite", "--crpix-center", "--cpulimit", "120",        "--wcs",
        Work + "/sol.wcs", "--corr",     "none",        "--rdls",         "none",       "--match",    "none",
        "--index-xyls",    "none"};
    if (Args.FovDeg > 0 && Height > 0) {
        const double scale = Args.FovDeg * 3600 / double(Height);
        a.insert(a.end(), {"--scale-units", "arcsecperpix", "--scale-low", fmt::format("{}", scale * 0.9),
                           "--scale-high", fmt::format("{}", scale * 1.1)});
    }
    if (Args.HasHint)
        a.insert(a.end(),
                 {"--ra", fmt::format("{}", Args.RaHours * 15), "--dec", fmt::format("{}", Args.SpdDeg - 90),
                  "--radius", fmt::format("{}", std::min(Args.RadiusDeg, kMaxRadiusDeg))});
    if (Args.Downsample > 0) a.insert(a.end(), {"--downsample", std::to_string(Args.Downsample)});
    a.push_back(Image);
    return a;
}

// A work folder of this run: beside the output when that folder's path is plain, else in the
// temporary folder; with the marker that lets a later run remove it. Empty when none can be made.
std::string TRun::WorkFolder() {
    std::error_code ec;
    std::string folder = fs::absolute(Args.OutBase, ec).parent_path().string();
    if (!IsPlainPath(folder)) {
        const char* tmp = std::getenv("TMPDIR");
        folder = (tmp && *tmp) ? tmp : "/tmp";
        if (!IsPlainPath(folder)) folder = "/tmp";
    }
    RemoveStaleSolveWorkFolders(folder);
    const int watch = StartWorkFolderWatch();
    std::string name = folder + fmt::format("/zorvsolve-{}-XXXXXX", getpid());
    if (!mkdtemp(name.data())) return {};
    if (watch >= 0 && write(watch, name.data(), name.size()) != ssize_t(name.size())) {
        // The helper took no name and removes nothing: no folder is left without one.
        fs::remove_all(name, ec);
        return {};
    }
    if (!WriteWhole(name + "/" + kSolveWorkMarker, fmt::format("{}\n", getpid()))) {
        fs::remove_all(name, ec);
        return {};
    }
    return name;
}

// A helper outside our process group that removes the work folder once this run and everything
// it started have ended, also when a caller's time-out or interruption kills the whole group.
// It is started before the folder exists and learns its name through the pipe whose end (this
// process gone) is its signal; the write end is returned (-1 without a helper).
int StartWorkFolderWatch() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t group = getpgrp();
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        dup2(fds[0], 3);
        close_range(4, ~0U, 0);
        std::string work;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(3, buf, sizeof buf);
            if (n > 0) {
                work.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        // The solver has ended; its helpers end with it (the same kill reaches the group).
        for (int i = 0; i < 1000 && kill(-group, 0) == 0; ++i)
            usleep(10000);
        std::error_code ec;
        if (fs::path(work).filename().string().compare(0, 10, "zorvsolve-") == 0) fs::remove_all(work, ec);
        _exit(0);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return -1;
    }
    // The write end stays open (and is closed on exec) until this process ends.
    return fds[1];
}

bool TRun::WriteSolution(const double Sol[8]) {
    std::string ini = "PLTSOLVD=T\n";
    std::vector<std::string> cards = {Card("CTYPE1", "'RA---TAN'"), Card("CTYPE2", "'DEC--TAN'")};
    for (int i = 0; i < 8; ++i) {
        ini += fmt::format("{}={}\n", kWcsKeys[i], Sol[i]);
        cards.push_back(Card(kWcsKeys[i], fmt::format("{}", Sol[i])));
    }
    std::string wcs;
    for (const std::string& c : cards)
        wcs += c;
    wcs += std::string("END").append(77, ' ');
    if (!WriteWhole(Args.OutBase + ".ini", ini) || !WriteWhole(Args.OutBase + ".wcs", wcs)) return false;
    if (!Args.Update) return true;
    // The solution into the image's own header: through a temporary file, so that a kill half-way
    // leaves the image as it was.
    bool ok = false;
    const std::string data = ReadWhole(Args.Image, size_t(-1), ok);
    TFitsHeader h;
    if (!ok || !ParseFitsHeader(data, h)) return true; // a picture has no header to update
    std::string text;
    for (const std::string& c : h.Cards) {
        const std::string key = TrimSky(c.substr(0, 8));
        bool drop = key == "CTYPE1" || key == "CTYPE2" || key == "PLTSOLVD";
        for (const char* k : kWcsKeys)
            drop = drop || key == k;
        if (!drop) text += c;
    }
    for (const std::string& c : cards)
        text += c;
    text += Card("PLTSOLVD", "T");
    text += std::string("END").append(77, ' ');
    text.append((2880 - text.size() % 2880) % 2880, ' ');
    const std::string tmp = Args.Image + ".zorvsolve-tmp";
    std::error_code ec;
    if (!WriteWhole(tmp, text + data.substr(std::min(h.DataStart, data.size())))) {
        fs::remove(tmp, ec);
        return false;
    }
    fs::rename(tmp, Args.Image, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}

int TRun::Solve() {
    std::string kind;
    long height = 0;
    if (const std::string error = CheckSolveImage(Args.Image, kind, height); !error.empty())
        return Fail(error);
    const std::string solveField = FindOnPath("solve-field");
    if (solveField.empty())
        return Fail("No star database found: neither an ASTAP star database nor astrometry.net (solve-field) "
                    "is installed.");
    if (AstrometryIndexFiles().empty())
        return Fail("No star database found: astrometry.net has no index files (astrometry-data-tycho2).");
    const std::string work = WorkFolder();
    if (work.empty()) return Fail(fmt::format("Cannot create a work folder: {}", std::strerror(errno)));
    struct TRemove {
        std::string Path;
        ~TRemove() {
            std::error_code ec;
            fs::remove_all(Path, ec);
        }
    } remove{work};
    std::string prepareError;
    const std::string image = PrepareSolveImage(Args.Image, work, kind, prepareError);
    if (image.empty()) return Fail(prepareError);

    TZorvPipedProcess proc;
    proc.SetOwnProcessGroup(false); // a caller's kill of our group ends solve-field too
    std::string err;
    if (!proc.Start(solveField, SolveFieldArguments(work, image, height), work, err))
        return Fail("Cannot start solve-field: " + err);
    gChild = proc.ProcessID();
    std::string out;
    for (;;) {
        out.clear();
        proc.ReadAvailable(out);
        if (!out.empty()) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        }
        if (!proc.IsRunning()) break;
        proc.WaitOutput(100);
    }
    out.clear();
    proc.ReadAvailable(out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    gChild = 0;

    bool ok = false;
    const std::string solution = ReadWhole(work + "/sol.wcs", kMaxHeaderBytes, ok);
    TFitsHeader h;
    if (!ok || solution.empty() || !ParseFitsHeader(solution, h)) {
        std::printf("No solution found by astrometry.net\n");
        return Fail("");
    }
    double sol[8];
    for (int i = 0; i < 8; ++i) {
        const std::optional<double> v = SkyFloat(CardValue(h.Cards, kWcsKeys[i]));
        if (!v) return Fail(fmt::format("astrometry.net's solution has no {}.", kWcsKeys[i]));
        sol[i] = *v;
    }
    if (!WriteSolution(sol)) return Fail("Cannot write the solution: " + std::string(std::strerror(errno)));
    std::printf("Solution found by astrometry.net\n");
    return 0;
}

} // namespace

std::string CheckSolveImage(const std::string& Path, std::string& Kind, long& Height) {
    Kind.clear();
    Height = 0;
    struct stat st {};
    if (stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "Error reading image file.";
    bool ok = false;
    const std::string head = ReadWhole(Path, 1 << 16, ok);
    if (!ok) return "Error reading image file.";
    Kind = PictureKind(head);
    if (Kind.empty())
        return "Error reading image file: it is neither FITS nor a PNG, JPEG, TIFF, GIF or PNM picture.";
    if (Kind != "fits") return {};
    const std::string data = ReadWhole(Path, kMaxHeaderBytes, ok);
    TFitsHeader h;
    if (!ok || !ParseFitsHeader(data, h)) return "Error reading image file: the FITS header has no END.";
    const std::optional<int64_t> n = SkyInt(CardValue(h.Cards, "NAXIS")),
                                 w = SkyInt(CardValue(h.Cards, "NAXIS1")),
                                 hh = SkyInt(CardValue(h.Cards, "NAXIS2"));
    if (!n || *n < 2 || !w || *w < 1 || !hh || *hh < 1)
        return "Error reading image file: the FITS file holds no image (NAXIS, NAXIS1, NAXIS2).";
    Height = long(*hh);
    return {};
}

std::string SuiteSolveUsage() {
    return "Usage: ZorvSolve -f <image> [-fov <deg>] [-ra <hours> -spd <deg>] [-r <deg>] [-z <n>] [-update]\n"
           "                 [-o <base>]\n"
           "The suite's plate solver behind ASTAP's command line.\n"
           "  -f <image>   the image: FITS, or a PNG, JPEG, TIFF, GIF or PNM picture\n"
           "  -fov <deg>   height of the field in degrees (0: search the scale)\n"
           "  -ra <hours>  right ascension of the hint, 0 to 24\n"
           "  -spd <deg>   south pole distance of the hint (declination + 90), 0 to 180\n"
           "  -r <deg>     search radius around the hint (at most 60 are searched)\n"
           "  -z <n>       downsample the image by n before the star search\n"
           "  -update      write the solution into the FITS header of the image\n"
           "  -o <base>    write <base>.ini and <base>.wcs (default: the image without extension)\n"
           "With an ASTAP star database installed, the same arguments go to ASTAP. Otherwise the image\n"
           "is solved with astrometry.net's solve-field and the index files of its configuration.\n"
           "Exit code: 0 solved, 1 not solved, 2 a command line that cannot be used.\n";
}

bool WantsSuiteSolveHelp(const std::vector<std::string>& Args) {
    for (const std::string& a : Args)
        if (a == "-h" || a == "--help" || a == "-help" || a == "-?") return true;
    return false;
}

bool ParseSuiteSolveArgs(const std::vector<std::string>& Args, TSuiteSolveArgs& Out, std::string& Error) {
    Out = {};
    Error.clear();
    bool hasRa = false, hasSpd = false;
    // -f and -o first, so that an error about another argument still lands in the result file.
    for (size_t i = 0; i + 1 < Args.size(); ++i) {
        if (Args[i] == "-f") Out.Image = Args[i + 1];
        if (Args[i] == "-o") Out.OutBase = Args[i + 1];
    }
    auto number = [&](const std::string& Opt, const std::string& Text, double Low, double High,
                      double& Value) {
        const std::optional<double> v = Number(Text);
        if (!v) {
            Error = fmt::format("{} needs a number, not \"{}\".", Opt, Text);
            return false;
        }
        if (!(*v >= Low && *v <= High)) {
            Error = fmt::format("{} {} is out of range ({} to {}).", Opt, Text, Low, High);
            return false;
        }
        Value = *v;
        return true;
    };
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string& a = Args[i];
        if (a == "-update") {
            Out.Update = true;
            continue;
        }
        if (a == "-wcs" || a == "-progress") continue;
        if (a.size() < 2 || a[0] != '-') {
            Error = fmt::format("unexpected argument \"{}\".", a);
            return false;
        }
        if (i + 1 >= Args.size()) {
            Error = fmt::format("{} needs a value.", a);
            return false;
        }
        const std::string& v = Args[++i];
        const std::string opt = Lower(a);
        double d = 0;
        if (opt == "-f") {
            Out.Image = v;
        } else if (opt == "-o") {
            Out.OutBase = v;
        } else if (opt == "-fov") {
            if (!number(a, v, 0, 180, Out.FovDeg)) return false;
        } else if (opt == "-ra") {
            if (!number(a, v, 0, 24, Out.RaHours)) return false;
            hasRa = true;
        } else if (opt == "-spd") {
            if (!number(a, v, 0, 180, Out.SpdDeg)) return false;
            hasSpd = true;
        } else if (opt == "-r") {
            if (!number(a, v, 0, 180, Out.RadiusDeg)) return false;
            if (!(Out.RadiusDeg > 0)) Out.RadiusDeg = 30;
        } else if (opt == "-z") {
            if (!number(a, v, 0, 64, d)) return false;
            if (d != std::floor(d)) {
                Error = fmt::format("{} needs a whole number, not \"{}\".", a, v);
                return false;
            }
            Out.Downsample = int(d);
        }
        // Other options of ASTAP's command line (-s, -t, -m, -speed, ...) mean nothing here.
    }
    if (Out.Image.empty()) {
        Error = "-f <image> is missing.";
        return false;
    }
    Out.HasHint = hasRa && hasSpd;
    if (Out.OutBase.empty()) {
        const fs::path p(Out.Image);
        Out.OutBase = p.has_extension() ? (p.parent_path() / p.stem()).string() : Out.Image;
    }
    return true;
}

bool IsPlainPath(const std::string& Path) {
    if (Path.empty()) return false;
    for (const char c : Path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '.' || c == '_' || c == '+' || c == ',' || c == '@' || c == '-';
        if (!plain) return false;
    }
    return true;
}

std::vector<std::string> AstrometryIndexFolders(const std::string& ConfigFile) {
    std::vector<std::string> folders;
    const std::optional<std::vector<std::string>> lines = ReadSkyTextLines(ConfigFile);
    if (!lines) return folders;
    for (const std::string& raw : *lines) {
        const std::string line = TrimSky(raw);
        if (line.compare(0, 8, "add_path") != 0 || line.size() < 9 || (line[8] != ' ' && line[8] != '\t'))
            continue;
        const std::string folder = TrimSky(line.substr(9));
        if (!folder.empty()) folders.push_back(folder);
    }
    return folders;
}

std::vector<std::string> AstrometryIndexFiles(const std::string& ConfigFile) {
    std::vector<std::string> files;
    for (const std::string& folder : AstrometryIndexFolders(ConfigFile)) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->path().filename().string().compare(0, 6, "index-") == 0)
                files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void RemoveStaleSolveWorkFolders(const std::string& Folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(Folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        if (it->path().filename().string().compare(0, 10, "zorvsolve-") != 0) continue;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        const std::string marker = path + "/" + kSolveWorkMarker;
        if (lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 32) continue;
        bool ok = false;
        const std::optional<int64_t> pid = SkyInt(ReadWhole(marker, 32, ok));
        if (!ok || !pid || *pid <= 0 || *pid > INT32_MAX) continue;
        if (kill(pid_t(*pid), 0) == 0 || errno != ESRCH) continue; // still running, or not ours to tell
        std::error_code rm;
        fs::remove_all(path, rm);
    }
}

int RunSuiteSolver(const std::vector<std::string>& Argv) {
    const std::vector<std::string> args(Argv.begin() + (Argv.empty() ? 0 : 1), Argv.end());
    if (WantsSuiteSolveHelp(args)) {
        std::fputs(SuiteSolveUsage().c_str(), stdout);
        return 0;
    }
    const std::string astap = AstapWithDatabase(ExeFileName());
    if (!astap.empty()) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(astap.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::fflush(stdout);
        execv(astap.c_str(), argv.data());
        std::fprintf(stderr, "ZorvSolve: cannot run %s: %s\n", astap.c_str(), std::strerror(errno));
        return 1;
    }
    TSuiteSolveArgs a;
    std::string error;
    if (!ParseSuiteSolveArgs(args, a, error)) {
        if (!a.Image.empty() || !a.OutBase.empty()) {
            if (a.OutBase.empty()) a.OutBase = fs::path(a.Image).replace_extension().string();
            TRun(a).Fail(error);
        } else {
            std::fprintf(stderr, "ZorvSolve: %s\n", error.c_str());
        }
        std::fprintf(stderr, "Try ZorvSolve --help.\n");
        return 2;
    }
    signal(SIGTERM, EndWithChild);
    signal(SIGINT, EndWithChild);
    signal(SIGHUP, EndWithChild);
    return TRun(a).Solve();
}
