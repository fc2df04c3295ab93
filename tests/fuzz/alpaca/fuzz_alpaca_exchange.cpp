// libFuzzer target: one Alpaca request against a raw server on 127.0.0.1 that answers with the
// fuzz bytes (status line, headers, body), sent in pieces of fuzzed sizes and followed by a
// close or a reset. Input: a mode byte, a piece seed, then the reply. The mode picks the
// request (GET of a value, PUT, image download) and whether a good reply first warms up the
// kept-alive connection, so that the reply lands on a reused one (the retry path).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AlpacaTestServer.h"
#include "alpaca/uAlpacaClient.h"

using zorvtest::TRawHttpServer;
using zorvtest::TRawReply;
using zorvtest::TRawRequest;

namespace {

void Check(bool Condition) {
    if (!Condition) std::abort();
}

std::mutex gLock;
TRawReply gReply; // what the current input answers
bool gWarm = false;

TRawHttpServer& Server() {
    static TRawHttpServer server([](const TRawRequest& r) {
        std::lock_guard<std::mutex> lock(gLock);
        if (gWarm && r.IndexOnConnection == 0) {
            TRawReply warm;
            warm.Bytes = zorvtest::RawAlpacaValue(1);
            return warm;
        }
        return gReply;
    });
    return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 2) return 0;
    TRawHttpServer& server = Server();
    const uint8_t mode = Data[0];
    {
        std::lock_guard<std::mutex> lock(gLock);
        gWarm = mode & 4;
        gReply = TRawReply{};
        gReply.Bytes.assign(reinterpret_cast<const char*>(Data + 2), Size - 2);
        gReply.End = mode & 8 ? TRawReply::reReset : TRawReply::reClose;
        uint32_t s = Data[1] * 2654435761u + 1;
        for (int i = 0; i < 12; ++i) {
            s = s * 1664525u + 1013904223u;
            gReply.Pieces.push_back(1 + (s >> 24) % ((mode & 16) ? 8 : 200));
        }
    }
    server.ClearRequests();
    auto device = std::make_unique<TAlpacaDevice>("127.0.0.1", server.Port(), "camera", 0);
    TAlpacaDevice& dev = *device;
    dev.Http->SetIoTimeoutMs(5000);
    const int calls = gWarm ? 2 : 1;
    try {
        for (int i = 0; i < calls; ++i) {
            switch (mode & 3) {
            case 0:
                dev.GetInt("gain");
                break;
            case 1:
                dev.PutInt("gain", "Gain", 1);
                break;
            default: {
                std::vector<uint16_t> samples;
                TAlpacaImageInfo info;
                dev.GetImageArray("imagearray", samples, info);
                Check(info.Width > 0 && info.Height > 0 && (info.Planes == 1 || info.Planes == 3));
                Check(samples.size() >= size_t(info.Width) * size_t(info.Height) * size_t(info.Planes));
                break;
            }
            }
        }
    } catch (const EAlpacaError& e) {
        Check(e.ErrorNumber != 0);
    }
    // A PUT is never sent twice, whatever the server did to the connection.
    if ((mode & 3) == 1) Check(server.CountOf("PUT", "gain") <= calls);
    // Each input ends with the server quiet, so nothing of it runs on into the next one.
    device.reset();
    server.WaitIdle();
    return 0;
}
