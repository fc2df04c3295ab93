/*
 * Gives INDI client tests something to connect to, either scripted or real. The scripted server
 * runs one accepting thread plus one thread per connection; each of these first writes the bytes
 * stored so far, then matches what it receives against the reply rules. Its rules, open
 * descriptors and received text are shared under one lock, which is released before bytes are
 * written to a socket. The process wrapper picks a port, spawns indiserver in its own process
 * group with a private HOME, probes the port until it accepts, and starts over on another port if
 * that fails.
 */
#include "IndiTestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace indtest {

namespace {

// Port 0 lets bind pick a free port, which the caller then reads back with getsockname.
sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

// The socket is closed again before the return, so the port is not reserved: another process may
// take it before the caller binds it.
int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Each probe that succeeds is closed at once, so the server under test sees one short connection
// without data. A timeout of 0 returns false without trying.
bool WaitForPort(int Port, int TimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // A new socket for each try, because a socket whose connect failed cannot portably be used
        // to connect again.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(Port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string Base64(const std::string& bytes, size_t lineLen) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5 and
    // 46, so "TWFu". The test adds to i rather than subtracting from size(), which would wrap
    // around for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the neighbouring
        // bits.
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    // One byte left over gives two characters and two pads ("M" is "TQ=="); two bytes give three
    // characters and one pad ("Ma" is "TWE=").
    if (i + 1 == bytes.size()) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    // Must return here: with a step of 0 the loop below would not advance.
    if (lineLen == 0) return out;
    std::string broken;
    // The last line ends with a newline too, even when it is shorter than lineLen.
    for (size_t k = 0; k < out.size(); k += lineLen) broken += out.substr(k, lineLen) + "\n";
    return broken;
}

// The generator state belongs to the caller, so the same seed asks for the same chunk sizes again
// and a failing split can be repeated.
void WriteInRandomChunks(int fd, const std::string& Bytes, uint32_t& Seed) {
    size_t i = 0;
    while (i < Bytes.size()) {
        Seed = Seed * 1103515245u + 12345u;
        // Takes the upper half of the state because the low bits of such a generator repeat after
        // short periods. The remainder is 0 to 96, hence 1 to 97 bytes.
        size_t n = 1 + (Seed >> 16) % 97;
        n = std::min(n, Bytes.size() - i);
        // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that
        // would end the test program.
        const ssize_t w = ::send(fd, Bytes.data() + i, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        i += size_t(w);
    }
}

// ---------------------------------------------------------------------------------------------

TScriptedServer::TScriptedServer() {
    Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Loopback(0);
    ::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(Listener, 8);
    socklen_t len = sizeof(a);
    ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Started last, as the thread uses the listener; the port is already known when the
    // constructor returns.
    Acceptor = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first so that Clients no longer grows while it is walked. Shutting the
// connections down then wakes their threads, and the listener is closed once nobody polls it.
TScriptedServer::~TScriptedServer() {
    Stop = true;
    ::shutdown(Listener, SHUT_RDWR);
    Acceptor.join();
    DropClients();
    for (auto& t : Clients) t.join();
    ::close(Listener);
}

void TScriptedServer::AcceptLoop() {
    while (!Stop) {
        pollfd p{Listener, POLLIN, 0};
        // The 50 ms limit bounds how long a set Stop flag can go unnoticed.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(Listener, nullptr, nullptr);
        if (fd < 0) continue;
        // Counts from 1, which leaves 0 free to mean "any connection" in a rule.
        const int index = ++FConnections;
        std::string initial;
        {
            // Registering the descriptor and copying Initial under one lock means that bytes given
            // to SendToAll reach this connection by one route only: through Initial if they came
            // earlier, through OpenFds if later.
            std::lock_guard<std::mutex> g(Lock);
            OpenFds.push_back(fd);
            initial = Initial;
        }
        Clients.emplace_back([this, fd, initial, index] {
            WriteChunked(fd, initial);
            ServeClient(fd, index);
        });
    }
}

void TScriptedServer::WriteChunked(int fd, const std::string& Bytes) {
    uint32_t seed;
    {
        std::lock_guard<std::mutex> g(Lock);
        // Each write takes its own seed (12345, then 12346 and so on), so the lock need not be
        // held while sending.
        seed = Seed++;
    }
    WriteInRandomChunks(fd, Bytes, seed);
}

void TScriptedServer::ServeClient(int fd, int index) {
    std::string mine; // this connection's input not yet matched
    char buf[4096];
    while (!Stop) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        if (r == 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        std::vector<std::string> replies;
        {
            std::lock_guard<std::mutex> g(Lock);
            FReceived.append(buf, size_t(n));
            mine.append(buf, size_t(n));
            // Answers the earliest match first, then drops the input up to its end. With "abXcdY"
            // and triggers Y and X, X is answered first, "cdY" remains, then Y is answered. On a
            // tie the rule added first wins. Unmatched input stays, so a trigger split over two
            // receives is still found.
            for (;;) {
                size_t best = std::string::npos;
                const TRule* rule = nullptr;
                for (const auto& rl : Rules) {
                    if (rl.OnlyConnection > 0 && rl.OnlyConnection != index) continue;
                    const size_t at = mine.find(rl.Trigger);
                    if (at != std::string::npos && (best == std::string::npos || at < best)) {
                        best = at;
                        rule = &rl;
                    }
                }
                if (!rule) break;
                replies.push_back(rule->Reply);
                mine.erase(0, best + rule->Trigger.size());
            }
        }
        Cond.notify_all();
        // Sent after the lock is released, because WriteChunked takes the same non-recursive
        // mutex.
        for (const auto& rp : replies) WriteChunked(fd, rp);
    }
    {
        // Removed before the close, so that DropClients cannot shut down a descriptor number that
        // has been reused.
        std::lock_guard<std::mutex> g(Lock);
        OpenFds.erase(std::remove(OpenFds.begin(), OpenFds.end(), fd), OpenFds.end());
    }
    ::close(fd);
}

void TScriptedServer::SendToAll(const std::string& Bytes) {
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> g(Lock);
        // Kept for later connections as well: each new one starts with everything sent so far.
        Initial += Bytes;
        fds = OpenFds;
    }
    for (int fd : fds) WriteChunked(fd, Bytes);
}

// A rule stays after it matched and can fire again. Trigger must not be empty, since it would
// match at position 0 without end.
void TScriptedServer::OnReceive(const std::string& Trigger, const std::string& Reply, int OnlyConnection) {
    std::lock_guard<std::mutex> g(Lock);
    Rules.push_back({Trigger, Reply, OnlyConnection});
}

void TScriptedServer::DropClients() {
    std::lock_guard<std::mutex> g(Lock);
    // Each connection's thread closes its own descriptor when it sees the end.
    for (int fd : OpenFds) ::shutdown(fd, SHUT_RDWR);
}

std::string TScriptedServer::Received() {
    std::lock_guard<std::mutex> g(Lock);
    return FReceived;
}

// Searches the whole history of all connections, so text that arrived before the call counts too.
bool TScriptedServer::WaitReceived(const std::string& Text, int TimeoutMs) {
    std::unique_lock<std::mutex> g(Lock);
    return Cond.wait_for(g, std::chrono::milliseconds(TimeoutMs),
                         [&] { return FReceived.find(Text) != std::string::npos; });
}

// ---------------------------------------------------------------------------------------------

namespace {

// A port below the ephemeral range (so that no client socket of a parallel test holds it) that
// can be bound on every address, as indiserver binds it.
int ServerPort(uint32_t& seed) {
    for (int i = 0; i < 200; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Gives 20000 to 31999; Linux starts its ephemeral ports at 32768 by default.
        const int port = 20000 + int((seed >> 8) % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        if (ok) return port;
    }
    return FreeTcpPort();
}

} // namespace

TIndiServerProcess::TIndiServerProcess(const std::vector<std::string>& Drivers) {
    // Without an installed indiserver nothing is spawned and Started() stays false.
    if (!std::filesystem::exists(kIndiServer)) return;
    // Process id and clock together make parallel test programs begin at different ports.
    uint32_t seed = uint32_t(::getpid()) * 2654435761u ^ uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 8 && Pid <= 0; ++attempt) {
        const int port = ServerPort(seed);
        // -u: the local (abstract unix) socket is machine-wide by default, so every server of a
        // parallel test run needs its own.
        std::vector<std::string> args = {kIndiServer, "-p", std::to_string(port), "-u", Home.file("indiserver.sock")};
        args.insert(args.end(), Drivers.begin(), Drivers.end());
        std::vector<char*> argv;
        // These pointers refer into args, which must stay unchanged until the spawn is done.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
        env.push_back("HOME=" + Home.path().string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = Home.file("indiserver.log");
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Appending keeps the output of earlier attempts. Standard error is duplicated from
        // descriptor 1, so this action has to come before that one.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        // Its own process group, so that stopping it also reaches the driver processes it forked.
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id equals the child's pid, which is what lets Stop
        // signal -Pid.
        posix_spawnattr_setpgroup(&at, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, kIndiServer, &fa, &at, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        if (rc != 0) return;
        Pid = pid;
        FPort = port;
        // Up when it accepts; a server that ended (its port was taken after all) is tried again.
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            // A match means the child has ended and been reaped, so Pid is cleared and Stop will
            // not signal a stale id.
            if (::waitpid(Pid, nullptr, WNOHANG) == Pid) {
                Pid = -1;
                break;
            }
            up = WaitForPort(port, 50);
        }
        if (!up) {
            Stop();
            continue;
        }
        // Give the drivers a moment to define their properties.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

TIndiServerProcess::~TIndiServerProcess() { Stop(); }

void TIndiServerProcess::Stop() {
    // Makes a second call harmless, and keeps -Pid from becoming 1, the init process, when Pid is
    // -1.
    if (Pid <= 0) return;
    ::kill(-Pid, SIGTERM);
    // Allows about 3 seconds (60 times 50 ms) for a normal end before the whole group is killed.
    for (int i = 0; i < 60; ++i) {
        int status = 0;
        if (::waitpid(Pid, &status, WNOHANG) == Pid) {
            Pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (Pid > 0) {
        ::kill(-Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
        Pid = -1;
    }
    FPort = 0;
}

std::string TIndiServerProcess::Log() const { return zorvtest::ReadFileBytes(Home.file("indiserver.log")); }

} // namespace indtest
