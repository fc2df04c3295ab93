/*
 * Starts real programs through TZorvProcess and checks the State, LastError, ProcessID and
 * ExitCode it leaves, along with the helpers for quoting, bundle paths and executable files. Where
 * a program runs to its end, the test polls IsRunning every 10 ms for up to 5 seconds before it
 * reads the exit code. Scripts live in temporary folders, while system programs supply a known run
 * time or exit code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "TestSupport.h"
#include "ZorvProcess.h"

namespace fs = std::filesystem;

TEST(ZorvProcess, MissingFilesAndFoldersDoNotStart) {
    zorvtest::TempDir dir;
    TZorvProcess p;
    EXPECT_FALSE(p.IsRunning());
    for (const std::string& path : {dir.file("no-such-program"), dir.path().string()}) {
        EXPECT_FALSE(p.Start(path, {}, ""));
        EXPECT_EQ(p.State, TZorvProcess::psStartFailed);
        EXPECT_EQ(p.LastError, "not an executable file: " + path);
    }
}

TEST(ZorvProcess, ArgumentsArriveUnquotedAndWithoutAShell) {
    zorvtest::TempDir dir;
    const std::string out = dir.file("args.txt");
    const std::string script = dir.file("echo.sh");
    {
        // The inner scope closes the script before it is started, because Linux refuses to execute
        // a file that is still open for writing.
        std::ofstream s(script);
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" << out << "\"\npwd >> \""
          << out << "\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    TZorvProcess p;
    ASSERT_TRUE(p.Start(script, {"--setup", "two words", "", "$(touch pwned)", "a\"b"}, "")) << p.LastError;
    EXPECT_EQ(p.State, TZorvProcess::psRunning);
    EXPECT_GT(p.ProcessID, 0);
    EXPECT_TRUE(p.LastError.empty());
    for (int i = 0; i < 500 && p.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.State, TZorvProcess::psEnded);
    EXPECT_EQ(p.ExitCode, 0);
    // Brackets make lost or split arguments visible: the empty one must print as []. The last line
    // is the working folder, here the script's own although none was given; pwd may print it with
    // links resolved, hence canonical.
    EXPECT_EQ(zorvtest::ReadFileBytes(out), "[--setup]\n[two words]\n[]\n[$(touch pwned)]\n[a\"b]\n" +
                                                fs::canonical(dir.path()).string() + "\n");
    EXPECT_FALSE(fs::exists(dir.file("pwned")));
}

TEST(ZorvProcess, SecondStartWhileRunningIsRefused) {
    TZorvProcess p;
    ASSERT_TRUE(p.Start("/bin/sleep", {"0.3"}, "/"));
    EXPECT_FALSE(p.Start("/bin/sleep", {"0.3"}, "/"));
    EXPECT_EQ(p.LastError, "the process is already running");
    for (int i = 0; i < 500 && p.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Once the first process has ended, the same object can start another.
    EXPECT_TRUE(p.Start("/bin/false", {}, "/"));
    for (int i = 0; i < 500 && p.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.ExitCode, 1);
}

TEST(ZorvProcess, QuotingAndBundles) {
    EXPECT_EQ(QuoteArgument("--setup"), "--setup");
    EXPECT_EQ(QuoteArgument("two words"), "\"two words\"");
    EXPECT_EQ(QuoteArgument(""), "\"\"");
    // The inner quotation mark is dropped, not escaped.
    EXPECT_EQ(QuoteArgument("a\"b c"), "\"ab c\"");
    zorvtest::TempDir dir;
    fs::create_directories(dir.path() / "Zorv.app");
    EXPECT_EQ(ResolveBundleExecutable(dir.file("Zorv.app") + "/"),
              (dir.path() / "Zorv.app" / "Contents" / "MacOS" / "Zorv").string());
    EXPECT_EQ(ResolveBundleExecutable("/bin/sh"), "/bin/sh");
    EXPECT_TRUE(IsExecutableFile("/bin/sh"));
    EXPECT_FALSE(IsExecutableFile(""));
}
