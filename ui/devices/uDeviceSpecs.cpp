/*
 * Turns a specification text into a driver by testing its prefix and then picking the class for
 * the kind. Colon-separated forms are split and their numbers parsed with defaults, while the
 * ascom and qhycfw forms take the rest of the text whole. Construction is all that happens here.
 */
#include "uDeviceSpecs.h"

#include <charconv>
#include <vector>

#include "alpaca/uAlpacaDevices.h"
#include "ascom/uAscomDevices.h"
#include "indi/uIndiDevices.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"
#include "uCommon.h"
#include "vendor/uQhyCamera.h"

namespace {

bool StartsWithText(const std::string& S, const std::string& Prefix) {
    return S.size() >= Prefix.size() && AsciiSameText(S.substr(0, Prefix.size()), Prefix);
}

// Split at every ':' with empty parts kept; at most MaxParts (0 = no limit), the rest dropped.
std::vector<std::string> SplitColons(const std::string& S, size_t MaxParts) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t p = S.find(':', start);
        parts.push_back(S.substr(start, p == std::string::npos ? std::string::npos : p - start));
        // With MaxParts 4, "indi:h:7624:A:B" gives "indi", "h", "7624" and "A". The loop ends
        // after the last part or once the limit is reached.
        if (p == std::string::npos || (MaxParts && parts.size() == MaxParts)) break;
        start = p + 1;
    }
    return parts;
}

int32_t IntOr(const std::string& Text, int32_t Default) {
    std::string t = TrimText(Text);
    int32_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole trimmed text must be a number: "80x", an empty text and a value beyond 32 bits all
    // give Default.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return Default;
    return v;
}

} // namespace

std::unique_ptr<TAstroDevice> CreateDeviceFromSpec(int32_t Kind, const std::string& Spec) {
    // Lets the last return of a branch stand for kind 3 without testing it.
    if (Kind < 1 || Kind > 3) return nullptr;
    if (AsciiSameText(Spec, "sim")) {
        if (Kind == 1) return std::make_unique<capture::TSimMount>();
        if (Kind == 2) return std::make_unique<capture::TSimFilterWheel>();
        return std::make_unique<capture::TSimFocuser>();
    }
    if (StartsWithText(Spec, "alpaca:")) {
        auto p = SplitColons(Spec, 0);
        // "alpaca:host" has two parts and is refused, whereas "alpaca:host:" has an empty third
        // part and gets port 11111 and device 0.
        if (p.size() < 3) return nullptr;
        int32_t port = IntOr(p[2], 11111);
        int32_t dev = p.size() > 3 ? IntOr(p[3], 0) : 0;
        if (Kind == 1) return std::make_unique<TAlpacaMount>(p[1], port, dev);
        if (Kind == 2) return std::make_unique<TAlpacaFilterWheel>(p[1], port, dev);
        return std::make_unique<TAlpacaFocuser>(p[1], port, dev);
    }
    if (StartsWithText(Spec, "ascom:")) {
        std::string id = Spec.substr(6);
        if (Kind == 1) return std::make_unique<TAscomMount>(id);
        if (Kind == 2) return std::make_unique<TAscomFilterWheel>(id);
        return std::make_unique<TAscomFocuser>(id);
    }
    if (StartsWithText(Spec, "qhycfw")) {
        if (Kind != 2) return nullptr;
        // The names start at index 7, after the separator: "qhycfw:L,R" gives "L,R", while
        // "qhycfw" and "qhycfw:" fall back to the seven default names.
        return std::make_unique<TQhyFilterWheel>(Spec.size() > 7 ? Spec.substr(7) : "L,R,G,B,Ha,OIII,SII");
    }
    if (StartsWithText(Spec, "indi:")) {
        auto p = SplitColons(Spec, 4);
        if (p.size() < 4) return nullptr;
        int32_t port = IntOr(p[2], 7624);
        if (Kind == 1) return std::make_unique<TIndiMount>(p[1], port, p[3]);
        if (Kind == 2) return std::make_unique<TIndiFilterWheel>(p[1], port, p[3]);
        return std::make_unique<TIndiFocuser>(p[1], port, p[3]);
    }
    return nullptr;
}
