// Finding and loading the vendor libraries, binding their functions, copying their buffers.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>

#include "TestSupport.h"
#include "VendorFakes.h"
#include "vendor/uAsiCamera.h"
#include "vendor/uQhyCamera.h"
#include "uSdkLoader.h"

namespace fs = std::filesystem;
using namespace zorvtest;

namespace {

// Checks which library file the loader picks and what it reports when a file or function is
// absent. Copies of the fake libraries are placed in temporary folders, and the returned path
// tells which one was loaded. The search depends on QX_SDK_DIR, which belongs to the whole
// process, so the loader tests restore it through EnvGuard. Tests of LoadAsiSdk and LoadQhySdk run
// in child processes and report through their exit code. The last test needs no library and checks
// how raw camera bytes become frame pixels.
const char* kAsi = "libASICamera2.so";

// The copy keeps the library's file name whatever the variant, because the loader searches by that
// name.
void CopyFake(const std::string& Variant, const fs::path& Folder) {
    fs::create_directories(Folder);
    fs::copy_file(FakeSdkDir(Variant) + "/" + kAsi, Folder / kAsi, fs::copy_options::overwrite_existing);
}

// Restores the variable even when an assertion leaves the test early. FHad keeps "not set" apart
// from "set but empty", a difference these tests rely on.
class EnvGuard {
public:
    EnvGuard() {
        const char* v = ::getenv("QX_SDK_DIR");
        FHad = v != nullptr;
        // Copied at once, since a later setenv may invalidate the pointer from getenv.
        if (v) FOld = v;
    }
    ~EnvGuard() {
        if (FHad)
            ::setenv("QX_SDK_DIR", FOld.c_str(), 1);
        else
            ::unsetenv("QX_SDK_DIR");
    }

private:
    bool FHad = false;
    std::string FOld;
};

} // namespace

TEST(VendorSdkLoader, SearchOrderPrefersSdkDirThenDllFolderThenProgramFolder) {
    EnvGuard env;
    TempDir t;
    const fs::path prog = t.path() / "prog";
    const fs::path sdk = t.path() / "sdk";
    CopyFake("asi", prog);
    CopyFake("asi_noopt", prog / "dll");
    CopyFake("asi_missing", sdk);
    std::string loaded, reason;

    ::setenv("QX_SDK_DIR", sdk.string().c_str(), 1); // no trailing slash
    void* h = LoadVendorDllFrom(kAsi, prog.string() + "/", loaded, reason);
    ASSERT_NE(h, nullptr) << reason;
    EXPECT_EQ(loaded, (sdk / kAsi).string());

    ::setenv("QX_SDK_DIR", "", 1); // set but empty: only the program's folders
    h = LoadVendorDllFrom(kAsi, prog.string() + "/", loaded, reason);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(loaded, (prog / "dll" / kAsi).string());

    // Takes away the copy that won the last search, so the next folder in the order becomes
    // visible.
    fs::remove(prog / "dll" / kAsi);
    h = LoadVendorDllFrom(kAsi, prog.string() + "/", loaded, reason);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(loaded, (prog / kAsi).string());
}

TEST(VendorSdkLoader, BrokenEarlyCopyDoesNotHideAGoodOne) {
    EnvGuard env;
    ::unsetenv("QX_SDK_DIR");
    TempDir t;
    const fs::path prog = t.path();
    fs::create_directories(prog / "dll");
    // The file exists under the right name but cannot be loaded, so the search has to go on to the
    // program folder.
    WriteFileBytes((prog / "dll" / kAsi).string(), "not a shared library");
    CopyFake("asi", prog);
    std::string loaded, reason;
    void* h = LoadVendorDllFrom(kAsi, prog.string() + "/", loaded, reason);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(loaded, (prog / kAsi).string());
    EXPECT_FALSE(reason.empty()); // the broken copy's reason was collected

    fs::remove(prog / kAsi);
    h = LoadVendorDllFrom(kAsi, prog.string() + "/", loaded, reason);
    EXPECT_EQ(h, nullptr); // no system copy on this machine
    EXPECT_EQ(loaded, "");
    EXPECT_NE(reason.find("dll/libASICamera2.so"), std::string::npos) << reason;
}

