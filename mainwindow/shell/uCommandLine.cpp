/*
 * Matches the program parameters against a table of options and turns the value of "-connect" into
 * a camera object. TCommandLine::Walk hands the values of a matching option to its handler; the
 * one TConnectOption registers parses the text into a TConnectSpec and builds the driver from it.
 * Options therefore have to be added before the walk. The camera stays with TConnectOption until
 * the caller takes it.
 */
#include "shell/uCommandLine.h"

#include <algorithm>
#include <charconv>

#include "alpaca/uAlpacaCamera.h"
#include "ascom/uAscomCamera.h"
#include "indi/uIndiCamera.h"
#include "sim/uSimCamera.h"
#include "syscam/uSysCamera.h"
#include "uTranslate.h"
#include "vendor/uAsiCamera.h"
#include "vendor/uQhyCamera.h"

namespace {

// A text shorter than the prefix compares unequal, so no length check is needed first.
bool StartsWith(const std::string& S, const std::string& Prefix) {
    return S.compare(0, Prefix.size(), Prefix) == 0;
}

// At most MaxParts parts; the last one keeps every further ':'.
std::vector<std::string> SplitColon(const std::string& S, size_t MaxParts) {
    std::vector<std::string> parts;
    size_t start = 0;
    // With MaxParts 4, "indi:host:7624:My:Cam" gives "indi", "host", "7624" and "My:Cam", which
    // lets a device name contain colons. With npos the limit is never reached and the text is
    // split at every colon.
    while (parts.size() + 1 < MaxParts) {
        const size_t p = S.find(':', start);
        if (p == std::string::npos) break;
        parts.push_back(S.substr(start, p - start));
        start = p + 1;
    }
    parts.push_back(S.substr(start));
    return parts;
}

int32_t PortOr(const std::string& Text, int32_t Default) {
    int32_t v = 0;
    const char* end = Text.data() + Text.size();
    const auto r = std::from_chars(Text.data(), end, v);
    // The whole text has to be a number: an empty text, "80a" or a value too large for int32_t
    // gives the default.
    if (Text.empty() || r.ec != std::errc() || r.ptr != end) return Default;
    return v;
}

// "name" alone or "name:" followed by an id.
bool TakeNamed(const std::string& Spec, const std::string& Name, std::string& Id) {
    // Both "asi" and "asi:" match with an empty id, while "asix" does not match. Id is written
    // only on a match, so a failed try leaves the caller's field alone for the next name.
    if (Spec == Name) {
        Id.clear();
        return true;
    }
    if (StartsWith(Spec, Name + ":")) {
        Id = Spec.substr(Name.size() + 1);
        return true;
    }
    return false;
}

} // namespace

bool ParseConnectSpec(const std::string& Spec, TConnectSpec& Out) {
    // Out is reset first, so nothing of an earlier specification survives, and a false result
    // leaves it at ckNone with empty fields.
    Out = TConnectSpec();
    if (Spec == "sim") {
        Out.Kind = ckSim;
        return true;
    }
    if (Spec == "simcolor") {
        Out.Kind = ckSimColor;
        return true;
    }
    if (StartsWith(Spec, "ascom:")) {
        Out.Kind = ckAscom;
        Out.Name = Spec.substr(6);
        return true;
    }
    if (TakeNamed(Spec, "asi", Out.Name)) {
        Out.Kind = ckAsi;
        return true;
    }
    if (TakeNamed(Spec, "qhy", Out.Name)) {
        Out.Kind = ckQhy;
        return true;
    }
    if (TakeNamed(Spec, "sys", Out.Name)) {
        Out.Kind = ckSys;
        return true;
    }
    if (StartsWith(Spec, "indi:")) {
        const auto parts = SplitColon(Spec, 4);
        // All four parts must be present, but the port may be empty: "indi:host::Cam" gets 7624.
        if (parts.size() < 4) return false;
        Out.Kind = ckIndi;
        Out.Host = parts[1];
        Out.Port = PortOr(parts[2], 7624);
        Out.Name = parts[3];
        return true;
    }
    if (StartsWith(Spec, "alpaca:")) {
        const auto parts = SplitColon(Spec, std::string::npos);
        if (parts.size() < 3) return false;
        Out.Kind = ckAlpaca;
        Out.Host = parts[1];
        Out.Port = PortOr(parts[2], 11111);
        // The device number is the last part, not the fourth: "alpaca:host:11111:camera:1" gives
        // 1. With three parts, or a last part that is no number, it is 0.
        Out.DeviceNumber = parts.size() >= 4 ? PortOr(parts.back(), 0) : 0;
        return true;
    }
    return false;
}

