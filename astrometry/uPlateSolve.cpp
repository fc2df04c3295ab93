/*
 * Finds where on the sky a frame points by running the external ASTAP program and turning its
 * result file into coordinates, scale and rotation. A TSolveJob does one run on its own thread: it
 * builds the arguments, starts the process, drains its console output and has ReadAstapResult
 * parse the .ini file. TWcsQueue works through saved files on a thread of its own, giving a copy
 * of each to a TSolveJob. The queue's lists, busy flag and log are shared under FLock; a job has
 * no lock, so its Result is to be read after it has finished.
 */
#include "uPlateSolve.h"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ZorvPipedProcess.h"
#include "ZorvSkyText.h"
#include "ZorvStarDb.h"
#include "uCommon.h"
#include "uFitsWriter.h"
#include "uAppPaths.h"
#include "uTranslate.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Degrees times kDeg give radians; radians divided by kDeg give degrees.
constexpr double kDeg = kPi / 180.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// ASTAP's result file is a few hundred bytes; anything beyond this is not one.
constexpr std::streamsize kMaxResultBytes = 1 << 20;

// Directories can pass the X_OK test too, hence the check for a regular file. stat follows
// symbolic links, so a link to a program counts.
bool IsExecutableRegular(const std::string& Path) {
    struct stat st {};
    return !Path.empty() && stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(Path.c_str(), X_OK) == 0;
}

bool FileExists(const std::string& Path) {
    std::error_code ec;
    return !Path.empty() && fs::exists(Path, ec);
}

// The error code keeps remove from throwing: a file that is missing or cannot be deleted is passed
// over silently, which lets the cleanup paths call this unconditionally.
void DeleteIfExists(const std::string& Path) {
    std::error_code ec;
    fs::remove(Path, ec);
}

std::string FileNameOnly(const std::string& Path) {
    const size_t p = Path.find_last_of('/');
    return p == std::string::npos ? Path : Path.substr(p + 1);
}

// Keeps the trailing slash, so a file name can be appended directly; a bare name without a slash
// gives an empty string.
std::string FolderOf(const std::string& Path) {
    const size_t p = Path.find_last_of('/');
    return p == std::string::npos ? std::string() : Path.substr(0, p + 1);
}

std::string WithoutExtension(const std::string& Path) {
    const size_t slash = Path.find_last_of('/');
    const size_t dot = Path.find_last_of('.');
    // A dot before the last slash belongs to a folder name: "/data.d/frame" has no extension and
    // comes back whole.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Path;
    return Path.substr(0, dot);
}

struct TIniValues {
    std::vector<std::pair<std::string, std::string>> Lines;
    // The first matching line wins. A missing key gives the same empty string as a key without a
    // value, so callers cannot tell the two apart.
    std::string Get(const std::string& Key) const {
        for (const auto& [name, value] : Lines)
            if (AsciiSameText(TrimSky(name), Key)) return TrimSky(value);
        return {};
    }
};

TIniValues ReadIni(const std::string& FileName) {
    TIniValues ini;
    std::ifstream in(FileName, std::ios::binary);
    std::string data(size_t(kMaxResultBytes), '\0');
    in.read(data.data(), kMaxResultBytes);
    // A file shorter than the buffer ends the read early, and gcount tells how much really
    // arrived. A file that cannot be opened gives 0 bytes and therefore no values.
    data.resize(size_t(in.gcount()));
    for (const std::string& line : SplitOutputLines(data)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The split is at the first '=', so further ones stay part of the value.
        ini.Lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return ini;
}

// The caller shows the last lines of the console output; a solver that writes without pause
// must not fill the memory, so beyond 8 MiB only the last 4 MiB (from a line start) are kept.
void TrimOutput(std::string& Output) {
    constexpr size_t kMax = size_t(8) << 20, kKeep = size_t(4) << 20;
    if (Output.size() <= kMax) return;
    // With 9 MiB collected, the cut starts at 5 MiB and moves on to just after the next line
    // break, leaving at most 4 MiB. Without a break in that tail the cut stays where it is, inside
    // a line.
    size_t from = Output.size() - kKeep;
    const size_t nl = Output.find_first_of("\r\n", from);
    if (nl != std::string::npos) from = nl + 1;
    Output.erase(0, from);
}

} // namespace

