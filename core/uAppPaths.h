// Where the suite keeps its files: the configuration folder shared by the suite's programs,
// each program's settings file and data folder, the help folder, the LibRaw candidates, and two
// careful file operations. Every folder name is returned with a trailing '/'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uCommon.h"

// A folder that cannot be created, as the file layer reports it.
class EInOutError : public Exception {
public:
    using Exception::Exception;
};

// Constants of the build (the suite launcher looks for its sibling programs with them).
inline constexpr bool HostIsWindows = false;
inline constexpr bool HostIsMac = false;
inline constexpr const char* ExeExtension = "";
#if defined(__x86_64__)
inline constexpr const char* HostCpuName = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* HostCpuName = "aarch64";
#elif defined(__i386__)
inline constexpr const char* HostCpuName = "i386";
#else
inline constexpr const char* HostCpuName = "unknown";
#endif

inline constexpr char PathDelim = '/';

// Full path of the running executable ("" when the system cannot tell), and its folder with a
// trailing delimiter.
std::string ExeFileName();
std::string ExeDir();

// The configuration folder: $ZORV_CONFIG_DIR made absolute, else $XDG_CONFIG_HOME/ZorvAnalyser/,
// else ~/.config/ZorvAnalyser/. Not created here.
std::string ConfigDir();
// Creates the configuration folder (EInOutError when it cannot) and returns ConfigDir() + Name + ".cfg"; an empty Name stands
// for ProgramName().
std::string ConfigFileName(const std::string& Name = "");
// The settings file of the running program.
std::string ConfigFile();
// ConfigDir() + Name + "/", created; an empty Name stands for ProgramName().
std::string ProgramDataDir(const std::string& Name = "");
// The folder containing the configuration folder, followed by Name and "/".
std::string SiblingConfigDir(const std::string& Name);

// The running executable's name without extension, its letter case fixed by the suite's table.
std::string ProgramName();
// The same rule for any executable path (exposed so that it can be checked without renaming the
// running program).
std::string ProgramNameOf(const std::string& ExePath);

std::string HelpDir();
std::string UserGuideFileName(const std::string& Name = "");
// Name's user guide in Folder: the one in the user's language ("<Name>-UserGuide-de.pdf") when
// it exists, else the English one, whether it exists or not.
std::string LocalUserGuide(const std::string& Folder, const std::string& Name);

// The LibRaw shared libraries to try in order: beside the program ("dll/libraw.so", then
// "libraw.so" in the program's folder), then the bare system name "libraw.so.20", which is meant
// for the dynamic loader's own search rather than for a file check.
std::vector<std::string> LibRawCandidates();

// The version of the build for the suite's own programs, "" for any other or a missing file.
std::string FileVersionOf(const std::string& Path);
std::string ExeFileVersion();

// Moves Source over Target (rename, written through to the disk). Err is cleared first.
// Missing Source: false and Err "cannot write <Source>". A failed move: false and
// Err "cannot replace <Target>"; Source is kept so that the finished data is not lost.
// A failed fsync of Source or of a folder: false and Err "cannot write <Target>: <reason>";
// Source is removed and Target is what it was before (on file systems that cannot exchange
// two names, a Target that existed is the new file).
bool ReplaceFile(const std::string& Source, const std::string& Target, std::string& Err);

// Copies the first existing candidate (not Target itself) to Target and returns it; "" when
// Target is empty or exists already, when no candidate exists, or when the copy failed (a partly
// written Target is removed).
std::string CopyFirstExisting(const std::string& Target, const std::vector<std::string>& Candidates);

// A monotonic high-resolution counter and its counts per second.
int64_t ReadPerfCounter();
int64_t PerfCounterFrequency();
