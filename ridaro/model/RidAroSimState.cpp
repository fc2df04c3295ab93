#include "RidAroSimState.h"

#include <charconv>
#include <cmath>

#include "uCommon.h"

namespace {

// The one lock of the simulation state: it guards its texts only.
std::mutex& SimLock() {
    static std::mutex m;
    return m;
}
std::string SimPtcFile;
std::string SimAstapPath;
int32_t SimStarCatalog = 0;
std::string SimStarCatalogPath;

} // namespace

void SetSimPtcFile(const std::string& Path) {
    std::lock_guard<std::mutex> hold(SimLock());
    if (SimPtcFile != Path) SimPtcFile = Path;
}

std::string GetSimPtcFile() {
    std::lock_guard<std::mutex> hold(SimLock());
    return SimPtcFile;
}

void SetSimAstapPath(const std::string& Path) {
    std::lock_guard<std::mutex> hold(SimLock());
    if (SimAstapPath != Path) SimAstapPath = Path;
}

std::string GetSimAstapPath() {
    std::lock_guard<std::mutex> hold(SimLock());
    return SimAstapPath;
}

void SetSimStarCatalog(int32_t Kind, const std::string& Path) {
    std::lock_guard<std::mutex> hold(SimLock());
    SimStarCatalog = Kind;
    if (SimStarCatalogPath != Path) SimStarCatalogPath = Path;
}

int32_t GetSimStarCatalog(std::string& Path) {
    std::lock_guard<std::mutex> hold(SimLock());
    Path = SimStarCatalogPath;
    return SimStarCatalog;
}

bool ParseDotNumber(const std::string& Text, double& Value) {
    std::string s = TrimText(Text);
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    if (s.empty()) return false;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return false;
    Value = v;
    return true;
}

double ParseSimNumber(const std::string& Text, double Default) {
    std::string s = TrimText(Text);
    if (const size_t p = s.find(','); p != std::string::npos) s[p] = '.';
    double v = 0;
    return ParseDotNumber(s, v) ? v : Default;
}

void ParseSimPair(const std::string& Text, double& First, double& Second) {
    const size_t p = Text.find(':');
    if (p == std::string::npos) {
        First = ParseSimNumber(Text, First);
        return;
    }
    First = ParseSimNumber(Text.substr(0, p), First);
    Second = ParseSimNumber(Text.substr(p + 1), Second);
}