// Hands out the list itself, not a copy: a change made by a caller affects later searches. The
// order is the order of preference.
std::vector<std::string>& AstapCandidates() {
    static std::vector<std::string> list = {"/usr/bin/astap_cli", "/opt/astap/astap_cli", "/opt/astap/astap"};
    return list;
}

std::string& SuiteSolverFile() {
    static std::string file = ExeDir() + "ZorvSolve";
    return file;
}

bool AstapHasDatabase(const std::string& Program) {
    // The first test looks in the program's own folder; the second does not depend on Program, so
    // when it succeeds it holds for every installation.
    return !DetectAstapDbPrefix(FolderOf(Program)).empty() || !FindAstapDbFolder("").empty();
}

// The order matters because callers take the first fit: the fixed candidates, then astap_cli in
// all PATH folders, then astap in all of them. A program that is both a candidate and on PATH
// appears twice, which does not change the first match.
std::vector<std::string> InstalledAstaps() {
    std::vector<std::string> found;
    for (const std::string& c : AstapCandidates())
        if (IsExecutableRegular(c)) found.push_back(c);
    const char* path = std::getenv("PATH");
    const std::string p = path ? path : "";
    for (const char* name : {"astap_cli", "astap"}) {
        size_t start = 0;
        // The last entry has no colon after it, so its end is set to the string's size and start
        // then moves past it. For "/a:/b" start goes 0, 3, 6 and the loop ends. Empty entries are
        // skipped.
        while (!p.empty() && start <= p.size()) {
            size_t end = p.find(':', start);
            if (end == std::string::npos) end = p.size();
            std::string dir = p.substr(start, end - start);
            if (!dir.empty()) {
                if (dir.back() != '/') dir += '/';
                if (IsExecutableRegular(dir + name)) found.push_back(dir + name);
            }
            start = end + 1;
        }
    }
    return found;
}

std::string AstapWithDatabase(const std::string& Except) {
    std::error_code ec;
    // Canonical paths are compared so that a symbolic link to the excluded program is recognised
    // as the same one. If Except is empty or cannot be resolved, nothing is excluded.
    const fs::path except = Except.empty() ? fs::path() : fs::weakly_canonical(Except, ec);
    for (const std::string& f : InstalledAstaps()) {
        if (!except.empty() && fs::weakly_canonical(f, ec) == except) continue;
        if (AstapHasDatabase(f)) return f;
    }
    return {};
}

std::string LocateAstap() {
    // An ASTAP without a star database solves nothing (Debian's astap-cli ships none), while
    // the suite's solver works with what the machine has and hands over to ASTAP once a
    // database is installed; a bare ASTAP is the last resort, so that its error is shown.
    const std::vector<std::string> found = InstalledAstaps();
    for (const std::string& f : found)
        if (AstapHasDatabase(f)) return f;
    if (IsExecutableRegular(SuiteSolverFile())) return SuiteSolverFile();
    return found.empty() ? std::string() : found.front();
}

