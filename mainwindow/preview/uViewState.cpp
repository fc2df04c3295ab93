/*
 * Turns the preview's display state into lines of name=value text and reads such text back.
 * Writing uses one formatter for the common levels and the three channel levels. Reading first
 * collects the lines into a map and then picks the entries by name, so their order does not matter
 * and unknown names are ignored. Parsing a state reports no error: what is absent or unreadable
 * becomes a default, false or -1.
 */
#include "preview/uViewState.h"

#include <fmt/printf.h>

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

namespace {

std::string StretchText(const TStretchParams& P) {
    // Black, Midtone, White, Shift: not the field order of TStretchParams.
    return fmt::sprintf("%.10g;%.10g;%.10g;%.10g", P.Black, P.Midtone, P.White, P.Shift);
}

// Empty parts count: "a;;b" gives three parts and an empty text gives one, so the result has at
// least one element.
std::vector<std::string> SplitKeepEmpty(const std::string& S, char Sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = S.find(Sep, start);
        parts.push_back(S.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

} // namespace

bool ReadInvariantDouble(const std::string& Text, double& V) {
    const char* b = Text.data();
    const char* e = b + Text.size();
    // from_chars accepts no leading plus sign, so it is skipped here.
    if (b != e && *b == '+') ++b;
    double v = 0;
    const auto r = std::from_chars(b, e, v);
    // from_chars reads "nan" and "inf" too: such a level is as unusable as a word.
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return false;
    // V is written only on success; after a false result the caller still has its old value.
    V = v;
    return true;
}

std::string ViewStateText(const TViewStateValues& V) {
    std::string s;
    s += "s=" + StretchText(V.Stretch) + "\n";
    for (int c = 0; c < 3; ++c)
        s += fmt::sprintf("l%d=", c) + StretchText(V.Channels[size_t(c)]) + "\n";
    s += std::string("auto=") + (V.Auto ? "1" : "0") + "\n";
    s += std::string("bal=") + (V.Balance ? "1" : "0") + "\n";
    s += fmt::sprintf("balm=%d\n", V.BalanceIndex);
    // Enh must not contain a line break, because the reader ends a value at the first one.
    if (V.HasEnh) s += "enh=" + V.Enh + "\n";
    return s;
}

TStretchParams ParseStretchText(const std::string& Value) {
    const std::vector<std::string> parts = SplitKeepEmpty(Value, ';');
    TStretchParams p = DefaultStretch();
    // "0.1;0.5;0.9" has only three parts and gives the defaults as a whole; parts after the fourth
    // are ignored.
    if (parts.size() <= 3) return p;
    auto read = [&](size_t i, double Fallback) {
        double v = Fallback;
        return ReadInvariantDouble(parts[i], v) ? v : Fallback;
    };
    p.Black = read(0, 0);
    p.Midtone = read(1, 0.5);
    p.White = read(2, 1);
    p.Shift = read(3, 0);
    return p;
}

TViewStateValues ParseViewState(const std::string& Text) {
    std::map<std::string, std::string> kv;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string::npos) end = Text.size();
        const std::string line = Text.substr(start, end - start);
        const size_t eq = line.find('=');
        // The line is cut at its first '=', so a value may contain more of them. If a name occurs
        // twice, the first line wins.
        if (eq != std::string::npos && !kv.count(line.substr(0, eq)))
            kv[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    auto get = [&](const char* Name) {
        const auto it = kv.find(Name);
        return it == kv.end() ? std::string() : it->second;
    };
    TViewStateValues v;
    v.Stretch = ParseStretchText(get("s"));
    for (int c = 0; c < 3; ++c)
        v.Channels[size_t(c)] = ParseStretchText(get(fmt::sprintf("l%d", c).c_str()));
    v.Auto = get("auto") == "1";
    v.Balance = get("bal") == "1";
    v.BalanceIndex = -1;
    const std::string balm = get("balm");
    int32_t m = 0;
    const auto r = std::from_chars(balm.data(), balm.data() + balm.size(), m);
    if (!balm.empty() && r.ec == std::errc() && r.ptr == balm.data() + balm.size() && m >= 0)
        v.BalanceIndex = m;
    v.Enh = get("enh");
    v.HasEnh = kv.count("enh") > 0;
    return v;
}
