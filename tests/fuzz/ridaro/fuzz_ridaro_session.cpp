// libFuzzer target: a session of several requests against one simulator server object (not
// listening), as a client holding one connection sends them: connect, set values, start and
// abort exposures, download images, switch devices. Each part of the input (parts separated by
// "\n====\n") is one request; its first byte chooses the Accept header, the client's address and
// how far the server's clock moves before it, the rest goes through the HTTP request reader, or,
// when that does not make a whole request of it, is taken as "METHOD target" and a form body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "RidAroAlpaca.h"
#include "RidAroHttp.h"
#include "RidAroTestCamera.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::vector<std::string> parts = zorvfuzz::Parts(Data, Size, 1);
    if (parts.size() > 24) return 0; // a session, not a flood
    auto clock = std::make_shared<ridtest::TTestClock>();
    auto control = std::make_shared<ridtest::TTestCameraControl>();
    control->Clock = clock;
    TRidAroServer server(0, ridtest::TestCameraFactory(control), TRidAroDeviceFactory::BuiltIn(), clock);
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        const uint8_t flags = uint8_t(part[0]);
        const std::string raw = part.substr(1);
        clock->Advance(int64_t(flags >> 3) * 250); // up to almost 8 s between requests
        TRidAroRequest request;
        TRidAroRequestReader reader;
        if (reader.Feed(raw.data(), raw.size()) == TRidAroRequestReader::rsDone) {
            reader.Take(request);
        } else {
            const size_t cut = raw.find('\n');
            const std::string line = raw.substr(0, cut);
            const size_t space = line.find(' ');
            request.Method = space == std::string::npos ? "GET" : line.substr(0, space);
            request.Target = space == std::string::npos ? line : line.substr(space + 1);
            request.Body = cut == std::string::npos ? std::string() : raw.substr(cut + 1);
            request.ContentType = "application/x-www-form-urlencoded";
            if (flags & 4) request.Accept = "application/imagebytes";
        }
        request.RemoteAddress = (flags & 1) ? "127.0.0.1" : "10.250.0.1";
        TRidAroResponse response;
        server.HandleRequest(request, response);
        if (response.Stream) {
            response.Stream->Write([](const char*, size_t) { return true; });
        } else if (response.ContentType.rfind("application/json", 0) == 0) {
            // Every JSON reply is JSON a client's parser takes, whatever the request held.
            if (!nlohmann::json::accept(response.Body)) __builtin_trap();
        }
    }
    return 0;
}
