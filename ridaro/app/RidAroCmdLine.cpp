/*
 * Turns the start arguments into settings and talks to a simulator that already listens on this
 * machine. The arguments live in one function-local vector that stays empty until
 * SetRidAroArguments fills it, so that call has to come before the overloads that take no list.
 * Options are written straight into the given configuration, held to the field table's limits, and
 * their keys collected in the form MergeSimConfig takes. Both requests go through one helper that
 * turns a thrown std::exception into false.
 */
#include "RidAroCmdLine.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "RidAroSimState.h"
#include "alpaca/uAlpacaClient.h"
#include "uCommon.h"

namespace {

std::vector<std::string>& Arguments() {
    static std::vector<std::string> args;
    return args;
}

// The number has to fill the whole trimmed text: "8080" is taken, while "80a", "+80", an empty
// text and 99999999999 give false. Value is written only on success, so a caller's field keeps
// what it held.
bool ParseInt(const std::string& Text, int32_t& Value) {
    const std::string s = TrimText(Text);
    int32_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return false;
    Value = v;
    return true;
}

// True means only that the exchange ended without an exception; the callers still have to look at
// Reply.Status.
bool Exchange(int32_t Port, const std::string& Method, const std::string& Target, TAlpacaReply& Reply,
              TAlpacaBody& Body) {
    if (Port < 1 || Port > 65535) return false;
    try {
        TAlpacaHttp http("127.0.0.1", Port);
        http.SetConnectTimeoutMs(kProbeConnectTimeoutMs);
        http.SetIoTimeoutMs(kProbeIoTimeoutMs);
        http.Exchange(Method, Target, "application/json",
                      Method == "PUT" ? "application/x-www-form-urlencoded" : "", "", Reply, Body);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

void SetRidAroArguments(int argc, const char* const* argv) {
    // The min keeps the range valid for argc 0, where argv + 1 would lie behind the end. With argc
    // 3, argv[1] and argv[2] are copied.
    Arguments().assign(argv + std::min(argc, 1), argv + argc);
}

const std::vector<std::string>& RidAroArguments() {
    return Arguments();
}

bool HasParam(const std::string& Option) {
    return HasParam(Arguments(), Option);
}

bool HasParam(const std::vector<std::string>& Args, const std::string& Option) {
    return std::any_of(Args.begin(), Args.end(),
                       [&](const std::string& a) { return AsciiSameText(a, Option); });
}

void ApplyCommandLine(TRidAroConfig& Config, TRidAroOverrides* Overrides) {
    ApplyCommandLine(Arguments(), Config, Overrides);
}

// One pass from left to right, so a later option wins: "--color --mono" ends with Color false.
// Option names are compared in lower case, but values keep their case because some are paths.
void ApplyCommandLine(const std::vector<std::string>& Args, TRidAroConfig& Config,
                      TRidAroOverrides* Overrides) {
    // Every value set here meets the limits a settings file meets.
    const auto mark = [Overrides, &Config](const char* Key) {
        ClampSimConfigKey(Config, Key);
        if (Overrides) Overrides->insert(Key);
    };
    const auto number = [&](const std::string& Text, double& Field, const char* Key) {
        Field = ParseSimNumber(Text, Field);
        mark(Key);
    };
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string o = AsciiLowerCase(Args[i]);
        if (o == "--color") {
            Config.Color = true;
            mark("Color");
            continue;
        }
        if (o == "--mono") {
            Config.Color = false;
            mark("Color");
            continue;
        }
        if (o == "-simskyreal") {
            Config.RealSunMoon = true;
            mark("RealSunMoon");
            continue;
        }
        static const char* const withValue[] = {
            "--port",     "-simfocal", "-simmag",  "-simastap", "-simpe",  "-simpolar", "-simsensor",
            "-simcosmic", "-simhot",   "-simbits", "-simglow",  "-simsat", "--idle"};
        // This test comes before the next argument is taken, so an unknown word cannot swallow the
        // option behind it.
        if (std::find(std::begin(withValue), std::end(withValue), o) == std::end(withValue)) continue;
        if (i + 1 >= Args.size()) break; // an option that needs a value but stands last
        // Moving i on consumes the value: "-simastap --mono" sets the path to "--mono" and leaves
        // Color alone.
        const std::string v = Args[++i];
        int32_t n = 0;
        if (o == "--port") {
            // Port 80 becomes 1024; text that is no whole number leaves the configured port.
            if (ParseInt(v, n)) Config.Port = std::clamp(n, 1024, 65535);
            mark("Port");
        } else if (o == "--idle") {
            if (ParseInt(v, n)) Config.IdleMinutes = std::clamp(n, 0, 1440);
            mark("IdleMinutes");
        } else if (o == "-simbits") {
            if (ParseInt(v, n)) Config.Bits = std::clamp(n, 8, 16);
            mark("Bits");
        } else if (o == "-simfocal") {
            number(v, Config.FocalMm, "FocalMm");
        } else if (o == "-simmag") {
            number(v, Config.MagLimit, "MagLimit");
        } else if (o == "-simcosmic") {
            number(v, Config.Cosmic, "Cosmic");
        } else if (o == "-simhot") {
            number(v, Config.Hot, "Hot");
        } else if (o == "-simglow") {
            number(v, Config.AmpGlow, "AmpGlow");
        } else if (o == "-simsat") {
            number(v, Config.SatRate, "SatRate");
        } else if (o == "-simastap") {
            Config.AstapPath = v;
            mark("AstapPath");
        } else if (o == "-simsensor") {
            std::error_code ec;
            // A relative path is tied to the folder current at the start, so a later change of
            // folder does not move it. If that fails, the text is kept as given.
            const auto full = std::filesystem::absolute(v, ec);
            Config.PtcFile = ec ? v : full.lexically_normal().string();
            mark("PtcFile");
        } else if (o == "-simpe") {
            ParseSimPair(v, Config.PEArcsec, Config.PEPeriodS);
            // One option fills two fields, and both keys are needed because clamping and merging
            // work field by field.
            mark("PEArcsec");
            mark("PEPeriodS");
        } else if (o == "-simpolar") {
            ParseSimPair(v, Config.PolarAltArcmin, Config.PolarAzArcmin);
            mark("PolarAltArcmin");
            mark("PolarAzArcmin");
        }
    }
}

bool ProbeSimServer(int32_t Port) {
    TAlpacaReply reply;
    TAlpacaBody body;
    // Another server may hold the port, so status 200 alone does not count; the quoted name must
    // be in the reply too.
    if (!Exchange(Port, "GET", "/zorvridaro/status", reply, body) || reply.Status != 200) return false;
    const std::string text(body.Bytes() ? body.Bytes() : "", body.Size);
    return text.find("\"ZorvRidAro\"") != std::string::npos;
}

// Command goes into the request path unchanged, so it must already be valid there.
bool SendSimCommand(int32_t Port, const std::string& Command) {
    TAlpacaReply reply;
    TAlpacaBody body;
    return Exchange(Port, "PUT", "/zorvridaro/" + Command, reply, body) && reply.Status == 200;
}
