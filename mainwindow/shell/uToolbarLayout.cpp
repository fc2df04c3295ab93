/*
 * Turns the configured toolbar words into positioned controls, with no widgets involved.
 * ResolveToolbarItems makes an ordered list without duplicates from the words, using a callback of
 * the caller for the control ids, and LayoutToolbarItems splits that list into placed and
 * overflowing controls. The word and caption functions are independent lookups without shared
 * mutable state. Menu buttons show a fixed short text, an icon, or the cleaned menu caption, in
 * that order of preference.
 */
#include "shell/uToolbarLayout.h"

#include <algorithm>
#include <charconv>

const std::array<TToolbarWord, 19> kToolbarWords = {{
    {"connect", "btnConnect", "Connect / disconnect camera"},
    {"connectall", "btnConnectAll", "Connect / disconnect all"},
    {"object", "edObject", "Object name (field)"},
    {"live", "btnLive", "Live view (Live)"},
    {"snapshot", "btnSnapshot", "Save frame"},
    {"capture", "btnCapture", "Capture"},
    {"zoomfit", "btnZoomFit", "Fit to window"},
    {"zoom100", "btnZoom100", "Zoom 1:1"},
    {"zoomout", "btnZoomOut", "Zoom out"},
    {"zoomin", "btnZoomIn", "Zoom in"},
    {"zoommenu", "btnZoomMenu", "Zoom menu"},
    {"debayer", "btnDebayer", "Preview debayer"},
    {"reticle", "btnReticle", "Reticle"},
    {"focus", "btnFocus", "Focus assistant"},
    {"roi", "btnROI", "Mouse ROI"},
    {"fullframe", "btnFullFrame", "Full chip"},
    {"solve", "btnSolveTb", "Solve frame (plate solving)"},
    {"stack", "btnStackTb", "Live stack"},
    {"autofocus", "btnAfTb", "Autofocus"},
}};

int32_t ToolbarWordIndex(const std::string& Word) {
    for (size_t i = 0; i < kToolbarWords.size(); ++i)
        if (Word == kToolbarWords[i].Word) return int32_t(i);
    return -1;
}

int32_t MenuWordTag(const std::string& Word) {
    if (Word.size() < 2 || Word[0] != 'm') return 0;
    // "m49" gives 49. Characters past the fifth digit are not looked at, so "m000491" reads as
    // 00049 and also gives 49; five digits cannot overflow the integer.
    const std::string digits = Word.substr(1, 5);
    int32_t v = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The whole piece must be a number: "m4x" stops before the x and gives 0. A minus sign does
    // parse, and the range test below then rejects the value.
    if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
    return v >= 1 && v <= 99 ? v : 0;
}

uint16_t MenuTagIcon(int32_t Tag) {
    static const std::pair<int32_t, uint16_t> icons[] = {
        {1, 59170},  {2, 59336},  {10, 59163}, {11, 59597}, {20, 59814}, {22, 59555},
        {23, 59167}, {28, 59280}, {29, 59561}, {31, 59200}, {34, 59144}, {40, 59240},
        {41, 59422}, {46, 59865}, {47, 59304}, {48, 59571}, {50, 59657}, {52, 62066},
        {53, 59309}, {55, 59143}, {56, 59162}, {57, 59645}, {58, 59240}};
    for (const auto& [tag, code] : icons)
        if (tag == Tag) return code;
    return 0;
}

namespace {

std::string Trim(const std::string& S) {
    const auto b = S.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return S.substr(b, S.find_last_not_of(" \t\r\n") - b + 1);
}

// Searches from the start after each removal, so a match formed by joining the remains goes too.
// What must not be empty, or the loop would never end.
void EraseAll(std::string& S, const std::string& What) {
    for (size_t p; (p = S.find(What)) != std::string::npos;)
        S.erase(p, What.size());
}

} // namespace

