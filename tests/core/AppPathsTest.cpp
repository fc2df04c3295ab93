/*
 * These tests pin down where a program finds its configuration, data and help folders, how it
 * derives its name and version, and how files are replaced or copied into place. EnvVar and
 * CurrentDir change process-wide state for one scope, and tests that write files do so in a
 * TempDir of their own. The failing-fsync test does its work in a second process, started by
 * ReplaceFileReportsAFailedSync, and skips itself elsewhere. Some expectations depend on the test
 * program's own file name and folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "uAppPaths.h"

namespace fs = std::filesystem;
using zorvtest::ReadFileBytes;
using zorvtest::TempDir;
using zorvtest::WriteFileBytes;

namespace {

// Sets (or unsets) an environment variable for one test and restores it after.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // Copied before the change, because setenv may invalidate the pointer from getenv. An
        // unset variable leaves old_ without a value, which differs from one set to empty.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object; the tests pass
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Makes dir the working folder for a scope and then returns to the previous one. It has to end
// before the TempDir it points into, so that the process has left the folder when it is removed.
class CurrentDir {
public:
    explicit CurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

} // namespace

TEST(AppPaths, ConfigDirFollowsEnvironment) {
    TempDir dir;
    {
        CurrentDir cd(dir.path());
        // A relative value is resolved against the working folder, and the result ends in a slash
        // so that file names can be appended directly.
        EnvVar env("ZORV_CONFIG_DIR", "rel/cfg");
        EXPECT_EQ(ConfigDir(), (dir.path() / "rel/cfg").string() + "/");
        EXPECT_FALSE(fs::exists(dir.path() / "rel")); // ConfigDir does not create it
        EXPECT_EQ(ConfigFileName("ZorvCapture"), (dir.path() / "rel/cfg/ZorvCapture.cfg").string());
        EXPECT_TRUE(fs::is_directory(dir.path() / "rel/cfg")); // ConfigFileName does
        EXPECT_EQ(ProgramDataDir("ZorvCapture"), (dir.path() / "rel/cfg/ZorvCapture").string() + "/");
        EXPECT_TRUE(fs::is_directory(dir.path() / "rel/cfg/ZorvCapture"));
        // The last part of the path is exchanged: rel/cfg becomes rel/OldName.
        EXPECT_EQ(SiblingConfigDir("OldName"), (dir.path() / "rel/OldName").string() + "/");
        // The running program's own name stands in for an empty one.
        EXPECT_EQ(ConfigFile(), ConfigDir() + ProgramName() + ".cfg");
    }
    {
        // With the override unset, XDG_CONFIG_HOME is the base. The folder below it is
        // ZorvAnalyser even though the running program is core_tests.
        EnvVar env("ZORV_CONFIG_DIR", nullptr);
        EnvVar xdg("XDG_CONFIG_HOME", "/xdg/home");
        EXPECT_EQ(ConfigDir(), "/xdg/home/ZorvAnalyser/");
    }
    {
        // An empty override counts as unset, and a relative XDG_CONFIG_HOME is passed over, which
        // leaves .config under HOME.
        EnvVar env("ZORV_CONFIG_DIR", "");
        EnvVar xdg("XDG_CONFIG_HOME", "relative/ignored");
        EnvVar home("HOME", "/home/observer");
        EXPECT_EQ(ConfigDir(), "/home/observer/.config/ZorvAnalyser/");
    }
}

TEST(AppPaths, ConfigFolderThatCannotBeCreatedRaises) {
    TempDir dir;
    WriteFileBytes(dir.file("file"), "x");
    EnvVar env("ZORV_CONFIG_DIR", dir.file("file").c_str()); // a file where the folder should be
    EXPECT_THROW(ConfigFileName("A"), EInOutError);
    // This check is wider than the one before: Exception or anything derived from it will do.
    EXPECT_THROW(ProgramDataDir("A"), Exception);
}

TEST(AppPaths, ProgramNameTakesLetterCaseFromTheTable) {
    EXPECT_EQ(ProgramNameOf("/opt/zorv/zorvcapture"), "ZorvCapture");
    // The folder and the extension are dropped and letter case is ignored in the lookup; a name
    // that is not found keeps its own spelling, as the next two checks show.
    EXPECT_EQ(ProgramNameOf("/opt/zorv/ZORVANALYSER.bin"), "ZorvAnalyser");
    EXPECT_EQ(ProgramNameOf("/opt/zorv/zorvridaro"), "zorvridaro"); // not in the table
    EXPECT_EQ(ProgramNameOf("/opt/zorv/ZorvRidAro"), "ZorvRidAro");
    EXPECT_EQ(ProgramNameOf(""), "ZorvAnalyser");
    // Holds only while the test executable is called core_tests.
    EXPECT_EQ(ProgramName(), "core_tests");
}

TEST(AppPaths, FoldersBesideTheProgram) {
    const std::string exeDir = ExeDir();
    EXPECT_EQ(exeDir, fs::path(ExeFileName()).parent_path().string() + "/");
    EXPECT_EQ(HelpDir(), exeDir + "Help/");
    EXPECT_EQ(UserGuideFileName("ZorvCapture"), exeDir + "Help/ZorvCapture-UserGuide.pdf");
    // Comparing whole vectors fixes the order too: both paths beside the program come before the
    // bare name, which the dynamic loader would look up in its own search path.
    EXPECT_EQ(LibRawCandidates(),
              (std::vector<std::string>{exeDir + "dll/libraw.so", exeDir + "libraw.so", "libraw.so.20"}));
    EXPECT_FALSE(HostIsWindows);
    EXPECT_STREQ(ExeExtension, "");
}

TEST(AppPaths, FileVersionOnlyForOurOwnPrograms) {
    EXPECT_EQ(ExeFileVersion(), ZORV_VERSION);
    TempDir dir;
    // A copy of our program keeps its version; other files have none.
    fs::copy_file(ExeFileName(), dir.file("copy"));
    // The copy has another name and folder, so the version must come from the file's content.
    EXPECT_EQ(FileVersionOf(dir.file("copy")), ZORV_VERSION);
    EXPECT_EQ(FileVersionOf("/bin/sh"), "");
    EXPECT_EQ(FileVersionOf(dir.file("missing")), "");
    // A folder gives an empty version, like a missing file, and raises nothing.
    EXPECT_EQ(FileVersionOf(dir.path().string()), "");
}

TEST(AppPaths, ReplaceFileMovesOrReports) {
    TempDir dir;
    const std::string src = dir.file("a.fits.tmp"), dst = dir.file("a.fits");
    // Filled beforehand, so the checks show that a failure overwrites the message and a success
    // clears it.
    std::string err = "stale";
    EXPECT_FALSE(ReplaceFile(src, dst, err));
    // A missing source is reported under the source's name, whereas a failed move below names the
    // destination.
    EXPECT_EQ(err, "cannot write " + src);

    WriteFileBytes(dst, "old");
    WriteFileBytes(src, "new");
    EXPECT_TRUE(ReplaceFile(src, dst, err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(ReadFileBytes(dst), "new");
    EXPECT_FALSE(fs::exists(src));

    // A move that fails (here: over a folder that is not empty) keeps the finished data.
    fs::create_directories(dir.path() / "busy" / "inside");
    WriteFileBytes(src, "precious");
    EXPECT_FALSE(ReplaceFile(src, dir.file("busy"), err));
    EXPECT_EQ(err, "cannot replace " + dir.file("busy"));
    EXPECT_EQ(ReadFileBytes(src), "precious");
}

// A failed fsync of the temporary or of the folder fails the save: the old file (or no file)
// stays and the temporary is gone. Runs inside ReplaceFileReportsAFailedSync.
TEST(AppPathsFailingFsync, SaveFailsAndKeepsTheOldFile) {
    TempDir dir;
    // An empty path makes nothing fail, so this call only asks whether the preloaded library is
    // present.
    if (!zorvtest::FailFsync("")) GTEST_SKIP() << "runs inside ReplaceFileReportsAFailedSync";
    // files makes the sync of the temporary fail, folders that of the folder holding it; oldFile
    // says whether the destination exists beforehand.
    struct Case {
        const char* what;
        bool files, folders, oldFile;
    } cases[] = {{"temporary", true, false, true},
                 {"folder", false, true, true},
                 {"folder of a new name", false, true, false},
                 {"both", true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path sub = dir.path() / c.what;
        fs::create_directory(sub);
        const std::string src = (sub / "a.fits.tmp").string(), dst = (sub / "a.fits").string();
        if (c.oldFile) WriteFileBytes(dst, "old");
        WriteFileBytes(src, "new");
        // Switched on only after the files are prepared, and only for this case's folder.
        ASSERT_TRUE(zorvtest::FailFsync(sub.string(), c.files, c.folders));
        std::string err;
        EXPECT_FALSE(ReplaceFile(src, dst, err));
        // The tail is the system's text for EIO, the error the preloaded library returns.
        EXPECT_EQ(err, "cannot write " + dst + ": Input/output error");
        EXPECT_FALSE(fs::exists(src));
        if (c.oldFile)
            EXPECT_EQ(ReadFileBytes(dst), "old");
        else
            EXPECT_FALSE(fs::exists(dst));
        // Counting the entries also catches leftovers under any other name: just the old file may
        // remain, or nothing.
        EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), c.oldFile ? 1 : 0);
        // The same save goes through once the disk works again.
        zorvtest::FailFsync("");
        WriteFileBytes(src, "new");
        EXPECT_TRUE(ReplaceFile(src, dst, err)) << err;
        EXPECT_EQ(ReadFileBytes(dst), "new");
        EXPECT_FALSE(fs::exists(src));
    }
}

TEST(AppPaths, ReplaceFileReportsAFailedSync) {
    // The inner test has a suite name of its own, so this filter does not match the outer test;
    // otherwise each run would start another.
    EXPECT_TRUE(zorvtest::InnerRunPassed(zorvtest::RunSelfWithFailingFsync("AppPathsFailingFsync.*")));
}

TEST(AppPaths, CopyFirstExistingTakesTheFirstUsableCandidate) {
    TempDir dir;
    // The folder "new" does not exist yet, so the copy has to create it.
    const std::string target = dir.file("new/ZorvCapture.cfg");
    WriteFileBytes(dir.file("old1.cfg"), "first");
    WriteFileBytes(dir.file("old2.cfg"), "second");

    // The target itself, spelled otherwise, and missing or empty names are skipped.
    const std::string sameAsTarget = dir.file("new/../new/ZorvCapture.cfg");
    // The result is the candidate that was used. The search stops there, so old2.cfg is never
    // copied.
    EXPECT_EQ(CopyFirstExisting(target, {"", dir.file("nothing.cfg"), sameAsTarget, dir.file("old1.cfg"),
                                         dir.file("old2.cfg")}),
              dir.file("old1.cfg"));
    EXPECT_EQ(ReadFileBytes(target), "first");
    // The source is still there: it is copied, not moved.
    EXPECT_EQ(ReadFileBytes(dir.file("old1.cfg")), "first");

    // An existing target: nothing is copied.
    EXPECT_EQ(CopyFirstExisting(target, {dir.file("old2.cfg")}), "");
    EXPECT_EQ(ReadFileBytes(target), "first");
    EXPECT_EQ(CopyFirstExisting("", {dir.file("old2.cfg")}), "");

    // A candidate that cannot be read (a folder) ends the search without a partial target.
    fs::create_directory(dir.path() / "folder.cfg");
    const std::string target2 = dir.file("t2.cfg");
    // The readable old2.cfg further on is not tried, and the empty result says that nothing was
    // copied.
    EXPECT_EQ(CopyFirstExisting(target2, {dir.file("folder.cfg"), dir.file("old2.cfg")}), "");
    EXPECT_FALSE(fs::exists(target2));
}

TEST(AppPaths, PerfCounterAdvances) {
    // One tick is a nanosecond.
    EXPECT_EQ(PerfCounterFrequency(), 1000000000);
    const int64_t a = ReadPerfCounter();
    ::usleep(2000);
    // The bound is 1000000000 / 1000 = 1000000 ticks, or 1 ms, half of the time slept. There is no
    // upper bound, because a sleep may last longer on a busy machine.
    EXPECT_GE(ReadPerfCounter() - a, PerfCounterFrequency() / 1000);
}
