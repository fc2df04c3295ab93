// libFuzzer target: bytes through the simulator's HTTP request reader (Beast's parser with our
// limits, fed in pieces), the parameter decoding and DispatchRequest of a server that is not
// listening, with the test camera and the built-in devices behind it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "RidAroAlpaca.h"
#include "RidAroHttp.h"
#include "RidAroTestCamera.h"

namespace {

TRidAroServer& Server() {
    static auto control = std::make_shared<ridtest::TTestCameraControl>();
    static TRidAroServer server(0, ridtest::TestCameraFactory(control));
    return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 2) return 0;
    // The first byte chooses the piece size in which the bytes arrive, the second the client's
    // address (loopback or not).
    const size_t piece = size_t(Data[0] % 64) + 1;
    const bool loopback = Data[1] & 1;
    const char* p = reinterpret_cast<const char*>(Data + 2);
    const size_t n = Size - 2;
    TRidAroRequestReader reader;
    TRidAroRequestReader::TState state = TRidAroRequestReader::rsNeedMore;
    for (size_t at = 0; at < n && state == TRidAroRequestReader::rsNeedMore; at += piece)
        state = reader.Feed(p + at, std::min(piece, n - at));
    TRidAroRequest request;
    if (state == TRidAroRequestReader::rsDone) {
        reader.Take(request);
    } else {
        // Not a whole request: the raw bytes still go through the routing as a target and body.
        const std::string raw(p, n);
        const size_t cut = raw.find('\n');
        request.Method = (Data[1] & 2) ? "PUT" : "GET";
        request.Target = raw.substr(0, cut);
        request.Body = cut == std::string::npos ? std::string() : raw.substr(cut + 1);
        request.Accept = (Data[1] & 4) ? "application/imagebytes" : "";
    }
    request.RemoteAddress = loopback ? "127.0.0.1" : "10.250.0.1";
    TRidAroResponse response;
    Server().HandleRequest(request, response);
    if (response.Stream) response.Stream->Write([](const char*, size_t) { return true; });
    return 0;
}
