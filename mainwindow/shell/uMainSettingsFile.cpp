/*
 * Loads and saves the window's state, its toolbar list and the stored profile sections, and keeps
 * the window rectangle inside a work area. A load works on a copy of the caller's defaults and
 * hands it over only when the whole read succeeded; the toolbar list passes through the version
 * steps on the way. A save changes an in-memory image and ends with UpdateFile. Exceptions inside
 * the guarded bodies come back as a log line, and an empty answer means success.
 */
#include "shell/uMainSettingsFile.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>

#include "shell/uMainSettings.h"
#include "uIniFiles.h"

namespace {

std::string Guarded(const std::string& File, const std::function<void()>& Body) {
    try {
        Body();
        return "";
    } catch (const std::exception& e) {
        return SettingsFailureText(File, e.what());
    }
}

// Empty items between commas are kept, so "a,,b" gives three items, while an empty text gives an
// empty list instead of one empty item.
std::vector<std::string> SplitComma(const std::string& Text) {
    std::vector<std::string> out;
    if (Text.empty()) return out;
    size_t b = 0;
    for (size_t e; (e = Text.find(',', b)) != std::string::npos; b = e + 1)
        out.push_back(Text.substr(b, e - b));
    out.push_back(Text.substr(b));
    return out;
}

std::string JoinComma(const std::vector<std::string>& Items) {
    std::string s;
    for (size_t i = 0; i < Items.size(); ++i)
        s += (i ? "," : "") + Items[i];
    return s;
}

using TList = std::vector<std::string>;

TList::iterator FindItem(TList& L, const std::string& W) {
    return std::find(L.begin(), L.end(), W);
}

// A finite value read, else the default; clamped when Lo <= Hi.
double ReadClamped(const TQxCustomIniFile& Ini, const char* Sec, const char* Key, double Def, double Lo,
                   double Hi) {
    double v = Ini.ReadFloat(Sec, Key, Def);
    // NaN would pass through std::clamp unchanged, so it is replaced first; an infinity also takes
    // the default rather than the nearer bound. Lo must not exceed Hi, as std::clamp is undefined
    // then.
    if (!std::isfinite(v)) v = Def;
    return std::clamp(v, Lo, Hi);
}

} // namespace

// The size is settled first because the corner's limit depends on it. In a work area from 0 to
// 1920, a window 800 wide stored at 1800 moves to 1120, so that its right edge touches the border;
// one stored at -50 moves to 0.
TWinRect FitWindowRect(TWinRect Win, const TWinRect& WA, const TWinRect& Design) {
    if (Win.Width <= 0) Win.Width = Design.Width;
    if (Win.Height <= 0) Win.Height = Design.Height;
    Win.Width = std::min(Win.Width, WA.Width);
    Win.Height = std::min(Win.Height, WA.Height);
    Win.Left = std::min(std::max(WA.Left + WA.Width - Win.Width, WA.Left), std::max(Win.Left, WA.Left));
    Win.Top = std::min(std::max(WA.Top + WA.Height - Win.Height, WA.Top), std::max(Win.Top, WA.Top));
    return Win;
}

TWinRect CentredWindowRect(const TWinRect& WA, const TWinRect& Design) {
    // A design size larger than the work area gives a negative offset here; the fit then shrinks
    // the size and puts the corner back on the work area's edge.
    const TWinRect centred{WA.Left + (WA.Width - Design.Width) / 2, WA.Top + (WA.Height - Design.Height) / 2,
                           Design.Width, Design.Height};
    return FitWindowRect(centred, WA, Design);
}

// The steps run in ascending order, each on the result of the one before, so an old list passes
// through all later ones. From version 2, "connect,disconnect,capture,stack" gains connectall
// after disconnect, then loses disconnect and gains "|,object" after connectall; stack stays
// behind capture and connect goes, leaving "connectall,|,object,capture,stack".
std::vector<std::string> MigrateToolbarItems(std::vector<std::string> L, int32_t Version) {
    if (Version < 2) L = SplitComma(JoinComma(L) + ",|,m55,m53");
    if (Version < 3) {
        // Uses disconnect as the anchor, which the next step removes; without it connectall goes
        // to the front.
        const auto it = FindItem(L, "disconnect");
        L.insert(it == L.end() ? L.begin() : it + 1, "connectall");
    }
    if (Version < 4) {
        // Backwards, so that an erase does not shift items still to be visited.
        for (size_t i = L.size(); i-- > 0;)
            if (L[i] == "disconnect" || L[i] == "disconnectall") L.erase(L.begin() + long(i));
        auto it = FindItem(L, "connectall");
        const auto at = it == L.end() ? L.begin() : it + 1;
        // The second insert starts from the iterator the first one returns, because inserting may
        // invalidate the older ones.
        L.insert(L.insert(at, "|") + 1, "object");
    }
    if (Version < 5 && FindItem(L, "capture") != L.end()) {
        if (const auto s = FindItem(L, "stack"); s != L.end()) L.erase(s);
        // capture is searched again, since erasing stack may have invalidated or shifted its
        // position.
        L.insert(FindItem(L, "capture") + 1, "stack");
    }
    if (Version < 6)
        if (const auto c = FindItem(L, "connect"); c != L.end()) L.erase(c);
    return L;
}