std::string PlainMenuCaption(const std::string& Caption, bool DropEllipsis) {
    // Without a tab, find returns npos and the whole caption is kept. "&Open…\tCtrl+O" becomes
    // "Open" when the ellipsis is dropped.
    std::string s = Caption.substr(0, Caption.find('\t'));
    EraseAll(s, "&");
    if (DropEllipsis) EraseAll(s, "\xE2\x80\xA6");
    return Trim(s);
}

std::string MenuButtonCaption(int32_t Tag, const std::string& MenuCaption) {
    // These texts come before the icon test because tags 53, 55, 56 and 58 also have an icon code
    // and would otherwise get an empty caption.
    switch (Tag) {
    case 49:
        return "AF";
    case 53:
        return "Polar";
    case 55:
        return "GoTo/Sync";
    case 56:
        return "STOP";
    case 58:
        return "Sequence";
    default:
        break;
    }
    if (MenuTagIcon(Tag) != 0) return "";
    return PlainMenuCaption(MenuCaption, true);
}

std::vector<TToolbarEntry> ResolveToolbarItems(const std::vector<std::string>& Words,
                                               const std::function<int32_t(const std::string&)>& Resolve) {
    std::vector<TToolbarEntry> out;
    bool pending = false;
    for (const std::string& raw : Words) {
        const std::string w = Trim(raw);
        if (w == "|") {
            // A separator before the first placed control is dropped, and repeated ones merge into
            // a single flag.
            pending = !out.empty();
            continue;
        }
        const int32_t c = Resolve(w);
        // Skipping an unknown or duplicate word leaves the pending separator set, so it passes to
        // the next control that is really added.
        if (c < 0) continue;
        if (std::any_of(out.begin(), out.end(), [&](const TToolbarEntry& e) { return e.Control == c; }))
            continue;
        out.push_back({c, pending});
        pending = false;
    }
    return out;
}

TToolbarPlacement LayoutToolbarItems(const std::vector<TToolbarEntry>& Entries,
                                     const std::vector<int32_t>& Widths, int32_t Available, int32_t MoreWidth,
                                     const TToolbarMetrics& M) {
    TToolbarPlacement r;
    // Entries without a width are left out entirely, neither placed nor listed as overflow.
    const size_t n = std::min(Entries.size(), Widths.size());
    int32_t needed = M.LeftMargin;
    for (size_t i = 0; i < n; ++i)
        needed += (Entries[i].Separated ? M.SeparatorGap : 0) + Widths[i] + M.After;
    // The last item needs no gap after it, hence needed - After. With the default metrics and two
    // items 30 wide, the second separated, needed is 78 and a width of 76 holds both. At 75 with a
    // 20 wide more button the limit is 75 - 20 - 2 = 53, so only the first, ending at 34, stays.
    const int32_t limit = Available < needed - M.After ? Available - MoreWidth - M.After : Available;

    size_t fit = n;
    int32_t x = M.LeftMargin;
    for (size_t i = 0; i < n; ++i) {
        x += (Entries[i].Separated ? M.SeparatorGap : 0) + Widths[i];
        if (limit < x) {
            // The first item that does not fit ends the row; narrower ones after it overflow too,
            // which preserves the list order.
            fit = i;
            break;
        }
        x += M.After;
    }

    x = M.LeftMargin;
    r.Placed.reserve(fit);
    for (size_t i = 0; i < fit; ++i) {
        TToolbarPlacement::TPlaced p;
        p.Control = Entries[i].Control;
        if (Entries[i].Separated) {
            // The line stands inside the gap, offset by the left margin: at x = 36 it is drawn at
            // 40 and the control starts at 46.
            p.SeparatorLeft = x + M.LeftMargin;
            x += M.SeparatorGap;
        }
        p.Left = x;
        x += Widths[i] + M.After;
        r.Placed.push_back(p);
    }
    for (size_t i = fit; i < n; ++i)
        r.Overflow.push_back(Entries[i].Control);
    if (!r.Overflow.empty()) r.MoreLeft = x;
    return r;
}
