#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ZorvProcess.h"
#include "uAppPaths.h"
#include "uInstance.h"

extern char** environ;

namespace fs = std::filesystem;
using zorvtest::ReadFileBytes;
using zorvtest::TempDir;
using zorvtest::WriteFileBytes;

namespace {

// A start-up in a home of its own: HOME, XDG_CONFIG_HOME and ZORV_CONFIG_DIR all point into a
// temporary folder (the configuration folder is <tmp>/cfg/ZorvAnalyser, so the old names'
// folders are <tmp>/cfg/Zenquil and <tmp>/cfg/Quexal), restored afterwards.
class InstanceHome : public ::testing::Test {
protected:
    void SetUp() override {
        Keep("HOME", (tmp.path() / "home").string());
        Keep("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
        Keep("ZORV_CONFIG_DIR", cfgDir().string());
    }
    void TearDown() override {
        ReleaseInstance();
        for (auto& [name, old] : saved) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void Keep(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    fs::path cfgDir() const { return tmp.path() / "cfg" / "ZorvAnalyser"; }
    fs::path settings() const { return cfgDir() / "ZorvCapture.cfg"; }
    fs::path dataDir() const { return cfgDir() / "ZorvCapture"; }
    fs::path oldDir(const std::string& name) const { return tmp.path() / "cfg" / name; }
    static void Put(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        WriteFileBytes(file.string(), bytes);
    }

    TempDir tmp;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// A process of our own, started without closing any descriptor (so that only close-on-exec
// keeps ours out of it), killed and reaped by its id.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    }
    ~Child() { Stop(); }
    pid_t pid() const { return pid_; }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

// The id of a process that has ended and been reaped.
int32_t ReapedPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    ::waitpid(pid, nullptr, 0);
    return int32_t(pid);
}

// Until the process has executed its image (a fresh spawn may still show the parent's).
bool WaitForImage(pid_t pid, const std::string& stem) {
    for (int i = 0; i < 3000; ++i) {
        if (fs::path(ProcessImagePath(pid)).stem() == stem) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST_F(InstanceHome, LockFileIsExclusiveAndDroppedOnClose) {
    const std::string lock = (tmp.path() / "a" / "b" / "instance.pid.lock").string();
    const int first = OpenLockFile(lock);
    ASSERT_NE(first, -1);
    EXPECT_TRUE(fs::is_regular_file(lock)); // folders and the empty file were created
    EXPECT_EQ(fs::file_size(lock), 0u);
    EXPECT_TRUE(::fcntl(first, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(OpenLockFile(lock), -1); // a second open in the same process fails too

    // Another process cannot take it either.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t other = fork();
    if (other == 0) {
        const char answer = OpenLockFile(lock) == -1 ? 'n' : 'y';
        (void)!::write(pipeFds[1], &answer, 1);
        _exit(0);
    }
    char answer = '?';
    ASSERT_EQ(::read(pipeFds[0], &answer, 1), 1);
    ::waitpid(other, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(answer, 'n');

    CloseLockFile(first);
    CloseLockFile(-1); // no effect
    const int again = OpenLockFile(lock);
    EXPECT_NE(again, -1);
    CloseLockFile(again);

    EXPECT_EQ(OpenLockFile(""), -1);
    Put(tmp.path() / "file", "x"); // a file where a folder should be
    EXPECT_EQ(OpenLockFile((tmp.path() / "file" / "instance.pid.lock").string()), -1);
}

TEST_F(InstanceHome, LockIsNotKeptByStartedPrograms) {
    const std::string lock = (dataDir() / "instance.pid.lock").string();
    for (const bool viaZorvProcess : {true, false}) {
        SCOPED_TRACE(viaZorvProcess ? "TZorvProcess" : "plain spawn");
        int fd = OpenLockFile(lock);
        ASSERT_NE(fd, -1);
        TZorvProcess process;
        std::optional<Child> child;
        pid_t pid = 0;
        if (viaZorvProcess) {
            ASSERT_TRUE(process.Start("/bin/sleep", {"30"}, "")) << process.LastError;
            pid = process.ProcessID;
        } else {
            child.emplace(std::vector<std::string>{"/bin/sleep", "30"});
            pid = child->pid();
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForImage(pid, "sleep"));
        CloseLockFile(fd);
        // The child still runs; had it inherited the descriptor, it would hold the lock now.
        fd = OpenLockFile(lock);
        EXPECT_NE(fd, -1);
        CloseLockFile(fd);
        ::kill(pid, SIGKILL);
        if (viaZorvProcess) {
            while (process.IsRunning())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

TEST_F(InstanceHome, PidFileTexts) {
    const struct {
        const char* text;
        int32_t pid;
    } cases[] = {
        {"1234\n", 1234},
        {"  1234 \r\n", 1234},
        {"\t42", 42},
        {"7\n99\n", 7},
        {"", 0},
        {"\n55\n", 0},
        {"abc\n", 0},
        {"12abc\n", 0},
        {"1 2\n", 0},
        {"-5\n", -5},
        {"+8\n", 8},
        {"99999999999\n", 0},
        {"2147483647\n", 2147483647},
    };
    const std::string path = (tmp.path() / "instance.pid").string();
    for (const auto& c : cases) {
        WriteFileBytes(path, c.text);
        EXPECT_EQ(ReadPidFile(path), c.pid) << '"' << c.text << '"';
    }
    EXPECT_EQ(ReadPidFile((tmp.path() / "missing").string()), 0);
    EXPECT_EQ(ReadPidFile(tmp.path().string()), 0); // a folder

    const std::string deep = (tmp.path() / "x" / "y" / "instance.pid").string();
    ASSERT_TRUE(WritePidFile(deep));
    EXPECT_EQ(ReadFileBytes(deep), std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(WritePidFile((tmp.path() / "x" / "y" / "instance.pid" / "sub").string()));

    // Only our own id file is removed.
    WriteFileBytes(path, "1\n");
    RemovePidFile(path);
    EXPECT_TRUE(fs::exists(path));
    WriteFileBytes(path, "garbage");
    RemovePidFile(path);
    EXPECT_TRUE(fs::exists(path));
    RemovePidFile(deep);
    EXPECT_FALSE(fs::exists(deep));
    RemovePidFile(deep); // missing: nothing happens
}

TEST_F(InstanceHome, ProcessesThatDoAndDoNotCountAsAnInstance) {
    const std::string pidPath = (dataDir() / "instance.pid").string();
    const auto answer = [&](int32_t pid, int32_t& read) {
        Put(pidPath, std::to_string(pid) + "\n");
        return OtherInstanceRunning(pidPath, "ZorvCapture", read);
    };
    int32_t read = -1;

    EXPECT_FALSE(OtherInstanceRunning(pidPath, "ZorvCapture", read));
    EXPECT_EQ(read, 0); // no file

    const int32_t reaped = ReapedPid();
    EXPECT_FALSE(IsProcessAlive(reaped));
    EXPECT_FALSE(answer(reaped, read));
    EXPECT_EQ(read, reaped); // the id read is kept

    EXPECT_FALSE(answer(int32_t(::getpid()), read));
    EXPECT_FALSE(IsProcessAlive(0));
    EXPECT_FALSE(IsProcessAlive(-1));

    Child sleep({"/bin/sleep", "30"});
    ASSERT_TRUE(WaitForImage(sleep.pid(), "sleep"));
    EXPECT_TRUE(IsProcessAlive(sleep.pid()));
    EXPECT_FALSE(answer(sleep.pid(), read)); // alive, but another program

    // A copy of sleep whose name is ours in other letters and with an extension.
    const fs::path copy = tmp.path() / "bin" / "ZORVCAPTURE.exe";
    fs::create_directories(copy.parent_path());
    fs::copy_file("/bin/sleep", copy);
    Child impostor({copy.string(), "30"});
    ASSERT_TRUE(WaitForImage(impostor.pid(), "ZORVCAPTURE"));
    EXPECT_TRUE(answer(impostor.pid(), read));
    EXPECT_EQ(read, impostor.pid());

    // Still ours after its file was replaced (the kernel then adds " (deleted)").
    fs::remove(copy);
    EXPECT_EQ(ProcessImagePath(impostor.pid()), copy.string());
    EXPECT_TRUE(answer(impostor.pid(), read));

    // A zombie is no instance.
    impostor.Stop();
    const pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    for (int i = 0; i < 3000 && IsProcessAlive(zombie); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(IsProcessAlive(zombie));
    EXPECT_FALSE(answer(zombie, read));
    ::waitpid(zombie, nullptr, 0);
}

TEST_F(InstanceHome, ImagePathFallsBackToTheCommandLine) {
    EXPECT_EQ(ProcessImagePath(int32_t(::getpid())), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(ProcessImagePath(ReapedPid()), "");
    // A process whose exe link cannot be read (another user's, a kernel-protected one) still
    // names its program through argv[0].
    // A live process whose program cannot be told at all (a kernel thread) may be the holder:
    // the warning of a taken lock names it.
    bool sawUnreadable = false, sawUnknown = false;
    const std::string pidPath = (tmp.path() / "instance.pid").string();
    for (int32_t pid = 1; pid < 4096 && !(sawUnreadable && sawUnknown); ++pid) {
        std::error_code ec;
        const std::string base = "/proc/" + std::to_string(pid);
        if (!fs::exists(base, ec)) continue;
        if (!fs::read_symlink(base + "/exe", ec).empty() || !ec) continue;
        const std::string cmdline = ReadFileBytes(base + "/cmdline");
        if (!cmdline.empty() && !sawUnreadable) {
            sawUnreadable = true;
            EXPECT_EQ(ProcessImagePath(pid), cmdline.substr(0, cmdline.find('\0')));
        } else if (cmdline.empty() && !sawUnknown && IsProcessAlive(pid)) {
            sawUnknown = true;
            EXPECT_EQ(ProcessImagePath(pid), "");
            WriteFileBytes(pidPath, std::to_string(pid) + "\n");
            int32_t read = 0;
            EXPECT_TRUE(OtherInstanceRunning(pidPath, "ZorvCapture", read));
        }
    }
    if (!sawUnreadable) GTEST_SKIP() << "every exe link with a command line is readable here";
}

TEST_F(InstanceHome, ClaimWritesTheIdAndReleaseRemovesIt) {
    int32_t other = -1;
    ASSERT_TRUE(ClaimInstance(other));
    EXPECT_EQ(other, 0);
    EXPECT_EQ(PidFile, (dataDir() / "instance.pid").string());
    EXPECT_NE(LockHandle, -1);
    EXPECT_EQ(ReadFileBytes(PidFile), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(OpenLockFile(PidFile + ".lock"), -1);

    ReleaseInstance();
    EXPECT_EQ(LockHandle, -1);
    EXPECT_FALSE(fs::exists(PidFile));
    const int fd = OpenLockFile(PidFile + ".lock");
    EXPECT_NE(fd, -1);

    // While the lock is held elsewhere, the claim fails and writes nothing.
    ASSERT_FALSE(ClaimInstance(other));
    EXPECT_EQ(other, 0);
    EXPECT_EQ(LockHandle, -1);
    EXPECT_FALSE(fs::exists(PidFile));
    CloseLockFile(fd);
}

TEST_F(InstanceHome, StaleIdFilesAndLiveInstances) {
    const fs::path pidPath = dataDir() / "instance.pid";
    int32_t other = -1;

    // Left behind by a crash, or naming a live program of another name: the start goes on.
    Child sleep({"/bin/sleep", "30"});
    ASSERT_TRUE(WaitForImage(sleep.pid(), "sleep"));
    for (const int32_t stale : {ReapedPid(), int32_t(sleep.pid())}) {
        Put(pidPath, std::to_string(stale) + "\n");
        ASSERT_TRUE(ClaimInstance(other)) << stale;
        EXPECT_EQ(ReadFileBytes(pidPath.string()), std::to_string(::getpid()) + "\n");
        ReleaseInstance();
    }

    // The lock decides, not the id file: a live process that the id file names, even one named
    // like us, does not block the start while the lock is free (an id left behind may belong to
    // any process after a reboot).
    const fs::path copy = tmp.path() / "zorvcapture";
    fs::copy_file("/bin/sleep", copy);
    Child running({copy.string(), "30"});
    ASSERT_TRUE(WaitForImage(running.pid(), "zorvcapture"));
    Put(pidPath, std::to_string(running.pid()) + "\n");
    ASSERT_TRUE(ClaimInstance(other));
    EXPECT_EQ(other, 0);
    EXPECT_NE(LockHandle, -1);
    EXPECT_EQ(ReadFileBytes(pidPath.string()), std::to_string(::getpid()) + "\n");
    ReleaseInstance();

    // While the lock is held, the warning names the process of the id file when it is a live
    // ZorvCapture, and nobody when it is not.
    const int held = OpenLockFile(pidPath.string() + ".lock");
    ASSERT_NE(held, -1);
    for (const auto& [named, shown] : {std::pair<int32_t, int32_t>{int32_t(running.pid()), int32_t(running.pid())},
                                       std::pair<int32_t, int32_t>{int32_t(sleep.pid()), 0}}) {
        Put(pidPath, std::to_string(named) + "\n");
        EXPECT_FALSE(ClaimInstance(other));
        EXPECT_EQ(other, shown);
        EXPECT_EQ(LockHandle, -1);
        EXPECT_EQ(ReadFileBytes(pidPath.string()), std::to_string(named) + "\n");
    }
    CloseLockFile(held);

    // Two configuration folders are two instances.
    running.Stop();
    ASSERT_TRUE(ClaimInstance(other));
    const std::string firstPid = PidFile;
    const int firstLock = LockHandle;
    ::setenv("ZORV_CONFIG_DIR", (tmp.path() / "other").c_str(), 1);
    EXPECT_TRUE(ClaimInstance(other));
    EXPECT_NE(PidFile, firstPid);
    ReleaseInstance();
    CloseLockFile(firstLock);
}

TEST_F(InstanceHome, ZenquilFolderMigratesOnce) {
    Put(oldDir("Zenquil") / "ZENQUIL.CFG", "[View]\nLanguage=de\n");
    Put(oldDir("Zenquil") / "stars.dat", "stars");
    Put(oldDir("Zenquil") / "sub" / "inner.dat", "inner");
    Put(oldDir("Quexal") / "Quexal.cfg", "[Quexal]\n");

    MigrateOldConfig("ZorvCapture");
    EXPECT_EQ(ReadFileBytes(settings().string()), "[View]\nLanguage=de\n");
    EXPECT_EQ(ReadFileBytes((dataDir() / "stars.dat").string()), "stars");
    EXPECT_FALSE(fs::exists(dataDir() / "sub"));
    EXPECT_FALSE(fs::exists(dataDir() / "inner.dat"));
    EXPECT_TRUE(fs::exists(oldDir("Zenquil") / "ZENQUIL.CFG")); // nothing moved

    // With the settings file present nothing is read any more.
    fs::remove(dataDir() / "stars.dat");
    Put(oldDir("Zenquil") / "more.dat", "more");
    MigrateOldConfig("ZorvCapture");
    EXPECT_FALSE(fs::exists(dataDir() / "stars.dat"));
    EXPECT_FALSE(fs::exists(dataDir() / "more.dat"));
    EXPECT_EQ(ReadFileBytes(settings().string()), "[View]\nLanguage=de\n");
}

TEST_F(InstanceHome, MigrationSourcesInOrder) {
    const struct {
        const char* name;
        bool xdgFile, homeFile, zenquilCfg, quexalCfg;
        bool unsetXdg;
        const char* expected;
    } cases[] = {
        {"old toolkit file first", true, false, true, true, false, "xdg"},
        {"home when XDG_CONFIG_HOME is unset", false, true, true, true, true, "home"},
        {"home ignored while XDG_CONFIG_HOME is set", false, true, false, true, false, "quexal"},
        {"Zenquil before Quexal", false, false, true, true, false, "zenquil"},
        {"Quexal last", false, false, false, true, false, "quexal"},
        {"nothing anywhere", false, false, false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        ::setenv("HOME", (root.path() / "home").c_str(), 1);
        if (c.unsetXdg)
            ::unsetenv("XDG_CONFIG_HOME");
        else
            ::setenv("XDG_CONFIG_HOME", (root.path() / "xdg").c_str(), 1);
        const fs::path cfg = root.path() / "cfg" / "ZorvAnalyser";
        ::setenv("ZORV_CONFIG_DIR", cfg.c_str(), 1);
        if (c.xdgFile) Put(root.path() / "xdg" / "ZorvCapture" / "ZorvCapture.cfg", "xdg");
        if (c.homeFile) Put(root.path() / "home" / ".config" / "ZorvCapture" / "ZorvCapture.cfg", "home");
        if (c.zenquilCfg) Put(root.path() / "cfg" / "Zenquil" / "Zenquil.cfg", "zenquil");
        Put(root.path() / "cfg" / "Zenquil" / "extra.txt", "extra");
        if (c.quexalCfg) Put(root.path() / "cfg" / "Quexal" / "Quexal.cfg", "quexal");

        MigrateOldConfig("ZorvCapture");
        const fs::path target = cfg / "ZorvCapture.cfg";
        if (c.expected)
            EXPECT_EQ(ReadFileBytes(target.string()), c.expected);
        else
            EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(fs::is_directory(cfg)); // created in every case
        // Zenquil's other files come along whenever the Zenquil step runs.
        const bool zenquilRan = std::string(c.expected ? c.expected : "") != "xdg" &&
                                std::string(c.expected ? c.expected : "") != "home";
        EXPECT_EQ(fs::exists(cfg / "ZorvCapture" / "extra.txt"), zenquilRan);
    }
}

TEST_F(InstanceHome, FailedZenquilCopyLeavesNoPartialFile) {
    // Opens as a file but cannot be read: the copy starts and fails.
    fs::create_directories(oldDir("Zenquil"));
    fs::create_symlink("/proc/self/mem", oldDir("Zenquil") / "broken.dat");
    Put(oldDir("Zenquil") / "good.dat", "good");
    Put(dataDir() / "kept.dat", "mine");
    Put(oldDir("Zenquil") / "kept.dat", "theirs");

    const std::string target = settings().string();
    MigrateFromZenquil(target, "ZorvCapture");
    EXPECT_FALSE(fs::exists(dataDir() / "broken.dat"));
    EXPECT_EQ(ReadFileBytes((dataDir() / "good.dat").string()), "good");
    EXPECT_EQ(ReadFileBytes((dataDir() / "kept.dat").string()), "mine"); // never overwritten
    EXPECT_FALSE(fs::exists(target));

    // A special file is no settings file and must not stall the start-up.
    ASSERT_EQ(::mkfifo((oldDir("Zenquil") / "pipe").c_str(), 0600), 0);
    MigrateFromZenquil(target, "ZorvCapture");
    EXPECT_FALSE(fs::exists(dataDir() / "pipe"));
}
