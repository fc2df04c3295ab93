// Client side of the ASCOM Alpaca device API: one TAlpacaDevice per remote device (camera,
// telescope, focuser, filter wheel) with its own kept-alive HTTP connection, reply checking and
// the image download in ImageBytes or JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "uCommon.h"

// ErrorNumber: -1 an HTTP status other than 200, -2 a failed transfer (refused, time-out, broken
// connection), -3 a reply that is not what the protocol requires, else the device's own number.
class EAlpacaError : public Exception {
public:
    int32_t ErrorNumber;
    EAlpacaError(int32_t Number, const std::string& Message) : Exception(Message), ErrorNumber(Number) {}
    // The device answered (and refused or lacks the member), as opposed to no usable answer.
    bool DeviceAnswered() const { return ErrorNumber > 0 || ErrorNumber == -1; }
};

constexpr int32_t aeHttpStatus = -1;
constexpr int32_t aeTransfer = -2;
constexpr int32_t aeMalformed = -3;
// The device's own number for "not connected" (ASCOM's 0x407).
constexpr int32_t aeRemoteNotConnected = 0x407;

// Description of a downloaded image.
struct TAlpacaImageInfo {
    int32_t Width = 0;  // first dimension of the Alpaca image array
    int32_t Height = 0; // second dimension
    int32_t Planes = 0; // 1 or 3
    int32_t ImageElementType = 0;
    int32_t TransmissionElementType = 0;
    bool UsedImageBytes = false;
    int64_t ByteCount = 0; // size of the reply body
};

// The largest image the decoders accept, in elements.
constexpr int64_t kAlpacaMaxImageElements = 500000000;

// Shortest text of a number with '.' as decimal separator and no thousands separator.
std::string AlpacaFormatFloat(double Value);

// A message a peer sent as raw bytes, made safe to show and log: it ends at the first NUL,
// control characters become blanks, bytes that are no well-formed UTF-8 become U+FFFD, and it
// is trimmed.
std::string AlpacaMessageText(const char* Data, size_t Size);

// A body buffer that only grows, so that a connection that downloads frame after frame
// allocates (and clears) its memory once.
struct TAlpacaBody {
    size_t Size = 0;
    // Room for N more bytes after Size; returns where they go. New room is not cleared.
    char* Room(size_t N);
    // Capacity for at least N bytes in all, without copying more than Size bytes.
    void Reserve(size_t N);
    const char* Bytes() const { return FData.get(); }
    size_t Capacity() const { return FCapacity; }

private:
    std::unique_ptr<char[]> FData;
    size_t FCapacity = 0;
};

// Status line and headers of one reply.
struct TAlpacaReply {
    int32_t Status = 0;
    std::string Version; // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> Headers;
    // The first header of that name (any case), empty when absent.
    std::string Header(const std::string& Name) const;
};

// The HTTP/1.1 connection of one device: kept alive between requests, with a connect and an I/O
// time-out. Large bodies are received straight into the caller's buffer in large reads, and
// handed on while they arrive, so that an image is decoded while the rest of it is still on
// the way.
class TAlpacaHttp {
public:
    TAlpacaHttp(const std::string& Host, int32_t Port);
    ~TAlpacaHttp();
    TAlpacaHttp(const TAlpacaHttp&) = delete;
    TAlpacaHttp& operator=(const TAlpacaHttp&) = delete;

    int32_t ConnectTimeoutMs() const { return FConnectTimeoutMs; }
    int32_t IoTimeoutMs() const { return FIoTimeoutMs; }
    void SetConnectTimeoutMs(int32_t Ms) { FConnectTimeoutMs = Ms; }
    void SetIoTimeoutMs(int32_t Ms) { FIoTimeoutMs = Ms; }

    // Called once the headers are in (with the announced body length, -1 when unknown), then
    // after every read with the body received so far.
    struct TSink {
        virtual ~TSink() = default;
        virtual void Headers(const TAlpacaReply& /*Reply*/, int64_t /*ContentLength*/) {}
        virtual void Data(const TAlpacaBody& /*Body*/) {}
    };

    // One exchange. A kept-alive connection found closed by the server is replaced before the
    // request goes out. When it breaks after the request went out but before any byte of the
    // reply (the server closed it at that moment), a GET is sent once more on a fresh
    // connection; every other request is sent exactly once, and nothing is repeated after a
    // time-out or a partial reply. Raises Exception on a failed transfer.
    void Exchange(const std::string& Method, const std::string& Target, const std::string& Accept,
                  const std::string& ContentType, const std::string& RequestBody, TAlpacaReply& Reply,
                  TAlpacaBody& Body, TSink* Sink = nullptr);

    // The reply asks to close the connection: "Connection: close" in any case, or HTTP/1.0.
    static bool ShouldCloseConnection(const TAlpacaReply& Reply);
    // Closes the kept-alive socket when the server has closed its end while it sat idle.
    void DropIfClosedByPeer();
    void CloseConnection();
    bool IsOpen() const { return FSocket >= 0; }

private:
    std::string FHost;
    int32_t FPort;
    int FSocket = -1;
    int32_t FConnectTimeoutMs = 3000;
    int32_t FIoTimeoutMs = 30000;
    std::vector<char> FIn; // bytes read past what has been consumed
    size_t FInPos = 0, FInLen = 0;
    size_t FReplyBytes = 0; // bytes received for the request under way

