/*
 * Finds the simulator's executable, starts it as a separate process and keeps a list of those
 * started. StartRidAro first drops ended processes, then takes a path from FindRidAroExe, which
 * looks in the given folder and then, through FindSourceRoot, in a source tree above it. The list
 * behind RidAroProcesses owns the process objects.
 */
#include "ZorvModules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "uAppPaths.h"
#include "uTranslate.h"

namespace fs = std::filesystem;

namespace {

std::string WithSlash(std::string S) {
    if (S.empty() || S.back() != '/') S += '/';
    return S;
}

bool IsRegularExecutable(const std::string& Path) {
    struct stat st {};
    // Directories usually carry the execute bit too, so the file type is tested as well. stat
    // follows links, so a link to an executable file counts.
    return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(Path.c_str(), X_OK) == 0;
}

// Owned by the user or root, writable by neither group nor others.
bool IsTrusted(const std::string& Path) {
    struct stat st {};
    if (::lstat(Path.c_str(), &st) != 0 && ::stat(Path.c_str(), &st) != 0) return false;
    if (st.st_uid != ::getuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

std::vector<std::unique_ptr<TZorvProcess>>& RidAroProcesses() {
    static std::vector<std::unique_ptr<TZorvProcess>> List;
    return List;
}

std::string FindSourceRoot(const std::string& StartFolder) {
    std::error_code ec;
    fs::path p =
        fs::absolute(StartFolder.empty() ? fs::path(".") : fs::path(StartFolder), ec).lexically_normal();
    std::string folder = p.string();
    // With a trailing slash, parent_path of "/a/b/" gives "/a/b", which would waste one of the six
    // steps. A lone "/" is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    for (int i = 0; i < 6; ++i) {
        if (fs::is_regular_file(fs::path(folder) / "source" / kSuiteProjectFile, ec))
            return WithSlash(folder);
        std::string parent = fs::path(folder).parent_path().string();
        // The parent of "/" is "/" itself, so the climb ends there early.
        if (parent.empty() || parent == folder) break;
        folder = parent;
    }
    return "";
}

std::string FindRidAroExe(const std::string& Folder) {
    std::string dir = WithSlash(Folder.empty() ? ExeDir() : Folder);
    std::string beside = dir + kRidAroExeName;
    if (IsRegularExecutable(beside)) return beside;
    std::string root = FindSourceRoot(dir);
    if (root.empty()) return "";
    std::string bin = root + "bin";
    std::string candidate = bin + "/" + kRidAroExeName;
    // A program found by walking up the folders is started only when nobody else could have put
    // it there.
    std::string rootNoSlash = root.size() > 1 ? root.substr(0, root.size() - 1) : root;
    if (IsRegularExecutable(candidate) && IsTrusted(candidate) && IsTrusted(bin) && IsTrusted(rootNoSlash))
        return candidate;
    return "";
}

void PruneRidAroProcesses() {
    auto& list = RidAroProcesses();
    // Going backwards, an erase shifts only entries already checked.
    for (size_t i = list.size(); i-- > 0;)
        if (!list[i]->IsRunning()) list.erase(list.begin() + long(i));
}

bool StartRidAro(const std::vector<std::string>& Arguments, std::string& Error, const std::string& Folder) {
    Error.clear();
    PruneRidAroProcesses();
    std::string exe = FindRidAroExe(Folder);
    if (exe.empty()) {
        Error = Translate("ZorvRidAro not found beside ") + ExeFileName();
        return false;
    }
    auto p = std::make_unique<TZorvProcess>();
    if (!p->Start(exe, Arguments, "")) {
        // The text is copied out before p, which owns it, is destroyed by the return.
        Error = p->LastError;
        return false;
    }
    RidAroProcesses().push_back(std::move(p));
    return true;
}
