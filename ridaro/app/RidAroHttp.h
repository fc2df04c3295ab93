// The simulator's HTTP/1.1 server: an IPv4 listener with its own accept loop (a poll tick so that
// the owner can end it), one thread per connection, requests parsed by Boost.Beast from our own
// reads, every reply closing its connection after a bounded drain of what the client still sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RidAroAlpaca.h"
#include "uWorkerThread.h"

using TRidAroHandler = std::function<void(const TRidAroRequest&, TRidAroResponse&)>;

class TRidAroConnection;

// Feeds the bytes of one request, as they arrive, to Beast's request parser with the server's
// limits (head 8 KiB, body 64 KiB, checked on the announced length before anything is read).
class TRidAroRequestReader {
public:
    enum TState { rsNeedMore, rsDone, rsFailed };
    int32_t ErrorStatus = 0; // the HTTP status to answer a failed request with
    std::string ErrorText;

    TRidAroRequestReader();
    ~TRidAroRequestReader();
    TRidAroRequestReader(const TRidAroRequestReader&) = delete;
    TRidAroRequestReader& operator=(const TRidAroRequestReader&) = delete;

    TState Feed(const char* Data, size_t Size);
    bool HeadDone() const;
    // The parsed request (after rsDone); RemoteAddress is left to the caller.
    void Take(TRidAroRequest& Request);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
    TState Fail(int32_t Status, const std::string& Text);
};

class TRidAroHttp {
public:
    // Pollers that connect anew in step (two hundred clients on the same timer) arrive as one
    // burst: a queue of 64 overflowed and the kernel dropped their SYNs, which cost each a
    // one-second retransmit. The kernel caps the queue at its somaxconn.
    static constexpr int kListenQueue = 4096;
    static constexpr int kAcceptIdleMs = 250;
    static constexpr int kMaxConnections = 256;
    static constexpr size_t kMaxHead = 8192;
    static constexpr uint64_t kMaxBody = 65536;
    static constexpr int kRequestTimeoutMs = 10000; // the whole request, head and body
    static constexpr int kHeadTimeoutMs = 3000;     // the head alone, from the accept
    // Connections of one peer address that wait for their request (or drain after the reply)
    // beyond the grace time; past this bound the oldest of them is closed.
    static constexpr int kMaxIdlePerPeer = 16;
    static constexpr int kIdleGraceMs = 250;
    // Loopback connections taken beyond kMaxConnections when nothing idle can be closed; they
    // are served only on the command channel.
    static constexpr int kLoopbackReserve = 32;
    static constexpr int kSendStallMs = 30000; // a reply that makes no progress for this long is given up
    static constexpr int kDrainReadTimeoutMs = 1000;
    static constexpr int kDrainMs = 5000;

    // The time a client has for its whole request and for its head (tests shorten them).
    std::atomic<int> RequestTimeoutMs{kRequestTimeoutMs};
    std::atomic<int> HeadTimeoutMs{kHeadTimeoutMs};

    // BindAddress empty = every IPv4 address; Port 0 = an ephemeral port.
    TRidAroHttp(const std::string& BindAddress, uint16_t Port, TRidAroHandler Handler,
                std::function<void()> OnAcceptIdle);
    // Closes the listener and waits for every connection thread.
    ~TRidAroHttp();
    TRidAroHttp(const TRidAroHttp&) = delete;
    TRidAroHttp& operator=(const TRidAroHttp&) = delete;

    // Binds and listens; raises Exception with the system's reason.
    void Listen();
    uint16_t BoundPort() const { return FBoundPort; }
    // The accept loop: runs until SetActive(false); OnAcceptIdle is called at every idle tick.
    void Run();
    void SetActive(bool On) { FActive.store(On); }
    bool Active() const { return FActive.load(); }
    // Ends the connections' waits for input early (request head, drain) and waits for every
    // connection thread to end.
    void StopConnections();
    int32_t LiveConnections();
    bool Stopping() const { return FStopping.load(); }
    const std::atomic<bool>& StoppingFlag() const { return FStopping; }
    // Runs one request through the handler (HTTP 500 for an escaping exception).
    void Handle(const TRidAroRequest& Request, TRidAroResponse& Response);

private:
    std::string FBindAddress;
    uint16_t FPort;
    uint16_t FBoundPort = 0;
    int FSocket = -1;
    TRidAroHandler FHandler;
    std::function<void()> FOnAcceptIdle;
    std::atomic<bool> FActive{true};
    std::atomic<bool> FStopping{false};
    std::mutex FConnLock;
    std::vector<std::unique_ptr<TRidAroConnection>> FConnections;

    void Reap();
    void RefuseBusy(int Socket);
    // Makes room for a connection of Peer: closes the peer's oldest idle connection past its
    // bound, and at the limit the oldest idle one of any peer. Answers whether the connection
    // is taken, and whether only the command channel may serve it. Under FConnLock.
    bool Admit(const std::string& Peer, bool& CommandOnly);
};

// One accepted socket on a thread of its own: reads one request, answers it, half-closes, drains
// and closes.
class TRidAroConnection : public TWorkerThread {
public:
    enum TPhase { cpRequest, cpBusy, cpDrain };

    TRidAroConnection(TRidAroHttp& Server, int Socket, const std::string& RemoteAddress, int64_t AcceptMs,
                      bool CommandOnly);
    ~TRidAroConnection() override;

    const std::string& Remote() const { return FRemote; }
    // Waiting for its request or draining after its reply since before Now - GraceMs, and not
    // closed yet; 0 when not idle, else the time it became so.
    int64_t IdleSince(int64_t Now, int GraceMs) const;
    bool Evicted() const { return FEvicted.load(); }
    // Ends the connection's wait at once (the socket is shut down; its thread closes it).
    void Evict();

protected:
    void Execute() override;

private:
    TRidAroHttp& FServer;
    std::mutex FSocketLock; // the socket is closed under it, so Evict never shuts down a reused number
    int FSocket;
    std::string FRemote;
    bool FCommandOnly;
    std::atomic<int> FPhase{cpRequest};
    std::atomic<int64_t> FPhaseMs;
    std::atomic<bool> FEvicted{false};

    void SetPhase(TPhase Phase);
    void CloseSocket();
    bool ReadRequest(TRidAroRequest& Request, TRidAroResponse& Error);
    void Drain();
};

// The thread of the accept loop.
class TRidAroHttpThread : public TWorkerThread {
public:
    explicit TRidAroHttpThread(TRidAroHttp& Server);
    ~TRidAroHttpThread() override;

protected:
    void Execute() override;

private:
    TRidAroHttp& FServer;
};

// Sends the reply's head and body (head and the first piece in one sendmsg, MSG_NOSIGNAL);
// false when the peer went away or stalled.
bool SendResponse(int Socket, const TRidAroResponse& Response, const std::atomic<bool>* Stopping);
// "HTTP/1.1 <status> <reason>" and the headers, ending with the blank line.
std::string ResponseHead(const TRidAroResponse& Response);