std::string LoadShellSettings(const std::string& File, TShellSettings& Out, const TPanelSections& Panels) {
    TShellSettings S = Out;
    const std::string err = Guarded(File, [&] {
        TQxMemIniFile ini(File);
        S.Window.Left = ini.ReadInteger("Window", "Left", S.Window.Left);
        // A missing key keeps the caller's default list, whereas a stored empty list stays empty
        // at the current version. A list without a version counts as version 1.
        if (ini.ValueExists("Toolbar", "Items"))
            S.Toolbar = MigrateToolbarItems(SplitComma(ini.ReadString("Toolbar", "Items", "")),
                                            ini.ReadInteger("Toolbar", "Version", 1));
        S.NightMode = ini.ReadBool("View", "NightMode", false);
        S.NightRedPreview = ini.ReadBool("View", "NightRedPreview", true);
        S.Advanced = ini.ReadBool("View", "Advanced", true);
        S.Annotate = ini.ReadBool("View", "Annotate", false);
        // DevicesPage counts from -1 and serves only as the default for DevicesTab: page 2 becomes
        // tab 3, and with neither key the tab is 0.
        const int32_t page = ini.ReadInteger("Layout", "DevicesPage", -1);
        S.DevicesTab = std::clamp(ini.ReadInteger("Layout", "DevicesTab", page + 1), 0, 4);
        S.Window.Top = ini.ReadInteger("Window", "Top", S.Window.Top);
        S.Window.Width = ini.ReadInteger("Window", "Width", S.Window.Width);
        S.Window.Height = ini.ReadInteger("Window", "Height", S.Window.Height);
        S.Maximized = ini.ReadBool("Window", "Maximized", true);
        S.Debayer = ini.ReadBool("View", "Debayer", true);
        S.ZoomScale = ini.ReadFloat("View", "ZoomScale", 0);
        if (!std::isfinite(S.ZoomScale)) S.ZoomScale = 0;
        // Zero means fit to window and must skip the clamp, which would turn it into 0.02.
        if (S.ZoomScale != 0) S.ZoomScale = std::clamp(S.ZoomScale, 0.02, 32.0);
        // Runs inside the guard, so an exception from a panel also discards the window values read
        // so far.
        if (Panels) Panels(ini);
        S.Reticle = std::clamp(ini.ReadInteger("View", "Reticle", 0), 0, 3);
        S.ReticleX = ReadClamped(ini, "View", "ReticleX", 0.5, 0, 1);
        S.ReticleY = ReadClamped(ini, "View", "ReticleY", 0.5, 0, 1);
        S.ReticleR = ReadClamped(ini, "View", "ReticleR", 0.4, 0.01, 3);
    });
    if (err.empty()) {
        Out = S;
    } else if (Panels) {
        // The panels then start as on a first start: an empty capture folder or file name would
        // refuse every capture until the user typed them again.
        TQxMemIniFile none("");
        Panels(none);
    }
    return err;
}

std::string SaveShellSettings(const std::string& File, const TShellSettings& S, bool Normal,
                              const TPanelSections& Panels) {
    return Guarded(File, [&] {
        // Read whole and written through UpdateFile, so that a failure is reported to the caller
        // and the old file stays as it was.
        TQxMemIniFile ini(File);
        ini.WriteBool("Window", "Maximized", S.Maximized);
        ini.WriteString("Toolbar", "Items", JoinComma(S.Toolbar));
        // Written together with the list: without it the next load would take the list for version
        // 1 and migrate it again.
        ini.WriteInteger("Toolbar", "Version", kToolbarVersion);
        ini.WriteBool("View", "NightMode", S.NightMode);
        ini.WriteBool("View", "NightRedPreview", S.NightRedPreview);
        ini.WriteBool("View", "Advanced", S.Advanced);
        ini.WriteBool("View", "Annotate", S.Annotate);
        ini.WriteInteger("Layout", "DevicesTab", S.DevicesTab);
        // A maximised or minimised window leaves the stored bounds alone, so the last normal ones
        // survive.
        if (Normal) {
            ini.WriteInteger("Window", "Left", S.Window.Left);
            ini.WriteInteger("Window", "Top", S.Window.Top);
            ini.WriteInteger("Window", "Width", S.Window.Width);
            ini.WriteInteger("Window", "Height", S.Window.Height);
        }
        ini.WriteBool("View", "Debayer", S.Debayer);
        ini.WriteFloat("View", "ZoomScale", S.ZoomScale);
        if (Panels) Panels(ini);
        ini.WriteInteger("View", "Reticle", S.Reticle);
        ini.WriteFloat("View", "ReticleX", S.ReticleX);
        ini.WriteFloat("View", "ReticleY", S.ReticleY);
        ini.WriteFloat("View", "ReticleR", S.ReticleR);
        ini.UpdateFile();
    });
}

// Brackets delimit section headers in the file, so "M31 [Ha]" becomes "Profile.M31 (Ha)". Names
// that differ only in the bracket style share one section.
std::string ProfileSection(const std::string& Name) {
    std::string n = Name;
    std::replace(n.begin(), n.end(), '[', '(');
    std::replace(n.begin(), n.end(), ']', ')');
    return "Profile." + n;
}

std::string ListProfiles(const std::string& File, std::vector<std::string>& Names) {
    Names.clear();
    std::vector<std::string> found;
    const std::string err = Guarded(File, [&] {
        TQxMemIniFile ini(File);
        for (const std::string& s : ini.ReadSections()) {
            // "profile." has 8 characters; a section of that length or less has no name after the
            // prefix.
            if (s.size() <= 8) continue;
            std::string head = s.substr(0, 8);
            std::transform(head.begin(), head.end(), head.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            if (head == "profile.") found.push_back(s.substr(8));
        }
    });
    if (err.empty()) Names = found;
    return err;
}

std::string DeleteProfile(const std::string& File, const std::string& Name) {
    return Guarded(File, [&] {
        TQxMemIniFile ini(File);
        ini.EraseSection(ProfileSection(Name));
        ini.UpdateFile();
    });
}