std::string SolveTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    if (base.back() != '/') base += '/';
    // One folder per user and settings folder: two instances of one user with different settings
    // run at once, and each writes its own solve.fits and reads its own result.
    uint64_t hash = 14695981039346656037ull;
    // The unsigned type matters: a signed char above 127 would be sign-extended and disturb the
    // upper bits of the hash. The two halves are then folded into 32 bits for the name, so the
    // same settings folder gives the same name in each run and the folder is reused.
    for (const unsigned char c : ConfigDir())
        hash = (hash ^ c) * 1099511628211ull;
    const std::string folder =
        base + fmt::format("ZorvCapture-{}-{:08x}", geteuid(), uint32_t(hash ^ (hash >> 32)));
    std::error_code ec;
    fs::create_directories(base, ec);
    // An existing folder is accepted here because the checks below decide whether it may be used.
    // A failure of create_directories above is not reported there; it shows up as the error of
    // this mkdir.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw Exception(fmt::sprintf(Translate("Cannot create the temporary folder %s: %s"), folder,
                                     std::strerror(errno)));
    // A fixed name in a shared folder: another user could have planted it to read our frames or
    // to hand us result files, so it must be a real folder of ours that nobody else may enter.
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the folder test even if its target is
    // a folder of ours. The mask 077 covers every permission of group and others.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        throw Exception(
            fmt::sprintf(Translate("The temporary folder %s is not safe (not a private folder)"), folder));
    return folder + "/";
}

void WriteSolveFits(const std::string& FileName, const TQXFrame& Frame, double PixelSizeUm,
                    double FocalLengthMm, bool HasCoords, double RA, double Dec) {
    TFitsMeta meta;
    meta.PixelSizeX = PixelSizeUm;
    meta.PixelSizeY = PixelSizeUm;
    meta.FocalLength = FocalLengthMm;
    meta.HasCoords = HasCoords;
    meta.RA = RA;
    meta.Dec = Dec;
    // NaN rather than 0, which would pass for a real temperature.
    meta.FocuserTemp = kNaN;
    WriteFitsFrame(FileName, Frame, meta);
}

double ImageScale(double PixelSizeUm, double FocalLengthMm) {
    // Written as !(x > 0) so that NaN is rejected together with zero and negative values. The
    // result 0 means unknown.
    if (!(PixelSizeUm > 0) || !(FocalLengthMm > 0)) return 0;
    // Arc-seconds per radian, divided by 1000 because the pixel is in micrometres and the focal
    // length in millimetres. 3.76 µm at 530 mm give about 1.463 arc-seconds per pixel; 4000 such
    // pixels span about 1.63 degrees.
    return 206.264806 * PixelSizeUm / FocalLengthMm;
}

double FieldOfViewDeg(double Pixels, double PixelSizeUm, double FocalLengthMm) {
    if (!(Pixels >= 1) || !(PixelSizeUm > 0) || !(FocalLengthMm > 0)) return 0;
    return ImageScale(PixelSizeUm, FocalLengthMm) * Pixels / 3600.0;
}

// Accepts LF, CR LF and a lone CR as line ends, so a progress line rewritten with CR becomes
// several lines. Empty lines are kept, but a final line break adds no empty line after it.
std::vector<std::string> SplitOutputLines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    while (i < Text.size()) {
        const char c = Text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(Text.substr(start, i - start));
            if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < Text.size()) lines.push_back(Text.substr(start));
    return lines;
}

