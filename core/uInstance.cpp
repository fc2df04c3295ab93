#include "uInstance.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "uAppPaths.h"
#include "uCommon.h"

namespace fs = std::filesystem;

std::string PidFile;
int LockHandle = -1;

namespace {

bool CreateFolders(const fs::path& dir) {
    if (dir.empty()) return true;
    std::error_code ec;
    fs::create_directories(dir, ec);
    return fs::is_directory(dir, ec);
}

// The first line of a small text file ("" when it cannot be read).
bool ReadFirstLine(const std::string& path, std::string& line) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::getline(in, line);
    return !in.bad();
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int32_t TextToPid(const std::string& text) {
    std::string t = TrimText(text); // characters below 33 at both ends
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
    return value;
}

// The toolkit's per-user configuration folder of earlier versions.
std::string UserConfigBase() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const struct passwd* user = ::getpwuid(::getuid()); // start-up runs on one thread
        home = user ? user->pw_dir : nullptr;
    }
    return home && *home ? std::string(home) + "/.config" : std::string();
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

int OpenLockFile(const std::string& Path) {
    if (Path.empty()) return -1;
    if (!CreateFolders(fs::path(Path).parent_path())) return -1;
    // O_CREAT without O_TRUNC: the content does not matter, and another instance may hold it.
    const int fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void CloseLockFile(int Handle) {
    if (Handle != -1) ::close(Handle);
}

int32_t ReadPidFile(const std::string& Path) {
    std::string line;
    if (!ReadFirstLine(Path, line)) return 0;
    return TextToPid(line);
}

bool WritePidFile(const std::string& Path) {
    if (Path.empty() || !CreateFolders(fs::path(Path).parent_path())) return false;
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string text = std::to_string(::getpid()) + "\n";
    // A dozen bytes: one write either takes them all or fails.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (::close(fd) != 0) ok = false;
    return ok;
}

void RemovePidFile(const std::string& Path) {
    if (Path.empty() || !Exists(Path)) return;
    std::string line;
    if (!ReadFirstLine(Path, line)) return;
    if (TextToPid(line) == int32_t(::getpid())) ::unlink(Path.c_str());
}

bool IsProcessAlive(int32_t Pid) {
    if (Pid <= 0) return false;
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(Pid) + "/stat");
    // "pid (comm) S ...": the name may hold blanks and parentheses, so the state follows the
    // last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

std::string ProcessImagePath(int32_t Pid) {
    if (Pid <= 0) return {};
    const std::string base = "/proc/" + std::to_string(Pid);
    std::error_code ec;
    std::string exe = fs::read_symlink(base + "/exe", ec).string();
    if (!ec && !exe.empty()) {
        static const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        return exe;
    }
    const std::string cmdline = ReadWholeFile(base + "/cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}

bool OtherInstanceRunning(const std::string& PidPath, const std::string& ExeName, int32_t& Pid) {
    Pid = 0;
    if (Exists(PidPath)) Pid = ReadPidFile(PidPath);
    if (Pid <= 0 || Pid == int32_t(::getpid()) || !IsProcessAlive(Pid)) return false;
    const std::string image = ProcessImagePath(Pid);
    if (image.empty()) return true;
    return AsciiSameText(fs::path(image).stem().string(), ExeName);
}

bool ClaimInstance(int32_t& OtherPid, const std::string& ProgramName) {
    OtherPid = 0;
    try {
        PidFile = ProgramDataDir(ProgramName) + "instance.pid";
    } catch (const Exception&) {
        // A data folder that cannot be created cannot hold the lock either; the open below
        // fails and the start-up ends as when the lock is taken.
        PidFile = ConfigDir() + ProgramName + PathDelim + "instance.pid";
    }
    // The lock alone decides: the kernel drops it with its holder, while a process id left in
    // the id file may have been given to any other process since (after a reboot, a kernel
    // thread or a daemon). The id file only names the holder in the warning.
    LockHandle = OpenLockFile(PidFile + ".lock");
    if (LockHandle == -1) {
        if (!OtherInstanceRunning(PidFile, ProgramName, OtherPid)) OtherPid = 0;
        return false;
    }
    WritePidFile(PidFile);
    return true;
}

void ReleaseInstance() {
    RemovePidFile(PidFile);
    CloseLockFile(LockHandle);
    LockHandle = -1;
}

void MigrateFromZenquil(const std::string& Target, const std::string& Name) {
    if (Exists(Target)) return;
    const std::string dataDir = ProgramDataDir(Name);
    const std::string oldDir = SiblingConfigDir("Zenquil");
    std::error_code ec;
    if (!fs::is_directory(oldDir, ec)) return;
    for (fs::directory_iterator it(oldDir, ec), end; !ec && it != end; it.increment(ec)) {
        // Folders are not visited; neither are pipes or devices, which are no settings and
        // could stall the start-up on opening.
        std::error_code kindEc;
        if (!it->is_regular_file(kindEc)) continue;
        const std::string name = it->path().filename().string();
        const std::string dest = AsciiSameText(name, "Zenquil.cfg") ? Target : dataDir + name;
        // Skips an existing destination; a failed copy removes its partial file, which would
        // otherwise count as migrated and block every later attempt.
        CopyFirstExisting(dest, {it->path().string()});
    }
}

void MigrateOldConfig(const std::string& Name) {
    const std::string program = Name.empty() ? ProgramName() : Name;
    const std::string target = ConfigFileName(program);
    if (Exists(target)) return;
    const std::string base = UserConfigBase();
    std::string copied;
    if (!base.empty()) copied = CopyFirstExisting(target, {base + "/" + program + "/" + program + ".cfg"});
    if (!copied.empty()) return;
    MigrateFromZenquil(target, program);
    if (!Exists(target)) CopyFirstExisting(target, {SiblingConfigDir("Quexal") + "Quexal.cfg"});
}
