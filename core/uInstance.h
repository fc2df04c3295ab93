// One ZorvCapture per configuration folder, and the settings of the program's earlier names.
//
// The instance is marked by two files in the program's data folder: "instance.pid.lock", held
// open and locked (flock, exclusive, non-blocking) for the whole run, and "instance.pid", whose
// first line is the decimal id of the running process. The kernel drops the lock with the
// process, so a crash never blocks the next start; the id file only names the holder for the
// warning.
#pragma once

#include <cstdint>
#include <string>

// The full path of the process-id file once the start-up has set it; "" before.
extern std::string PidFile;
// The descriptor of the open lock file, or -1 when none is open.
extern int LockHandle;

// Creates the folders of Path and Path itself (empty) when missing, then opens it read-write
// with close-on-exec (programs started later, such as ZorvRidAro or ASTAP, may outlive us and
// must not keep the lock) and takes an exclusive lock without waiting. The descriptor, or -1
// when the open fails or another open file already holds the lock (in this process too).
int OpenLockFile(const std::string& Path);
// Closes Handle unless it is -1 (which also drops its lock).
void CloseLockFile(int Handle);

// The first line of a process-id file, trimmed of characters below 33 and read as a 32-bit
// decimal integer; 0 when the file cannot be read or the line is no number.
int32_t ReadPidFile(const std::string& Path);
// Writes the current process id as one decimal line, creating the folders first. False when
// that fails (the error is swallowed).
bool WritePidFile(const std::string& Path);
// Deletes Path when its first line names the current process; otherwise (or when it cannot be
// read) the file stays.
void RemovePidFile(const std::string& Path);

// /proc/<Pid>/stat exists and the process is neither a zombie nor dead. False for Pid <= 0.
bool IsProcessAlive(int32_t Pid);
// The executable of a process: /proc/<Pid>/exe without a trailing " (deleted)", else argv[0]
// from /proc/<Pid>/cmdline (another user's exe link cannot be read); "" when neither reads.
std::string ProcessImagePath(int32_t Pid);

// Pid := the id in PidPath (0 when missing or unreadable). True when that id is positive, not
// this process, alive, and its image is unknown or named ExeName (ignoring ASCII letter case and
// the extension).
bool OtherInstanceRunning(const std::string& PidPath, const std::string& ExeName, int32_t& Pid);

// Steps of the start-up between the translation and the main window: sets PidFile (in the data
// folder of ProgramName, created) and takes the lock. True when this process may run: LockHandle
// then holds the lock and the id file has been written, whatever the file named before. False
// when another process holds the lock (or it cannot be opened): nothing is written, and OtherPid
// is the id to show (0 when the id file names no live instance).
bool ClaimInstance(int32_t& OtherPid, const std::string& ProgramName = "ZorvCapture");

// RemovePidFile(PidFile), then CloseLockFile(LockHandle); LockHandle becomes -1.
void ReleaseInstance();

// Brings the settings of the program's earlier homes into the configuration folder when its
// settings file (ConfigFileName(Name); an empty Name stands for the running program) is
// missing: first the toolkit's old per-user file $XDG_CONFIG_HOME (or ~/.config)/<Name>/<Name>.cfg,
// then the Zenquil folder, then Quexal.cfg of the Quexal folder beside the configuration folder.
// Never moves, deletes or overwrites anything.
void MigrateOldConfig(const std::string& Name = "");
// Copies every file (not folder) of the Zenquil folder beside the configuration folder: the
// file "Zenquil.cfg" (any letter case) to Target, every other one under its own name into the
// program's data folder (ProgramDataDir(Name)). Existing destinations are skipped; a failed
// copy is skipped and leaves no partial file behind. Nothing happens when Target exists.
void MigrateFromZenquil(const std::string& Target, const std::string& Name = "");