// False means that there is no result file, and the caller supplies the message. True means that
// the file was read, solved or not: Solved tells which, and Message gives the reason for a
// failure. Result is overwritten completely in either case.
bool ReadAstapResult(const std::string& IniName, int32_t Width, int32_t Height, TSolveResult& Result) {
    Result = TSolveResult{};
    Result.Width = Width;
    Result.Height = Height;
    std::error_code ec;
    if (!fs::is_regular_file(IniName, ec)) return false;
    const TIniValues ini = ReadIni(IniName);
    Result.Solved = AsciiSameText(ini.Get("PLTSOLVD"), "T");
    Result.Message = ini.Get("ERROR");
    if (Result.Message.empty()) Result.Message = ini.Get("WARNING");
    if (!Result.Solved) {
        if (Result.Message.empty()) Result.Message = Translate("No solution found");
        return true;
    }
    double* fields[8] = {&Result.CrPix1, &Result.CrPix2, &Result.CrVal1, &Result.CrVal2,
                         &Result.Cd11,   &Result.Cd12,   &Result.Cd21,   &Result.Cd22};
    const char* keys[8] = {"CRPIX1", "CRPIX2", "CRVAL1", "CRVAL2", "CD1_1", "CD1_2", "CD2_1", "CD2_2"};
    bool complete = true;
    for (int i = 0; i < 8; ++i) {
        // '.' whatever the locale; empty or malformed values read as NaN.
        *fields[i] = SkyFloat(ini.Get(keys[i])).value_or(kNaN);
        if (!std::isfinite(*fields[i])) complete = false;
    }
    const double D = Result.Cd11 * Result.Cd22 - Result.Cd12 * Result.Cd21;
    // A zero determinant means that the matrix cannot be inverted, so sky positions could not be
    // turned back into pixels. Such a result is reported as not solved although the file says
    // otherwise.
    if (!complete || D == 0) {
        Result.Solved = false;
        Result.Message = Translate("Incomplete ASTAP result (CD matrix missing)");
        return true;
    }
    // The determinant is the area of a pixel in square degrees, so its root is the mean pixel
    // side. With Cd11 = -0.0005, Cd22 = 0.0005 and the others 0, D is -2.5e-7: 1.8 arc-seconds per
    // pixel, and Mirrored is set.
    Result.ArcsecPerPixel = std::sqrt(std::fabs(D)) * 3600.0;
    Result.Mirrored = D < 0;
    double rot = std::atan2(-Result.Cd12, -Result.Cd22) / kDeg;
    // Brings the angle into 0 to below 360: -30 has a floor of -1 and becomes 330.
    rot -= 360.0 * std::floor(rot / 360.0);
    if (rot >= 360.0) rot = 0; // a tiny negative angle rounds up to 360
    Result.Rotation = rot;
    // Without the image size the centre is unknown, so the reference point stands in for it.
    // CrVal1 is in degrees and RA in hours, hence the 15.
    if (Width < 1 || Height < 1) {
        Result.RA = Result.CrVal1 / 15.0;
        Result.Dec = Result.CrVal2;
    } else {
        // Pixels count from 0 here, so the centre of 4 columns is 1.5. The outputs are fields of
        // the same Result that is passed in; this works because the function reads just the CR and
        // CD fields.
        SolutionPixelToSky(Result, (Width - 1) / 2.0, (Height - 1) / 2.0, Result.RA, Result.Dec);
    }
    return true;
}

void SolutionPixelToSky(const TSolveResult& Result, double X, double Y, double& RA, double& Dec) {
    // CRPIX counts pixels from 1, X and Y from 0. The CD matrix turns the offset into
    // tangent-plane coordinates, which the lines below project back onto the sphere around the
    // reference point.
    const double dx = X + 1 - Result.CrPix1;
    const double dy = Y + 1 - Result.CrPix2;
    const double xi = (Result.Cd11 * dx + Result.Cd12 * dy) * kDeg;
    const double eta = (Result.Cd21 * dx + Result.Cd22 * dy) * kDeg;
    const double a0 = Result.CrVal1 * kDeg;
    const double d0 = Result.CrVal2 * kDeg;
    const double d = std::cos(d0) - eta * std::sin(d0);
    // atan2 keeps the sign of d, which turns negative when the pixel lies beyond the pole. With
    // the reference at Dec 89 and an offset of 2 degrees north, the RA moves by 12 hours and Dec
    // comes out near 89 again.
    RA = (std::atan2(xi, d) + a0) / kDeg / 15.0;
    RA -= 24.0 * std::floor(RA / 24.0);
    Dec = std::atan2(std::sin(d0) + eta * std::cos(d0), std::sqrt(d * d + xi * xi)) / kDeg;
}

