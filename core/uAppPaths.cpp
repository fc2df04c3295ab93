#include "uAppPaths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/printf.h>

#include "uTranslate.h"

namespace fs = std::filesystem;

namespace {

// Marks every program linked with this unit as one of the suite's own, with the build's version:
// the stand-in for a version resource. FileVersionOf looks for it in a file's bytes.
#define ZORV_VERSION_TAG "\x01ZorvFileVersion="
[[gnu::used]] const char kVersionMarker[] = ZORV_VERSION_TAG ZORV_VERSION;

// Letter case of the suite's program names (matching ignores ASCII case).
const char* const kProgramNames[] = {"ZorvAnalyser", "ZorvCapture", "ZorvStack", "ZorvGuide",
                                     "ZorvPlanner",  "ZorvSolver",  "ZorvViewer"};

std::string WithDelimiter(std::string dir) {
    if (dir.empty() || dir.back() != PathDelim) dir += PathDelim;
    return dir;
}

std::string HomeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return {};
}

std::string ForceDirectories(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir))
        throw EInOutError(fmt::sprintf(Translate("cannot create folder %s: %s"), dir, ec ? ec.message() : ""));
    return dir;
}

// fsync of an open path; folders are opened read-only, which is what Linux allows for them.
// 0, or the errno of the open or the fsync that failed.
int SyncPath(const std::string& path, bool directory) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