std::unique_ptr<TAstroCamera> CreateCameraFromSpec(const TConnectSpec& Spec) {
    switch (Spec.Kind) {
    case ckSim:
        return std::make_unique<capture::TSimCamera>(false);
    case ckSimColor:
        return std::make_unique<capture::TSimCamera>(true);
    case ckAscom:
        return std::make_unique<TAscomCamera>(Spec.Name);
    case ckAsi:
        return std::make_unique<TAsiCamera>(Spec.Name);
    case ckQhy:
        return std::make_unique<TQhyCamera>(Spec.Name);
    case ckSys:
        return std::make_unique<TSysCamera>(Spec.Name, Spec.Name, "", false);
    case ckIndi:
        return std::make_unique<TIndiCamera>(Spec.Host, Spec.Port, Spec.Name);
    case ckAlpaca:
        return std::make_unique<TAlpacaCamera>(Spec.Host, Spec.Port, Spec.DeviceNumber);
    default:
        // Reached for ckNone; callers have to expect null.
        return nullptr;
    }
}

bool HasParameter(const std::vector<std::string>& Params, const std::string& Option) {
    return std::find(Params.begin(), Params.end(), Option) != Params.end();
}

// Every parameter is compared, including those that Walk would consume as the value of another
// option.
bool HasDeviceParameters(const std::vector<std::string>& Params) {
    for (const char* o : {"-connect", "-mount", "-wheel", "-focuser"})
        if (HasParameter(Params, o)) return true;
    return false;
}

void TCommandLine::AddOption(const std::string& Name, int ValueCount, THandler Handler) {
    FOptions.push_back({Name, ValueCount, std::move(Handler)});
}

void TCommandLine::Walk(const std::vector<std::string>& Params) const {
    size_t i = 0;
    while (i < Params.size()) {
        const std::string& p = Params[i];
        size_t used = 1;
        // Options are tried in the order they were added and the first match ends the search, so
        // of two options that both fit only the earlier one is called.
        for (const TOption& o : FOptions) {
            // A prefix option ignores ValueCount and uses up only this one parameter, since its
            // value is the text after '='. That value may be empty.
            if (!o.Name.empty() && o.Name.back() == '=') {
                if (StartsWith(p, o.Name)) {
                    o.Handler({p.substr(o.Name.size())});
                    break;
                }
                continue;
            }
            // With three parameters, an option taking one value matches at index 1 at the latest;
            // at index 2 nothing follows it.
            if (p != o.Name || i + size_t(o.ValueCount) >= Params.size()) continue;
            std::vector<std::string> values(Params.begin() + long(i) + 1,
                                            Params.begin() + long(i) + 1 + o.ValueCount);
            o.Handler(values);
            // The values are skipped as well, so they are not tried as options themselves.
            used += size_t(o.ValueCount);
            break;
        }
        i += used;
    }
}

void TConnectOption::Register(TCommandLine& Line) {
    // The handler holds a pointer to this object, which must stay at its address for as long as
    // Line can be walked. v[0] exists because Walk calls the handler only with the one value asked
    // for.
    Line.AddOption("-connect", 1, [this](const std::vector<std::string>& v) { Take(v[0]); });
}

void TConnectOption::Take(const std::string& Spec) {
    TConnectSpec parsed;
    // This test comes before Camera is touched, which is what keeps an earlier camera when the new
    // text is invalid.
    if (!ParseConnectSpec(Spec, parsed)) {
        if (FLog) FLog(Translate("Unknown -connect parameter: ") + Spec);
        return;
    }
    Camera.reset(); // the earlier camera object goes before the next one is made
    Camera = CreateCameraFromSpec(parsed);
}
