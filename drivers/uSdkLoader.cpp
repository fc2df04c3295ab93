/*
 * Finds a vendor's shared library, opens it with dlopen, looks up its functions by name, and turns
 * the raw buffers such a library fills into frames. The loading functions build on each other:
 * LoadVendorDllFrom does the search, the LoadVendorDll overloads hand it the program's folder,
 * OpenVendorLibrary turns a null handle into an exception, and LoadVendorOnce runs this under a
 * lock together with the driver's own binding step. Frame delivery is separate: ExpandRaw8 fills
 * the pixels and StampVendorFrame adds the camera's current settings. Nothing here calls dlclose,
 * so resolved function addresses stay valid.
 */
#include "uSdkLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <fmt/printf.h>

#include "uAppPaths.h"
#include "uTranslate.h"

namespace {

// A folder bearing the library's name does not count. stat follows symbolic links, so a link to a
// versioned library file does.
bool FileExists(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An empty folder stays empty instead of turning into "/", so a name appended to it remains
// relative to the current directory.
std::string WithSlash(std::string Folder) {
    if (!Folder.empty() && Folder.back() != '/') Folder += '/';
    return Folder;
}

void* TryLoad(const std::string& Path, std::string& Reason) {
    ::dlerror();
    // RTLD_NOW makes unresolved functions fail here, where the message can be collected, instead
    // of at a later call; RTLD_LOCAL keeps the library's symbols from satisfying references of
    // libraries loaded afterwards.
    void* h = ::dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        if (!Reason.empty()) Reason += '\n';
        Reason += e ? e : Path;
    }
    return h;
}

} // namespace

void* LoadVendorDllFrom(const std::string& DllName, const std::string& ProgramDir, std::string& LoadedPath,
                        std::string& Reason) {
    LoadedPath.clear();
    Reason.clear();
    std::vector<std::string> folders;
    if (const char* env = std::getenv("QX_SDK_DIR"); env && *env) folders.push_back(WithSlash(env));
    const std::string prog = WithSlash(ProgramDir);
    folders.push_back(prog + "dll/");
    folders.push_back(prog);
    for (const std::string& folder : folders) {
        const std::string path = folder + DllName;
        // Absent files are skipped without a dlopen, which keeps Reason limited to copies that
        // exist but do not load.
        if (!FileExists(path)) continue;
        // A broken or foreign-architecture copy in an early folder must not hide a good one later.
        if (void* h = TryLoad(path, Reason)) {
            LoadedPath = path;
            return h;
        }
    }
    // The vendors' Linux installers put their libraries into the system library folders, which
    // only the dynamic loader's own search knows.
    {
        ::dlerror();
        if (void* h = ::dlopen(DllName.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            // dlinfo yields only the folder the library came from, so the name is appended:
            // "/usr/lib" becomes "/usr/lib/" plus DllName. Without an origin the bare name still
            // tells the caller that something was loaded.
            char origin[4096] = {0};
            if (::dlinfo(h, RTLD_DI_ORIGIN, origin) == 0 && origin[0])
                LoadedPath = WithSlash(origin) + DllName;
            else
                LoadedPath = DllName;
            return h;
        }
        ::dlerror(); // a missing system copy is no reason worth showing
    }
    return nullptr;
}

void* LoadVendorDll(const std::string& DllName, std::string& LoadedPath, std::string& Reason) {
    return LoadVendorDllFrom(DllName, ExeDir(), LoadedPath, Reason);
}

void* LoadVendorDll(const std::string& DllName, std::string& LoadedPath) {
    std::string reason;
    return LoadVendorDll(DllName, LoadedPath, reason);
}

void* OpenVendorLibrary(const std::string& DllName, std::string& LoadedPath) {
    std::string reason;
    void* h = LoadVendorDll(DllName, LoadedPath, reason);
    if (!h) {
        std::string msg =
            Translate("Library ") + DllName + Translate(" not found. Put it next to ZorvCapture.exe.");
        if (!reason.empty()) msg += "\n" + reason;
        throw ECameraError(msg);
    }
    return h;
}

void* ResolveVendorExport(void* Module, const std::string& DllName, const std::string& FunctionName) {
    // A null Module must not reach dlsym: glibc takes a null handle as RTLD_DEFAULT and would
    // search the whole program for the name.
    void* p = Module ? ::dlsym(Module, FunctionName.c_str()) : nullptr;
    if (!p)
        throw ECameraError(fmt::sprintf(Translate("%s: function %s is missing (different SDK version?)"),
                                        DllName, FunctionName));
    return p;
}

void* ResolveOptionalExport(void* Module, const char* FunctionName) {
    return Module ? ::dlsym(Module, FunctionName) : nullptr;
}

void ExpandRaw8(const void* Source, size_t SourceBytes, int32_t Width, int32_t Height, int32_t BytesPerPixel,
                TQXFrame& Frame) {
    // Any depth other than 2 is treated as one byte per sample.
    const size_t bpp = BytesPerPixel == 2 ? 2 : 1;
    if (Width < 1 || Height < 1)
        throw ECameraError(fmt::sprintf(Translate("Invalid frame size %d x %d"), Width, Height));
    // The product is formed in size_t, because two int32_t sides such as 70000 x 70000 would
    // overflow; the length check comes before the frame is resized, so a short buffer leaves Frame
    // untouched.
    const size_t n = size_t(Width) * size_t(Height);
    if (!Source || SourceBytes < n * bpp)
        throw ECameraError(fmt::sprintf(TranslatePlural("Frame buffer too small (%d byte for %d x %d)",
                                                        "Frame buffer too small (%d bytes for %d x %d)",
                                                        int64_t(SourceBytes)),
                                        int64_t(SourceBytes), Width, Height));
    Frame.SetSize(Width, Height, 1);
    uint16_t* dst = Frame.Data.data();
    const auto* src = static_cast<const uint8_t*>(Source);
    if (bpp == 2) {
        // The vendors deliver little-endian samples, which is the host's order here.
        std::memcpy(dst, src, n * 2);
    } else {
        for (size_t i = 0; i < n; ++i)
            dst[i] = src[i];
    }
}

void LoadVendorOnce(TVendorLibState& State, const std::string& DllName,
                    const std::function<void(void*)>& Bind) {
    // The lock is held through the search and Bind, so a second thread waits and then returns on
    // the flag. Bind must not call LoadVendorOnce or VendorLoadedPath on the same State, since the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(State.Lock);
    if (State.Loaded) return;
    State.LoadedPath.clear();
    void* module = OpenVendorLibrary(DllName, State.LoadedPath);
    Bind(module);
    State.Loaded = true;
}

std::string VendorLoadedPath(TVendorLibState& State) {
    std::lock_guard<std::mutex> lock(State.Lock);
    return State.LoadedPath;
}

// MaxADU comes from the caller because it depends on the sample depth in use; the camera's single
// Bin serves both axes.
void StampVendorFrame(TQXFrame& Frame, const TAstroCamera& Camera, int32_t MaxADU) {
    Frame.MaxADU = MaxADU;
    Frame.SensorType = Camera.Info.SensorType;
    Frame.BayerOffsetX = Camera.Info.BayerOffsetX;
    Frame.BayerOffsetY = Camera.Info.BayerOffsetY;
    Frame.BinX = Camera.Bin;
    Frame.BinY = Camera.Bin;
    Frame.StartX = Camera.RoiX;
    Frame.StartY = Camera.RoiY;
    Frame.Exposure = Camera.ExposureSeconds;
    Frame.Gain = Camera.Gain;
    Frame.Offset = Camera.Offset;
    Frame.DateObs = Camera.ExposureStartUtc;
}