// The inverse of SolutionPixelToSky, with RA in hours and Dec in degrees. X and Y stay NaN when it
// returns false; a position outside the image still returns true, so callers check the bounds
// themselves.
bool SolutionSkyToPixel(const TSolveResult& Result, double RA, double Dec, double& X, double& Y) {
    X = kNaN;
    Y = kNaN;
    const double da = RA * 15.0 * kDeg - Result.CrVal1 * kDeg;
    const double d0 = Result.CrVal2 * kDeg;
    const double d = Dec * kDeg;
    const double H = std::cos(da) * std::cos(d0) * std::cos(d) + std::sin(d0) * std::sin(d);
    // H is the cosine of the distance from the reference point. Beyond about 89.4 degrees the
    // tangent plane has no usable image of the point, and dividing by H would blow up or mirror
    // it. NaN input ends here too.
    if (!(H > 0.01)) return false;
    const double xi = std::sin(da) * std::cos(d) / H / kDeg;
    const double eta = (std::cos(d0) * std::sin(d) - std::cos(da) * std::sin(d0) * std::cos(d)) / H / kDeg;
    const double D = Result.Cd11 * Result.Cd22 - Result.Cd12 * Result.Cd21;
    if (D == 0) return false;
    // Multiplies by the inverse of the CD matrix, then goes back from pixels counted from 1 to
    // pixels counted from 0.
    X = (Result.Cd22 * xi - Result.Cd12 * eta) / D + Result.CrPix1 - 1;
    Y = (Result.Cd11 * eta - Result.Cd21 * xi) / D + Result.CrPix2 - 1;
    return true;
}

std::vector<std::string> AstapArguments(const TSolveParams& Params, const std::string& FileName,
                                        const std::string& OutBase) {
    // fmt formats numbers with '.' and no grouping whatever the user's locale.
    std::vector<std::string> a = {"-f", FileName, "-fov"};
    a.push_back(Params.FovDeg > 0 ? fmt::format("{:.4f}", Params.FovDeg) : "0");
    double radius = 180;
    if (Params.HasHint) {
        // The declination goes out as the distance from the south pole: -30 becomes 60.000000,
        // which also avoids an argument value starting with a minus sign.
        a.insert(a.end(), {"-ra", fmt::format("{:.6f}", Params.HintRA), "-spd",
                           fmt::format("{:.6f}", Params.HintDec + 90)});
        // A hint without a radius searches 30 degrees around it; without a hint the radius stays
        // at 180, the whole sky.
        radius = Params.RadiusDeg > 0 ? Params.RadiusDeg : 30;
    }
    a.insert(a.end(), {"-r", fmt::format("{:.1f}", radius)});
    if (Params.Downsample > 0) a.insert(a.end(), {"-z", fmt::format("{}", Params.Downsample)});
    if (Params.Update) a.push_back("-update");
    if (!OutBase.empty()) a.insert(a.end(), {"-o", OutBase});
    return a;
}

// ---- TSolveJob ---------------------------------------------------------------------------------

TSolveJob::TSolveJob(const TSolveParams& AParams, const std::string& AFileName, const std::string& AOutBase,
                     int32_t AWidth, int32_t AHeight, bool ADeleteFiles)
    : TWorkerThread(4194304), Params(AParams), FileName(AFileName), OutBase(AOutBase), Width(AWidth),
      Height(AHeight), DeleteFiles(ADeleteFiles) {
    Result.RA = kNaN;
    Result.Dec = kNaN;
    // Must come last: Execute may run at once and reads the members set above.
    Start();
}

TSolveJob::~TSolveJob() {
    // The thread has to end here and not in the base destructor, since Execute uses members of
    // this class that are gone by then.
    Terminate();
    WaitFor();
}

