// Servers the INDI tests talk to, all on 127.0.0.1: a scripted peer that replays recorded or
// hand-written streams in random chunk sizes and records what the client sends, and Debian's
// indiserver with simulator drivers, started and stopped by its process id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace indtest {

// Accepts connections on an ephemeral port; each accepted connection gets the same replies.
class TScriptedServer {
public:
    TScriptedServer();
    ~TScriptedServer();
    int Port() const { return FPort; }

    // Bytes written to every connection as soon as it is accepted (and to any open one now).
    void SendToAll(const std::string& Bytes);
    // Reply rule: when the client's accumulated input contains Trigger (after the last match),
    // Reply is written; with OnlyConnection n > 0 only on the n-th accepted connection.
    void OnReceive(const std::string& Trigger, const std::string& Reply, int OnlyConnection = 0);
    // Closes every open connection.
    void DropClients();
    // All bytes the client(s) sent, in order.
    std::string Received();
    // Waits until Received() contains Text.
    bool WaitReceived(const std::string& Text, int TimeoutMs);
    int Connections() const { return FConnections; }

private:
    struct TRule {
        std::string Trigger, Reply;
        int OnlyConnection;
    };
    void AcceptLoop();
    void ServeClient(int fd, int index);
    void WriteChunked(int fd, const std::string& Bytes);

    int Listener = -1;
    int FPort = 0;
    std::atomic<bool> Stop{false};
    std::atomic<int> FConnections{0};
    std::thread Acceptor;
    std::vector<std::thread> Clients;
    std::mutex Lock;
    std::condition_variable Cond;
    std::string Initial;
    std::vector<TRule> Rules;
    std::vector<int> OpenFds;
    std::string FReceived;
    uint32_t Seed = 12345;
};

// Standard base64 with padding; LineLen > 0 breaks it into lines of that many characters.
std::string Base64(const std::string& Bytes, size_t LineLen = 0);

// Writes Bytes to a socket in random chunks of 1 to 97 bytes.
void WriteInRandomChunks(int fd, const std::string& Bytes, uint32_t& Seed);

// indiserver with the simulator drivers; HOME is a temporary folder (the drivers write ~/.indi).
class TIndiServerProcess {
public:
    static constexpr const char* kIndiServer = "/usr/bin/indiserver";
    explicit TIndiServerProcess(const std::vector<std::string>& Drivers);
    ~TIndiServerProcess();
    bool Started() const { return Pid > 0 && FPort > 0; }
    int Port() const { return FPort; }
    // Stops the server (its process group) and waits for it.
    void Stop();
    std::string Log() const;

private:
    zorvtest::TempDir Home;
    pid_t Pid = -1;
    int FPort = 0;
};

// Tries to connect to 127.0.0.1:Port until TimeoutMs passes.
bool WaitForPort(int Port, int TimeoutMs);
int FreeTcpPort();

} // namespace indtest