TEST(VendorSdkLoader, NotFoundAndMissingFunctionTexts) {
    EnvGuard env;
    ::setenv("QX_SDK_DIR", "/nonexistent-zorv", 1);
    std::string path;
    try {
        OpenVendorLibrary("libzorv-no-such-vendor.so", path);
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(),
                     "Library libzorv-no-such-vendor.so not found. Put it next to ZorvCapture.exe.");
    }
    // A copy that exists but does not load: the loader's reason on a second line.
    TempDir t;
    WriteFileBytes(t.file("libzorv-broken.so"), "not a shared library");
    ::setenv("QX_SDK_DIR", t.path().string().c_str(), 1);
    try {
        OpenVendorLibrary("libzorv-broken.so", path);
        FAIL();
    } catch (const ECameraError& e) {
        const std::string msg = e.what();
        // rfind with position 0 tests whether the text starts with this line.
        EXPECT_EQ(msg.rfind("Library libzorv-broken.so not found. Put it next to ZorvCapture.exe.\n", 0), 0u) << msg;
        // First and last occurrence differ, so the name appears at least twice: in the first line
        // and in the loader's reason.
        EXPECT_NE(msg.find("libzorv-broken.so"), msg.rfind("libzorv-broken.so"));
    }
    void* h = ::dlopen((FakeSdkDir("asi_missing") + "/" + kAsi).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(ResolveVendorExport(h, kAsi, "ASIOpenCamera"), nullptr);
    // The same absent function gives null when asked for as optional and an error naming it when
    // asked for as required.
    EXPECT_EQ(ResolveOptionalExport(h, "ASIGetExpStatus"), nullptr);
    try {
        ResolveVendorExport(h, kAsi, "ASIGetExpStatus");
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(),
                     "libASICamera2.so: function ASIGetExpStatus is missing (different SDK version?)");
    }
}

// The load-once state is process-wide, so these run in a fresh process each.
TEST(VendorSdkLoaderDeathTest, MissingRequiredFunctionFailsAndTheNextUseLoadsAgain) {
    // This style starts the test program anew for the child, so nothing has been loaded there yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells what went wrong: 2 the incomplete library was accepted, 3 another error
    // text, 4 a wrong path after the second load, 5 the second load threw.
    EXPECT_EXIT(
        {
            UseFakeSdk("asi_missing");
            int code = 0;
            try {
                LoadAsiSdk();
                code = 2;
            } catch (const ECameraError& e) {
                if (std::string(e.what()).find("function ASIGetExpStatus is missing") == std::string::npos)
                    code = 3;
            }
            UseFakeSdk("asi_noopt"); // lacks only the optional function
            try {
                LoadAsiSdk();
                if (AsiLoadedPath() != FakeSdkDir("asi_noopt") + "/" + kAsi) code = 4;
            } catch (...) {
                code = 5;
            }
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VendorSdkLoaderDeathTest, QhyLogSettingsAndInitialisationFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The log level and folder are globals read while loading, so they are set first. The expected
    // calls show 300 limited to 255, a slash added to the folder, and the log set up before
    // InitResource. The second LoadQhySdk must succeed, so a failed initialisation is not
    // remembered.
    EXPECT_EXIT(
        {
            UseFakeSdk("qhy");
            auto setInit = FakeFn<FakeQhy_SetInitResult_t>("qhy", "libqhyccd.so", "FakeQhy_SetInitResult");
            auto log = FakeFn<FakeQhy_Log_t>("qhy", "libqhyccd.so", "FakeQhy_Log");
            QhyLogLevel = 300;
            QhyLogFolder = "/tmp/zorv-qhy-logs";
            setInit(5);
            int code = 0;
            try {
                LoadQhySdk();
                code = 2;
            } catch (const ECameraError& e) {
                if (std::string(e.what()) != "QHY: SDK initialization failed") code = 3;
            }
            setInit(0);
            LoadQhySdk();
            const std::string calls = log();
            if (calls.find("LogPath /tmp/zorv-qhy-logs/\nLogLevel 255\nLogFile 1\nInitResource\n") ==
                std::string::npos)
                code = 4;
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VendorSdkExpand, BytesAndWordsAndShortBuffers) {
    TQXFrame f;
    const uint8_t bytes[6] = {0, 1, 2, 3, 254, 255};
    // The arguments are buffer, length in bytes, width, height and bytes per pixel. Single bytes
    // are widened without scaling, so 255 stays 255.
    ExpandRaw8(bytes, sizeof bytes, 3, 2, 1, f);
    EXPECT_EQ(f.Width, 3);
    EXPECT_EQ(f.Height, 2);
    EXPECT_EQ(f.Channels, 1);
    EXPECT_EQ(f.Data[5], 255);
    EXPECT_EQ(f.Data[4], 254);
    // Words are little-endian: 0x34, 0x12 gives 0x1234.
    const uint8_t words[4] = {0x34, 0x12, 0xff, 0xff};
    ExpandRaw8(words, sizeof words, 2, 1, 2, f);
    EXPECT_EQ(f.Data[0], 0x1234);
    EXPECT_EQ(f.Data[1], 0xffff);
    // 3 * 1 * 2 needs 6 bytes and only 4 are there. The next call is one byte short of 6. Both
    // must throw and not read past the end.
    EXPECT_THROW(ExpandRaw8(words, sizeof words, 3, 1, 2, f), ECameraError);
    EXPECT_THROW(ExpandRaw8(bytes, 5, 3, 2, 1, f), ECameraError);
}
