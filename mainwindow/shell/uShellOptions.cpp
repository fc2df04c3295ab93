/*
 * Fills a TCommandRequests from program parameters by registering one handler per option with the
 * command line. Registering changes no request: each handler writes to the request structure or
 * the log when it is called, so both the structure and the option fields it refers to must outlive
 * the handlers. Paths for the trace and the capture folder pass through ExpandParameterPath, while
 * the other text options are stored as given.
 */
#include "shell/uShellOptions.h"

#include <filesystem>

#include "uAstroMath.h"
#include "uTranslate.h"

namespace {

std::string Trim(const std::string& S) {
    const auto b = S.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return S.substr(b, S.find_last_not_of(" \t\r\n") - b + 1);
}

} // namespace

std::string ExpandParameterPath(const std::string& Text) {
    // Works on text alone, apart from the current directory that completes a relative path:
    // "/data/x/../m42/" becomes "/data/m42". Links are not resolved and the path need not exist.
    const std::string t = Trim(Text);
    if (t.empty()) return "";
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(t, ec);
    // If no absolute path can be formed, the trimmed text itself is normalised, so the result may
    // then be relative.
    if (ec) p = t;
    std::string s = p.lexically_normal().string();
    // The size test keeps the root "/" from being reduced to an empty string.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

void RegisterShellOptions(TCommandLine& Line, TCommandRequests& R,
                          const std::function<void(const std::string&)>& Log) {
    using V = std::vector<std::string>;
    // A flag can only be switched on; repeating it has no further effect.
    auto flag = [&](const char* Name, bool& Field) {
        Line.AddOption(Name, 0, [&Field](const V&) { Field = true; });
    };
    auto text = [&](const char* Name, std::string& Field) {
        Line.AddOption(Name, 1, [&Field](const V& v) { Field = v[0]; });
    };
    flag("-live", R.Live);
    // Tested while registering, so the factory has to be set before this function is called.
    if (R.MakeDevice) {
        const char* const devices[3] = {"-mount", "-wheel", "-focuser"};
        for (int32_t k = 0; k < 3; ++k) {
            const std::string name = devices[k];
            Line.AddOption(name, 1, [&R, Log, k, name](const V& v) {
                // Kinds count from 1 and the arrays from 0: "-wheel" has k = 1, asks for kind 2
                // and fills index 1.
                std::unique_ptr<TAstroDevice> d = R.MakeDevice(k + 1, v[0]);
                if (!d) {
                    Log(Translate("Unknown parameter ") + name + ": " + v[0]);
                    return;
                }
                // A repeated option replaces and destroys the earlier device; a specification that
                // yields no device leaves the earlier one and its Given mark in place.
                R.Devices[size_t(k)] = std::move(d);
                R.Given[size_t(k)] = true;
            });
        }
    }
    Line.AddOption("-inditrace", 1, [&R, Log](const V& v) {
        R.IndiTrace = ExpandParameterPath(v[0]);
        if (!R.IndiTrace.empty()) Log(Translate("INDI protocol log: ") + R.IndiTrace);
    });
    text("-profile", R.Profile);
    flag("-autofocus", R.Autofocus);
    flag("-solve", R.Solve);
    flag("-polar", R.Polar);
    Line.AddOption("-center", 2, [&R, Log](const V& v) {
        double ra = 0, dec = 0;
        // Both values must parse and lie in range before a field is written, so a bad pair leaves
        // an earlier valid centre intact. A right ascension of 24 is rejected, a declination of 90
        // is accepted.
        if (ParseRA(v[0], ra) && ParseDec(v[1], dec) && ra >= 0 && ra < 24 && dec >= -90 && dec <= 90) {
            R.Center = true;
            R.CenterRA = ra;
            R.CenterDec = dec;
        } else {
            Log(Translate("Invalid -center coordinates: ") + v[0] + " " + v[1]);
        }
    });
    text("-goto", R.GotoName);
    flag("-refine", R.Refine);
    text("-sequence", R.SequenceFile);
    text("-sequence=", R.SequenceFile);
    flag("-multicam", R.MultiCam);
    auto captureDir = [&R, Log](const V& v) {
        const std::string dir = ExpandParameterPath(v[0]);
        // A blank value keeps the folder chosen before, unlike "-inditrace", where it clears the
        // path.
        if (dir.empty()) return;
        R.CaptureFolder = dir;
        Log(Translate("Capture folder (parameter -capturedir): ") + dir);
    };
    Line.AddOption("-capturedir", 1, captureDir);
    Line.AddOption("-capturedir=", 1, captureDir);
    text("-filestack", R.FileStackFolder);
    text("-monostack", R.MonoStackFolder);
    text("-planetstack", R.PlanetStackPath);
    text("-target", R.TargetName);
    flag("-sensor", R.Sensor);
    // Stacking also requests live view, so "-stack" needs no "-live" beside it.
    Line.AddOption("-stack", 0, [&R](const V&) { R.Live = R.Stack = true; });

    // The old sky-simulator options: the first ten take a value, which is skipped with them.
    static const char* const refused[] = {
        "-simsky",  "-simpe",  "-simpolar",      "-simsensor",  "-simcosmic", "-simhot",     "-simbits",
        "-simglow", "-simsat", "-simvirtualerr", "-simskyreal", "-simnodso",  "-simnobodies"};
    for (size_t i = 0; i < std::size(refused); ++i) {
        const std::string name = refused[i];
        auto refuse = [name, Log](const V&) {
            std::string t = Translate("Parameter %s ignored: the sky simulator is ZorvRidAro (Devices → Sky "
                                      "simulator, connected as an "
                                      "Alpaca device)");
            // A translation that lacks the placeholder is logged unchanged, without the parameter
            // name.
            if (const auto p = t.find("%s"); p != std::string::npos) t.replace(p, 2, name);
            Log(t);
        };
        if (i < 10) Line.AddOption(name, 1, refuse);
        Line.AddOption(name, 0, refuse); // as the last parameter, without its value
    }
}
