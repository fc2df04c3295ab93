#include "uAppPaths.h"

std::string ExeFileName() { return {}; }
std::string ExeDir() { return {}; }
std::string ConfigDir() { return {}; }
std::string ConfigFileName(const std::string&) { return {}; }
std::string ConfigFile() { return {}; }
std::string ProgramDataDir(const std::string&) { return {}; }
std::string SiblingConfigDir(const std::string&) { return {}; }
std::string ProgramName() { return "ZorvAnalyser"; }
std::string ProgramNameOf(const std::string&) { return "ZorvAnalyser"; }
std::string HelpDir() { return {}; }
std::string UserGuideFileName(const std::string&) { return {}; }
std::vector<std::string> LibRawCandidates() { return {}; }
std::string FileVersionOf(const std::string&) { return {}; }
std::string ExeFileVersion() { return {}; }
bool ReplaceFile(const std::string&, const std::string&, std::string& Err) {
    Err.clear();
    return false;
}
std::string CopyFirstExisting(const std::string&, const std::vector<std::string>&) { return {}; }
int64_t ReadPerfCounter() { return 0; }
int64_t PerfCounterFrequency() { return 1000; }
