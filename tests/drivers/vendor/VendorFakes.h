// Where the fake vendor libraries of the driver tests are, and access to their set-up functions.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "fakes/FakeSdkControl.h"

namespace zorvtest {

// The folder of one fake variant: "asi", "asi_missing", "asi_noopt", "qhy", "qhy_noopt".
inline std::string FakeSdkDir(const std::string& Variant) {
    return std::string(ZORV_FAKE_SDK_DIR) + "/" + Variant;
}

// Points the vendor library search at a fake variant.
inline void UseFakeSdk(const std::string& Variant) {
    ::setenv("QX_SDK_DIR", FakeSdkDir(Variant).c_str(), 1);
}

// A set-up function of a fake library (loading it when the driver has not done so yet; the
// driver's own load of the same file shares the copy).
template <class F> F FakeFn(const std::string& Variant, const std::string& LibName, const char* Name) {
    const std::string path = FakeSdkDir(Variant) + "/" + LibName;
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(::dlerror());
    void* p = ::dlsym(h, Name);
    if (!p) throw std::runtime_error(std::string("fake lacks ") + Name);
    return reinterpret_cast<F>(p);
}

} // namespace zorvtest
