// What the vendor camera drivers (ZWO ASI, QHY) share: finding and loading the maker's shared
// library at run time, binding its functions by name, the camera list handed to the connect
// dialog, and copying a raw vendor buffer into a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "uCameraIntf.h"
#include "uFrame.h"

// One camera found by a vendor library.
struct TNativeCam {
    std::string Id;          // what the driver's constructor takes and the connect dialog saves
    std::string DisplayName; // shown in the connect dialog's camera list
};
using TNativeCamArray = std::vector<TNativeCam>;

// Searches $QX_SDK_DIR, the "dll" folder beside the program and the program's folder, in this
// order, and loads the first copy of DllName that loads; when no candidate file exists at all,
// the system's own library search is asked for the bare name last. Returns the module handle or
// null; LoadedPath is the loaded file ("" unless a copy was loaded). Reason collects the loader's
// message of every copy that existed and failed to load.
void* LoadVendorDll(const std::string& DllName, std::string& LoadedPath);
void* LoadVendorDll(const std::string& DllName, std::string& LoadedPath, std::string& Reason);
// The same with the program's folder given (ends with '/'); the search above uses ExeDir().
void* LoadVendorDllFrom(const std::string& DllName, const std::string& ProgramDir, std::string& LoadedPath,
                        std::string& Reason);

// Loads DllName with LoadVendorDll or raises ECameraError "Library <name> not found. Put it next
// to ZorvCapture.exe.", with the loader's reason on a second line when a copy existed.
void* OpenVendorLibrary(const std::string& DllName, std::string& LoadedPath);

// The address of a required function; ECameraError "%s: function %s is missing (different SDK
// version?)" when the library does not export it.
void* ResolveVendorExport(void* Module, const std::string& DllName, const std::string& FunctionName);
// The address of an optional function, null when the library lacks it.
void* ResolveOptionalExport(void* Module, const char* FunctionName);

// Binds a required or optional function into a typed pointer.
template <class F> void BindVendorExport(F& Fn, void* Module, const std::string& DllName, const char* Name) {
    Fn = reinterpret_cast<F>(ResolveVendorExport(Module, DllName, Name));
}
template <class F> void BindOptionalExport(F& Fn, void* Module, const char* Name) {
    Fn = reinterpret_cast<F>(ResolveOptionalExport(Module, Name));
}

// The load-once state of one vendor library: the lock exists for the whole run; the flag is set
// only once the library and all its required functions are bound.
struct TVendorLibState {
    std::mutex Lock;
    bool Loaded = false;
    std::string LoadedPath;
};
// Under the state's lock and unless the library is loaded already: finds and loads DllName
// (OpenVendorLibrary), calls Bind with the module to bind the functions and run the vendor's own
// initialisation, then sets the loaded flag. A failure leaves the flag clear, so the next use
// repeats the whole attempt; the module of a failed attempt stays loaded.
void LoadVendorOnce(TVendorLibState& State, const std::string& DllName,
                    const std::function<void(void*)>& Bind);
// The loaded path, read under the lock.
std::string VendorLoadedPath(TVendorLibState& State);

// The metadata every vendor driver stamps on a frame it delivers.
void StampVendorFrame(TQXFrame& Frame, const TAstroCamera& Camera, int32_t MaxADU);

// Sets the frame to Width x Height with one channel and copies the vendor buffer into it: with
// BytesPerPixel 2 the little-endian 16-bit samples as they are, otherwise one sample per byte
// (0..255, not scaled). Raises ECameraError when SourceBytes is shorter than the image.
void ExpandRaw8(const void* Source, size_t SourceBytes, int32_t Width, int32_t Height, int32_t BytesPerPixel,
                TQXFrame& Frame);