void TSolveJob::Execute() {
    const int64_t start = TickCount64();
    if (OutBase.empty()) OutBase = WithoutExtension(FileName);
    const std::string ini = OutBase + ".ini";
    const std::string wcs = OutBase + ".wcs";
    // Results of an earlier run must go first, or ReadAstapResult could take an old solution for
    // the outcome of this one.
    DeleteIfExists(ini);
    DeleteIfExists(wcs);
    try {
        if (Params.AstapPath.empty() || !FileExists(Params.AstapPath)) {
            Result.Message = Translate("ASTAP not found: ") + Params.AstapPath;
            return;
        }
        TZorvPipedProcess proc;
        std::string err;
        if (!proc.Start(Params.AstapPath, AstapArguments(Params, FileName, OutBase),
                        FolderOf(Params.AstapPath), err)) {
            Result.Message = Translate("Cannot start ASTAP: ") + err;
            return;
        }
        std::string output;
        bool interrupted = false, timedOut = false;
        for (;;) {
            // The output is drained in each round because a solver facing a full pipe would block
            // and never finish.
            proc.ReadAvailable(output, 4096);
            TrimOutput(output);
            if (!proc.IsRunning()) break;
            if (Terminated()) {
                proc.Kill();
                interrupted = true;
                Result.Message = Translate("Interrupted");
                break;
            }
            // The time counts from the start of Execute, and a TimeoutSec below 1 means no limit.
            // The 64-bit product keeps large limits from overflowing.
            if (Params.TimeoutSec >= 1 && TickCount64() - start > int64_t(Params.TimeoutSec) * 1000) {
                proc.Kill();
                timedOut = true;
                break;
            }
            proc.WaitOutput(40);
        }
        // Picks up what the solver wrote between the last read in the loop and its end, often the
        // lines that explain a failure.
        proc.ReadAvailable(output, 4096);
        TrimOutput(output);
        AstapOutput = SplitOutputLines(output);
        if (!interrupted) {
            if (timedOut) {
                Result.Message = fmt::sprintf(Translate("Timeout of %d s exceeded"), Params.TimeoutSec);
            } else if (!ReadAstapResult(ini, Width, Height, Result)) {
                Result.Message =
                    fmt::sprintf(Translate("ASTAP did not create a result (%s)"), FileNameOnly(ini));
            }
        }
        // Set after ReadAstapResult, which resets the whole Result and would wipe it.
        Result.Elapsed = double(TickCount64() - start) / 1000.0;
    } catch (const std::exception& e) {
        Result.Solved = false;
        Result.Message = e.what();
    }
    if (DeleteFiles) {
        DeleteIfExists(ini);
        DeleteIfExists(wcs);
        DeleteIfExists(FileName);
    }
}

// ---- TWcsQueue ---------------------------------------------------------------------------------

TWcsQueue::TWcsQueue(const TSolveParams& AParams) : TWorkerThread(4194304), FParams(AParams) {
    // The solution has to end up in the file itself, so Update is forced on. A hint belongs to a
    // single file and comes with Enqueue, so a general one is switched off.
    FParams.Update = true;
    FParams.HasHint = false;
    Start();
}

TWcsQueue::~TWcsQueue() {
    // The flag is set before the wake-up so that the woken thread sees it at once and does not
    // wait again. A running solve is interrupted and files still queued are dropped.
    Terminate();
    FWake.Set();
    WaitFor();
}

void TWcsQueue::Enqueue(const std::string& FileName, double FovDeg, double RA, double Dec) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FFiles.push_back(FileName);
        // FFiles and FHints run in parallel, the same index meaning the same file, so both change
        // under one lock. NaN for RA or Dec means no hint, and a FovDeg of 0 or less keeps the
        // queue's own value.
        FHints.resize(FFiles.size());
        FHints.back() = THint{FovDeg, RA, Dec};
    }
    FWake.Set();
}

void TWcsQueue::TakeLog(std::vector<std::string>& Dest) {
    std::lock_guard<std::mutex> lock(FLock);
    Dest.insert(Dest.end(), FLogLines.begin(), FLogLines.end());
    FLogLines.clear();
}

bool TWcsQueue::Busy() {
    std::lock_guard<std::mutex> lock(FLock);
    return FBusy;
}

