// libFuzzer target: the Alpaca reply decoders on arbitrary bytes. The first byte picks the path:
// the ImageBytes decoder, the JSON image scanner checked against the tree decoder, or the reply
// check with a status. Every path may only fail with EAlpacaError, and a failure never carries
// error number 0 (that would read as "the device answered").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alpaca/uAlpacaClient.h"

namespace {

void Check(bool Condition) {
    if (!Condition) std::abort();
}

void ImageBytes(const char* p, size_t n) {
    std::vector<uint16_t> samples;
    TAlpacaImageInfo info;
    try {
        DecodeImageBytes(p, n, samples, info);
        Check(info.Width > 0 && info.Height > 0 && (info.Planes == 1 || info.Planes == 3));
        Check(samples.size() >= size_t(info.Width) * size_t(info.Height) * size_t(info.Planes));
    } catch (const EAlpacaError& e) {
        Check(e.ErrorNumber != 0);
    }
}

// When the scanner reads an image and the same reply parses as JSON with that array as its
// top-level "Value", the tree decoder must give the same image, or refuse it.
void JsonImage(const char* p, size_t n) {
    std::vector<uint16_t> scanned;
    int32_t w = 0, h = 0, planes = 0;
    std::string rest;
    bool handled = false;
    try {
        handled = DecodeJsonImageArray(p, n, scanned, w, h, planes, rest);
    } catch (const EAlpacaError& e) {
        Check(e.ErrorNumber == aeMalformed);
        return;
    }
    if (!handled || w == 0) return;
    Check(h > 0 && (planes == 1 || planes == 3));
    Check(scanned.size() >= size_t(w) * size_t(h) * size_t(planes));
    nlohmann::json reply, restReply;
    try {
        reply = nlohmann::json::parse(p, p + n);
        restReply = nlohmann::json::parse(rest);
    } catch (const nlohmann::json::exception&) {
        return;
    }
    if (!reply.is_object() || !restReply.is_object()) return;
    auto v = restReply.find("Value");
    if (v == restReply.end() || *v != 0) return;
    std::vector<uint16_t> tree;
    TAlpacaImageInfo info;
    try {
        DecodeJsonImageArrayTree(reply, tree, info);
    } catch (const EAlpacaError& e) {
        Check(e.ErrorNumber == aeMalformed);
        return;
    }
    Check(info.Width == w && info.Height == h && info.Planes == planes);
    Check(std::memcmp(tree.data(), scanned.data(), size_t(w) * size_t(h) * size_t(planes) * 2) == 0);
}

void Reply(const char* p, size_t n, int32_t Status) {
    try {
        const nlohmann::json j = TAlpacaDevice::CheckReply(Status, std::string(p, n), "fuzz");
        Check(Status == 200 && j.is_object());
    } catch (const EAlpacaError& e) {
        Check(e.ErrorNumber != 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    const char* p = reinterpret_cast<const char*>(Data + 1);
    const size_t n = Size - 1;
    switch (Data[0] % 4) {
    case 0:
        ImageBytes(p, n);
        break;
    case 1:
    case 2:
        JsonImage(p, n);
        break;
    default:
        Reply(p, n, Data[0] & 0x80 ? 200 : int32_t(Data[0]) + 100);
        break;
    }
    return 0;
}