    void Open();
    void ExchangeOnce(const std::string& Method, const std::string& Target, const std::string& Accept,
                      const std::string& ContentType, const std::string& RequestBody, TAlpacaReply& Reply,
                      TAlpacaBody& Body, TSink* Sink);
    void WaitFor(short Events, int32_t TimeoutMs);
    void SendAll(const std::string& Data);
    size_t ReadSome(char* To, size_t Max); // 0 at the end of the stream
    bool FillIn();                         // more bytes into FIn; false at the end of the stream
    std::string ReadLine(size_t MaxLength);
    void ReadExactly(TAlpacaBody& Body, uint64_t Count, TSink* Sink);
};

class TAlpacaDevice {
public:
    std::string Host;
    int32_t Port = 0;
    std::string DeviceType; // lower case
    int32_t DeviceNumber = 0;
    std::unique_ptr<TAlpacaHttp> Http;
    int32_t ClientID = 0;
    int32_t TransactionID = 0; // the last ClientTransactionID sent
    // Content-Type header of the last reply.
    std::string LastContentType;

    TAlpacaDevice(const std::string& AHost, int32_t APort, const std::string& ADeviceType,
                  int32_t ADeviceNumber);
    ~TAlpacaDevice();
    TAlpacaDevice(const TAlpacaDevice&) = delete;
    TAlpacaDevice& operator=(const TAlpacaDevice&) = delete;

    // "http://%s:%d/api/v1/%s/%d/"
    std::string BaseUrl() const;

    // One HTTP exchange; any status is returned, transfer failures raise -2.
    int32_t Request(const std::string& HttpMethod, const std::string& Method, const std::string& Params,
                    std::string& Response, const std::string& Accept);
    // Checks a reply and returns its JSON object.
    static nlohmann::json CheckReply(int32_t Status, const std::string& Response, const std::string& Context);

    // GET with "application/json"; the reply's "Value".
    nlohmann::json Get(const std::string& Method, const std::string& Params = std::string());
    void Put(const std::string& Method, const std::string& Params = std::string());

    bool GetBool(const std::string& Method);
    int32_t GetInt(const std::string& Method);
    double GetFloat(const std::string& Method);
    std::string GetString(const std::string& Method);
    std::vector<std::string> GetStringList(const std::string& Method);

    void PutBool(const std::string& Method, const std::string& Name, bool Value);
    void PutInt(const std::string& Method, const std::string& Name, int32_t Value);
    void PutFloat(const std::string& Method, const std::string& Name, double Value);

    // Downloads the image of Method ("imagearray") into Samples (row by row, planes
    // interleaved; the array only grows) and describes it in Info.
    void GetImageArray(const std::string& Method, std::vector<uint16_t>& Samples, TAlpacaImageInfo& Info);

private:
    TAlpacaBody FBody; // reply buffer, reused so that image downloads allocate once
    int32_t Exchange(const std::string& HttpMethod, const std::string& Method, const std::string& Params,
                     const std::string& Accept, TAlpacaHttp::TSink* Sink);
};

// Reads of optional members: when the device answered with a refusal (EAlpacaError::DeviceAnswered)
// the default is taken; a failed transfer or a malformed reply passes on, so a lost connection
// is never mistaken for a missing member.
bool AlpacaOptBool(TAlpacaDevice& Device, const std::string& Method, bool Default);
int32_t AlpacaOptInt(TAlpacaDevice& Device, const std::string& Method, int32_t Default);
double AlpacaOptFloat(TAlpacaDevice& Device, const std::string& Method, double Default);
std::string AlpacaOptString(TAlpacaDevice& Device, const std::string& Method, const std::string& Default);
std::vector<std::string> AlpacaOptStrings(TAlpacaDevice& Device, const std::string& Method);
// Whether the member can be read at all (false when the device refuses it).
bool AlpacaCanRead(TAlpacaDevice& Device, const std::string& Method);

// ImageBytes (metadata version 1) -> samples in row order. Fills the dimensions and element
// types of Info.
void DecodeImageBytes(const char* Data, size_t Size, std::vector<uint16_t>& Samples, TAlpacaImageInfo& Info);

// Fast path for a JSON image reply: reads the numeric "Value" array straight from the text.
// Answers false when the array is not a plain numeric image (the caller then parses the reply
// as a tree); raises -3 for an irregular numeric array or an image that is too large. Rest
// receives the reply with the array replaced by 0. A zero Width means an empty image.
bool DecodeJsonImageArray(const char* Data, size_t Size, std::vector<uint16_t>& Samples, int32_t& Width,
                          int32_t& Height, int32_t& Planes, std::string& Rest);

// The same from a parsed reply object.
void DecodeJsonImageArrayTree(const nlohmann::json& Reply, std::vector<uint16_t>& Samples,
                              TAlpacaImageInfo& Info);
