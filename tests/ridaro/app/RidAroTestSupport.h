// Shared pieces of the server's tests: a started server on an ephemeral port with the test
// camera, a raw HTTP exchange over a socket of our own, and requests run through the routing
// without a network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RidAroAlpaca.h"
#include "RidAroTestCamera.h"

namespace ridtest {

// One reply as it came over the wire.
struct TRawReply {
    int Status = 0;
    std::string Head; // status line and headers
    std::string Body;
    bool Complete = false; // the connection ended after a full reply
    std::string Header(const std::string& Name) const;
};

// Connects to 127.0.0.1:Port (or From as the source address when set), sends Bytes, reads until
// the server closes.
TRawReply RawExchange(uint16_t Port, const std::string& Bytes, const std::string& From = std::string(),
                      const std::string& To = "127.0.0.1");
// A plain request: GET with a query, or PUT with a form body.
TRawReply HttpGet(uint16_t Port, const std::string& Target, const std::string& Accept = "application/json");
TRawReply HttpPut(uint16_t Port, const std::string& Path, const std::string& Form);
// A socket connected to the port (or -1).
int ConnectTo(uint16_t Port, const std::string& To = "127.0.0.1", const std::string& From = std::string());

// A request through DispatchRequest directly.
TRidAroResponse Dispatch(TRidAroServer& Server, const std::string& Method, const std::string& Target,
                         const std::string& Body = std::string(), const std::string& Remote = "127.0.0.1",
                         const std::string& Accept = std::string());

// A server with the test camera on an ephemeral port of 127.0.0.1; not started.
struct TServerRig {
    std::shared_ptr<TTestCameraControl> Control = std::make_shared<TTestCameraControl>();
    std::shared_ptr<TTestClock> Clock; // set when the rig runs on a test clock
    std::unique_ptr<TRidAroServer> Server;

    explicit TServerRig(bool TestClock = false, const std::string& Bind = "127.0.0.1");
    bool Start() { return Server->Start(); }
    uint16_t Port() const { return Server->Port.load(); }
};

} // namespace ridtest
