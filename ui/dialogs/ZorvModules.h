// The suite's programs as seen from ZorvCapture: the module table and the start of the sky
// simulator ZorvRidAro as a separate process, found beside this program or in the bin folder
// of a source tree above it. Started processes are polled and forgotten, never stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZorvProcess.h"

enum TZorvModuleId : int32_t { zmZorvCapture = 0 };

struct TZorvModuleDef {
    const char* ProgramName;
    const char* OlderName;
    const char* Caption;
    const char* LowerName;
};

inline constexpr TZorvModuleDef ZorvModules[] = {
    {"ZorvCapture", "Zenquil", "ZorvCapture (capture)", "zorvcapture"},
};

// The executable name of the simulator (no extension here).
inline constexpr const char* kRidAroExeName = "ZorvRidAro";
// The file in "source" that marks the root of a source tree.
inline constexpr const char* kSuiteProjectFile = "ZorvAnalyser.cmake";

// The root (with a trailing '/') of a source tree at the start folder or up to five parents
// above it; empty when none.
std::string FindSourceRoot(const std::string& StartFolder);
// The simulator beside Folder (the running program's folder when empty), else in the bin folder
// of a source root above it; empty when none. Only a regular executable file counts, and one
// from the source tree only when it, its folder and the root belong to the user or root and
// nobody else may write them.
std::string FindRidAroExe(const std::string& Folder = "");
// Starts the simulator; false with Error set when it was not found or did not start.
// Folder as for FindRidAroExe.
bool StartRidAro(const std::vector<std::string>& Arguments, std::string& Error,
                 const std::string& Folder = "");
// Drops the objects of processes that ended.
void PruneRidAroProcesses();
// The processes started and not yet found ended (tests look at it).
std::vector<std::unique_ptr<TZorvProcess>>& RidAroProcesses();