std::string ParentDir(const std::string& path) {
    const fs::path parent = fs::absolute(fs::path(path)).parent_path();
    return parent.empty() ? std::string("/") : parent.string();
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

std::string ExeFileName() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string ExeDir() {
    const std::string exe = ExeFileName();
    if (exe.empty()) return WithDelimiter(fs::current_path().string());
    return WithDelimiter(fs::path(exe).parent_path().string());
}

std::string ConfigDir() {
    if (const char* env = std::getenv("ZORV_CONFIG_DIR"); env && *env)
        return WithDelimiter(fs::absolute(fs::path(env)).lexically_normal().string());
    // XDG asks to ignore a relative XDG_CONFIG_HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return WithDelimiter(xdg) + "ZorvAnalyser/";
    const std::string home = HomeDir();
    if (!home.empty()) return WithDelimiter(home) + ".config/ZorvAnalyser/";
    // No home folder at all (a stripped-down service account): keep the files beside the
    // current folder rather than failing every settings access.
    return WithDelimiter(fs::current_path().string()) + "ZorvAnalyser/";
}

std::string ConfigFileName(const std::string& Name) {
    const std::string dir = ForceDirectories(ConfigDir());
    return dir + (Name.empty() ? ProgramName() : Name) + ".cfg";
}

std::string ConfigFile() { return ConfigFileName(""); }

std::string ProgramDataDir(const std::string& Name) {
    return ForceDirectories(ConfigDir() + (Name.empty() ? ProgramName() : Name) + PathDelim);
}

std::string SiblingConfigDir(const std::string& Name) {
    std::string dir = ConfigDir();
    dir.pop_back(); // the trailing delimiter
    return WithDelimiter(fs::path(dir).parent_path().string()) + Name + PathDelim;
}

std::string ProgramNameOf(const std::string& ExePath) {
    const std::string name = fs::path(ExePath).stem().string();
    if (name.empty()) return "ZorvAnalyser";
    for (const char* known : kProgramNames)
        if (AsciiSameText(name, known)) return known;
    return name;
}

std::string ProgramName() { return ProgramNameOf(ExeFileName()); }

std::string HelpDir() { return ExeDir() + "Help" + PathDelim; }

std::string UserGuideFileName(const std::string& Name) {
    return HelpDir() + (Name.empty() ? ProgramName() : Name) + "-UserGuide.pdf";
}

std::string LocalUserGuide(const std::string& Folder, const std::string& Name) {
    std::string folder = Folder;
    if (!folder.empty() && folder.back() != PathDelim) folder += PathDelim;
    const std::string path = folder + Name + "-UserGuide.pdf";
    const std::string& lang = CurrentLanguage();
    if (!lang.empty() && lang != "en") {
        const std::string local = folder + Name + "-UserGuide-" + lang + ".pdf";
        std::error_code ec;
        if (std::filesystem::is_regular_file(local, ec)) return local;
    }
    return path;
}

std::vector<std::string> LibRawCandidates() {
    const std::string dir = ExeDir();
    return {dir + "dll" + PathDelim + "libraw.so", dir + "libraw.so", "libraw.so.20"};
}

std::string FileVersionOf(const std::string& Path) {
    try {
        std::error_code ec;
        if (Path.empty() || !fs::is_regular_file(Path, ec)) return {};
        std::ifstream in(Path, std::ios::binary);
        if (!in) return {};
        // The tag is built from two halves so that this code's own pieces of it do not count; the
        // version must follow the tag directly. The file is scanned in pieces that overlap by a
        // tag and a version, so that programs with large debug sections cost no memory.
        const std::string tag = std::string("\x01Zorv") + "FileVersion=";
        constexpr size_t kChunk = 1 << 20, kVersionMax = 64;
        std::string window;
        std::vector<char> buf(kChunk);
        bool more = true;
        while (more) {
            in.read(buf.data(), std::streamsize(buf.size()));
            const size_t got = size_t(in.gcount());
            more = got == buf.size();
            window.append(buf.data(), got);
            for (size_t pos = window.find(tag); pos != std::string::npos; pos = window.find(tag, pos + 1)) {
                size_t end = pos + tag.size();
                while (end < window.size() && window[end] != '\0' && end - pos - tag.size() < kVersionMax) ++end;
                if (end == window.size() && more) break; // the rest comes with the next piece
                const std::string version = TrimText(window.substr(pos + tag.size(), end - pos - tag.size()));
                if (!version.empty() && version[0] >= '0' && version[0] <= '9') return version;
            }
            const size_t keep = tag.size() + kVersionMax;
            if (window.size() > keep) window.erase(0, window.size() - keep);
        }
    } catch (...) {
    }
    return {};
}

std::string ExeFileVersion() {
    (void)kVersionMarker;
    static const std::string version = FileVersionOf(ExeFileName()); // the program does not change
    return version;
}

bool ReplaceFile(const std::string& Source, const std::string& Target, std::string& Err) {
    Err.clear();
    struct stat st {};
    if (::stat(Source.c_str(), &st) != 0) {
        Err = Translate("cannot write ") + Source;
        return false;
    }
    // A failed fsync means the data may never reach the disk (Linux drops the dirty pages and
    // reports the error once): the save failed, the old file stays and the temporary goes.
    const auto failed = [&](int code) {
        Err = Translate("cannot write ") + Target + ": " + std::strerror(code);
        return false;
    };
    // The data first, then the name: after a crash the target is either the old file or the
    // complete new one.
    if (S_ISREG(st.st_mode)) {
        if (const int e = SyncPath(Source, false)) {
            ::unlink(Source.c_str());
            return failed(e);
        }
    }
    // Exchanging the names keeps the old file (now under Source) until the folder has the new
    // name on the disk, so a folder that cannot be synced gets the old file back.
    struct stat old {};
    const bool hadTarget = ::lstat(Target.c_str(), &old) == 0;
    bool exchanged = hadTarget && S_ISREG(old.st_mode) && S_ISREG(st.st_mode) &&
                     ::renameat2(AT_FDCWD, Source.c_str(), AT_FDCWD, Target.c_str(), RENAME_EXCHANGE) == 0;
    if (!exchanged && ::rename(Source.c_str(), Target.c_str()) != 0) {
        // The finished data stays under its temporary name rather than being thrown away.
        Err = Translate("cannot replace ") + Target;
        return false;
    }
    int e = SyncPath(ParentDir(Target), true);
    const std::string sourceDir = ParentDir(Source);
    if (!e && sourceDir != ParentDir(Target)) e = SyncPath(sourceDir, true);
    if (e) {
        if (exchanged) {
            if (::renameat2(AT_FDCWD, Source.c_str(), AT_FDCWD, Target.c_str(), RENAME_EXCHANGE) == 0)
                ::unlink(Source.c_str());
        } else if (!hadTarget && S_ISREG(st.st_mode)) {
            // No old file to bring back: the name goes with the data it may not hold. (A file
            // system that cannot exchange names has lost the old file already and keeps the new.)
            ::unlink(Target.c_str());
        }
        return failed(e);
    }
    if (exchanged) ::unlink(Source.c_str()); // the old file
    return true;
}

std::string CopyFirstExisting(const std::string& Target, const std::vector<std::string>& Candidates) {
    std::error_code ec;
    if (Target.empty() || fs::exists(Target, ec)) return {};
    const fs::path target = fs::absolute(Target).lexically_normal();
    for (const std::string& candidate : Candidates) {
        if (candidate.empty() || !fs::exists(candidate, ec)) continue;
        if (fs::absolute(candidate).lexically_normal() == target) continue;
        const int in = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return {};
        bool ok = true;
        int out = -1;
        try {
            ForceDirectories(target.parent_path().string());
            out = ::open(Target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } catch (const Exception&) {
        }
        ok = out >= 0;
        char buf[1 << 16];
        while (ok) {
            const ssize_t r = ::read(in, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ok = r == 0;
                break;
            }
            ok = WriteAll(out, buf, size_t(r));
        }
        ::close(in);
        if (out >= 0 && ::close(out) != 0) ok = false;
        if (!ok) {
            if (out >= 0) ::unlink(Target.c_str());
            return {};
        }
        return candidate;
    }
    return {};
}

int64_t ReadPerfCounter() {
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t PerfCounterFrequency() {
    struct timespec ts {};
    if (clock_getres(CLOCK_MONOTONIC, &ts) != 0) return 1000;
    return 1000000000;
}
