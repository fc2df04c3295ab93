// An Alpaca device and management server for the tests, on 127.0.0.1 and an ephemeral port. It
// answers with the Alpaca reply envelope from a table of members, records every request, and
// injects faults per member: Alpaca errors, HTTP statuses, raw or truncated bodies and slow
// replies. A UDP responder for discovery tests sits beside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace zorvtest {

struct TRecordedRequest {
    std::string Method;                        // "GET", "PUT"
    std::string Path;                          // e.g. "/api/v1/camera/0/gain"
    std::string Member;                        // last path element
    std::map<std::string, std::string> Params; // query or form parameters
    std::string Accept;
};

// How one member answers.
struct TMemberRule {
    bool HasValue = false;
    nlohmann::json Value;
    int32_t ErrorNumber = 0; // an Alpaca error in the envelope
    std::string ErrorMessage;
    int32_t HttpStatus = 0; // a status other than 200, with RawBody as body
    bool HasRaw = false;    // RawBody sent as it stands with RawContentType
    std::string RawBody;
    std::string RawContentType = "application/json";
    int64_t TruncateAt = -1; // announce the full length, send this many bytes, then close
    bool Chunked = false;    // RawBody in chunked transfer encoding
    int32_t DelayMs = 0;
};

class TAlpacaTestServer {
public:
    // KeepAliveTimeoutSec: the server closes an idle kept-alive connection after this time.
    explicit TAlpacaTestServer(int KeepAliveTimeoutSec = 5);
    ~TAlpacaTestServer();
    TAlpacaTestServer(const TAlpacaTestServer&) = delete;
    TAlpacaTestServer& operator=(const TAlpacaTestServer&) = delete;

    int Port() const { return FPort; }

    // Path of a device member: "/api/v1/<type>/<n>/<member>".
    static std::string Path(const std::string& Type, int Number, const std::string& Member);

    // Rules by path. A GET of a member without a rule answers Alpaca error 1024 (not
    // implemented); a PUT without a rule succeeds, and a PUT whose parameter is named like the
    // member (any case) stores that value for later GETs.
    void SetValue(const std::string& Path, const nlohmann::json& Value);
    void SetError(const std::string& Path, int32_t Number, const std::string& Message);
    void SetHttpStatus(const std::string& Path, int32_t Status, const std::string& Body);
    void SetRaw(const std::string& Path, const std::string& Body, const std::string& ContentType);
    void SetTruncated(const std::string& Path, const std::string& Body, const std::string& ContentType,
                      int64_t SendBytes);
    void SetChunked(const std::string& Path, const std::string& Body, const std::string& ContentType);
    void SetDelay(const std::string& Path, int32_t DelayMs);
    void Clear(const std::string& Path);
    // A value of the member table (null when absent).
    nlohmann::json ValueOf(const std::string& Path);

    std::vector<TRecordedRequest> Requests();
    // Requests whose member is Member (any method).
    std::vector<TRecordedRequest> RequestsOf(const std::string& Member);
    void ClearRequests();

private:
    std::unique_ptr<httplib::Server> FServer;
    std::thread FThread;
    int FPort = 0;
    std::mutex FLock;
    std::map<std::string, TMemberRule> FRules;
    std::vector<TRecordedRequest> FRequests;
    std::atomic<int32_t> FServerTransaction{0};
    TMemberRule& Fresh(const std::string& Path); // a cleared rule; FLock held
};

// A raw HTTP/1.1 peer on 127.0.0.1 and an ephemeral port, for what a server library will not do:
// replies whose length lies or whose bytes come in pieces, and connections closed or reset at a
// chosen moment. Every request is read whole and recorded before the handler decides.
struct TRawRequest {
    TRecordedRequest Request;
    int Connection = 0;        // connections accepted before this one
    int IndexOnConnection = 0; // requests before this one on its connection
};

struct TRawReply {
    enum TEnd {
        reKeepOpen, // read the next request on the connection
        reClose,    // close the connection (the client sees the end of the stream)
        reReset     // reset it (the client sees ECONNRESET)
    };
    std::string Bytes;          // sent as they stand: status line, headers and body
    std::vector<size_t> Pieces; // sizes of pieces sent one after another (the rest in one piece)
    int32_t PauseMs = 0;        // pause after each piece
    TEnd End = reKeepOpen;      // what follows the bytes; with no bytes, the request gets no reply
};

class TRawHttpServer {
public:
    using THandler = std::function<TRawReply(const TRawRequest&)>;
    explicit TRawHttpServer(THandler Handler);
    ~TRawHttpServer();
    TRawHttpServer(const TRawHttpServer&) = delete;
    TRawHttpServer& operator=(const TRawHttpServer&) = delete;

    int Port() const { return FPort; }
    std::vector<TRawRequest> Requests();
    // Requests of that method (empty: any) and member.
    int CountOf(const std::string& Method, const std::string& Member);
    void ClearRequests();
    int Connections() const { return FConnections; }
    // Waits until every connection accepted so far has ended (the client closed its end).
    void WaitIdle();

private:
    THandler FHandler;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    int FEnded = 0; // connections ended, under FLock
    std::condition_variable FEndedChanged;
    std::mutex FLock;
    std::vector<TRawRequest> FRequests;
    std::thread FAccept;
    struct TConnection {
        std::thread Thread;
        std::atomic<bool> Done{false};
    };
    std::list<TConnection> FServing; // one per open connection; ended ones are joined by FAccept
    void Serve(int Socket, int Connection);
};

// A reply of Status with that Content-Type and Body; ContentLength < 0 announces the body's size.
std::string RawHttpReply(int Status, const std::string& ContentType, const std::string& Body,
                         int64_t ContentLength = -1, const std::string& ExtraHeaders = std::string());
// The Alpaca JSON envelope of a successful GET answering Value.
std::string RawAlpacaValue(const nlohmann::json& Value);

// Alpaca wire forms of an image given row by row with interleaved planes.
std::string MakeImageBytes(int32_t Width, int32_t Height, int32_t Planes, int32_t TransmissionType,
                           const std::vector<double>& RowMajor, int32_t ImageType = 2);
std::string MakeJsonImage(int32_t Width, int32_t Height, int32_t Planes, const std::vector<double>& RowMajor);

// Answers "alpacadiscovery1" datagrams on 127.0.0.1 with each of Replies in turn.
class TDiscoveryResponder {
public:
    explicit TDiscoveryResponder(std::vector<std::string> Replies);
    ~TDiscoveryResponder();
    TDiscoveryResponder(const TDiscoveryResponder&) = delete;
    TDiscoveryResponder& operator=(const TDiscoveryResponder&) = delete;
    int Port() const { return FPort; }
    int Received() const { return FReceived; }

private:
    int FSocket = -1;
    int FPort = 0;
    std::vector<std::string> FReplies;
    std::atomic<bool> FStop{false};
    std::atomic<int> FReceived{0};
    std::thread FThread;
};

} // namespace zorvtest
