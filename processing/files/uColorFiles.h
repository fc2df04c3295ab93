// Stacking from files, the per-file part: what a file is (its filter, exposure, capture time and
// stars, or why it cannot be stacked), the search of a folder tree for astronomical images, and
// the average of dark or flat frames chosen for one stack.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "planet/uPlanetFiles.h"
#include "uFrame.h"

// Files done, files total, the current file's full name; false stops the work.
using TFileStackProgress = std::function<bool(int32_t Done, int32_t Total, const std::string& FileName)>;

// The file name after the last '/' (a backslash is an ordinary character of a Linux name).
std::string FileNameOnly(const std::string& FileName);
// The folder part before the last '/', empty without one.
std::string FolderOf(const std::string& FileName);

// Fills Info from the file's header and, with Measure, from its stars. Never raises: a failure
// becomes the record's Note. NoChannelNeeded (mono stacks) keeps a file without a known filter.
void ReadColorFileInfo(TColorFileInfo& Info, const std::string& FileName, bool Measure, int32_t MinStars,
                       bool NoChannelNeeded);

// True for ".fits", ".fit", ".fts" (any case), XISF and camera RAW files.
bool IsStackableImageName(const std::string& FileName);
// Appends the stackable images of Folder, then of its subfolders, depth first, sorted by name.
void FindFitsFiles(const std::string& Folder, std::vector<std::string>& List);

// The average of Files into Out (one file is taken as it stands), rounded with halves to even and
// clamped to 0..65535; a frame of another size is left out with a log line. False when Progress
// stops it; a file that cannot be read raises.
bool BuildMaster(const std::vector<std::string>& Files, const std::string& Name, TQXFrame& Out,
                 std::vector<std::string>& Log, const TFileStackProgress& Progress);
