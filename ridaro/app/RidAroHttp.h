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
    // The parsed request (after rsDone); RemoteAddress is left to the caller.
    void Take(TRidAroRequest& Request);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
    TState Fail(int32_t Status, const std::string& Text);
};

class TRidAroHttp {
public:
    static constexpr int kListenQueue = 64;
    static constexpr int kAcceptIdleMs = 250;
    static constexpr int kMaxConnections = 256;
    static constexpr size_t kMaxHead = 8192;
    static constexpr uint64_t kMaxBody = 65536;
    static constexpr int kRequestTimeoutMs = 10000; // the whole request, head and body
    static constexpr int kSendStallMs = 30000; // a reply that makes no progress for this long is given up
    static constexpr int kDrainReadTimeoutMs = 1000;
    static constexpr int kDrainMs = 5000;

    // The time a client has for its whole request (tests shorten it).
    std::atomic<int> RequestTimeoutMs{kRequestTimeoutMs};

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
};

// One accepted socket on a thread of its own: reads one request, answers it, half-closes, drains
// and closes.
class TRidAroConnection : public TWorkerThread {
public:
    TRidAroConnection(TRidAroHttp& Server, int Socket, const std::string& RemoteAddress);
    ~TRidAroConnection() override;

protected:
    void Execute() override;

private:
    TRidAroHttp& FServer;
    int FSocket;
    std::string FRemote;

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
