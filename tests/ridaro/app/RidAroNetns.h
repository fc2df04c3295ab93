// Tests that need a second address or the real discovery port run this program again in a
// network namespace of its own (unshare -rn) with loopback up and 10.250.0.1/24 on it, so
// nothing reaches a real interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace ridtest {

constexpr const char* kSecondAddress = "10.250.0.1";
constexpr const char* kSecondBroadcast = "10.250.0.255";

inline bool InNamespace() {
    return std::getenv("ZORV_RIDARO_NETNS_CHILD") != nullptr;
}

inline std::string IpProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip"})
        if (std::filesystem::exists(p)) return p;
    return {};
}

// Runs the named test of this program in a fresh namespace and checks that it passed there.
inline void RunInNamespace(const std::string& Test) {
    ZORV_REQUIRE_PROGRAM("/usr/bin/unshare");
    const std::string ip = IpProgram();
    ZORV_REQUIRE_PROGRAM(ip.empty() ? std::string("/usr/sbin/ip") : ip);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script =
        ip + " link set lo up && " + ip + " addr add " + kSecondAddress +
        "/24 dev lo && exec env ZORV_RIDARO_NETNS_CHILD=1 \"$0\" --gtest_filter=" + Test;
    const auto r = zorvtest::RunProgram({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", script, self});
    if (r.output.find("unshare failed") != std::string::npos && !zorvtest::OraclesRequired())
        GTEST_SKIP() << "no user namespaces here: " << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

} // namespace ridtest