// Does not count the file being solved. To find out whether all work is done, ask Pending first
// and Busy second: in the other order a file taken between the two calls would be missed.
size_t TWcsQueue::Pending() {
    std::lock_guard<std::mutex> lock(FLock);
    return FFiles.size();
}

void TWcsQueue::Execute() {
    while (!Terminated()) {
        std::string file;
        THint hint;
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (!FFiles.empty()) {
                file = FFiles.front();
                hint = FHints.front();
                FFiles.erase(FFiles.begin());
                FHints.erase(FHints.begin());
                // Set under the same lock that removes the file, so there is no moment at which
                // the file is neither pending nor busy.
                FBusy = true;
                taken = true;
            }
        }
        if (!taken) {
            FWake.WaitFor(1000);
            continue;
        }
        // Called without FLock, so Enqueue and the getters do not wait for a solve, and SolveOne
        // can take the lock for its log line. That line is added before FBusy is cleared, so it is
        // there once Busy returns false.
        SolveOne(file, hint);
        std::lock_guard<std::mutex> lock(FLock);
        FBusy = false;
    }
}

void TWcsQueue::SolveOne(const std::string& File, const THint& Hint) {
    TSolveParams params = FParams;
    if (Hint.FovDeg > 0) params.FovDeg = Hint.FovDeg;
    if (!std::isnan(Hint.RA) && !std::isnan(Hint.Dec)) {
        params.HasHint = true;
        params.HintRA = Hint.RA;
        params.HintDec = Hint.Dec;
    }
    ++FRunCounter;
    TSolveResult result;
    // Declared outside the try block so that the cleanup below also runs after an exception; an
    // empty string means that this step was not reached.
    std::string base, copy;
    try {
        base = SolveTempFolder() + fmt::format("wcs{}", FRunCounter);
        // ASTAP rewrites the file it solves; killing it half-way must not destroy the frame, so
        // it works on a copy that replaces the frame only after a solved run.
        const std::string name = FileNameOnly(File);
        const size_t dot = name.find_last_of('.');
        // The copy keeps the frame's extension: "m31.fit" becomes "wcs1.fit" in the first run, and
        // a name without one gets ".fits".
        copy = base + (dot == std::string::npos ? std::string(".fits") : name.substr(dot));
        fs::copy_file(File, copy, fs::copy_options::overwrite_existing);
        {
            // Size 0 by 0 makes the job report the reference point instead of the image centre.
            // DeleteFiles is false because the solved copy is still needed after the job.
            TSolveJob job(params, copy, base, 0, 0, false);
            while (!job.Finished()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // The job has its own stop flag, so a stop of the queue is passed on, and the loop
                // then waits for the job to end.
                if (Terminated()) job.Terminate();
            }
            job.WaitFor();
            result = job.Result;
        }
        if (result.Solved) {
            // The temporary folder may be on another file system, where a rename fails. The copy
            // is therefore first brought next to the frame, and the rename then replaces the frame
            // in one step, so readers find either the old file or the complete new one.
            const std::string temp = File + ".wcs-tmp";
            fs::copy_file(copy, temp, fs::copy_options::overwrite_existing);
            std::error_code ec;
            fs::rename(temp, File, ec);
            if (ec) {
                DeleteIfExists(temp);
                throw Exception(ec.message());
            }
        }
    } catch (const std::exception& e) {
        result.Solved = false;
        result.Message = e.what();
    }
    if (!copy.empty()) DeleteIfExists(copy);
    if (!base.empty()) {
        DeleteIfExists(base + ".ini");
        DeleteIfExists(base + ".wcs");
    }
    const std::string name = FileNameOnly(File);
    const std::string line = result.Solved
                                 ? fmt::sprintf(Translate("WCS: %s – solved in %.1f s"), name, result.Elapsed)
                                 : fmt::sprintf(Translate("WCS: %s – not solved (%s)"), name, result.Message);
    std::lock_guard<std::mutex> lock(FLock);
    FLogLines.push_back(line);
}
