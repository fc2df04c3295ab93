// The simulator's server as the benchmarks start it: the test camera (a free render of the
// given size) on an ephemeral port of 127.0.0.1, its configuration folder a temporary one.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "../tests/ridaro/app/RidAroTestCamera.h"
#include "RidAroAlpaca.h"

struct TRig {
    std::shared_ptr<ridtest::TTestCameraControl> Control = std::make_shared<ridtest::TTestCameraControl>();
    std::unique_ptr<TRidAroServer> Server;
    uint16_t Port = 0;
    explicit TRig(int32_t W, int32_t H) {
        static const bool configured = [] {
            char dir[] = "/tmp/zorv-bench-ridaro-XXXXXX";
            if (::mkdtemp(dir)) ::setenv("ZORV_CONFIG_DIR", dir, 1);
            return true;
        }();
        (void)configured;
        Control->Width = W;
        Control->Height = H;
        Control->FreeRender = true;
        Server = std::make_unique<TRidAroServer>(0, ridtest::TestCameraFactory(Control));
        Server->BindAddress = "127.0.0.1";
        if (!Server->Start()) std::abort();
        Port = Server->Port.load();
    }
};
