/*
 * Drives the simulator's main window without touching any widget: it reads and saves the settings,
 * starts the server, discovery and preview, and binds real devices in place of the built-in ones.
 * User actions come in as method calls, and results go back through FView or as text and state
 * that the view fetches. Create must run before the window's timer calls StatusTick, which then
 * carries the regular work: finishing connections, polling devices, collecting failed calls,
 * taking the preview picture and refreshing the texts. FConfig is the shared state, and a change
 * to it goes through SettingChange, which applies and saves it.
 */
#include "RidAroMainCtl.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include <fmt/printf.h>

#include "RidAroCatalogs.h"
#include "RidAroCmdLine.h"
#include "RidAroExtMount.h"
#include "RidAroSimState.h"
#include "ZorvStarDb.h"
#include "uAppPaths.h"
#include "uAstroMath.h"
#include "uCommon.h"
#include "uObjectCatalog.h"
#include "uTranslate.h"

// The order is the order of the window's list, where entry i appears as item i + 1 because item 0
// stands for own values. The length 12 is written again in SensorListIndexOf and
// SensorPresetChosen, so a new row needs all three places changed.
const TSensorPreset SensorPresets[12] = {
    {"IMX462 / IMX290 (1/2.8\")", 1936, 1096, 2.9},
    {"IMX174 (1/1.2\")", 1936, 1216, 5.86},
    {"IMX585 (1/1.2\")", 3856, 2180, 2.9},
    {"IMX678 (1/1.8\")", 3856, 2180, 2.0},
    {"IMX183 (1\")", 5496, 3672, 2.4},
    {"IMX533 (1\", square)", 3008, 3008, 3.76},
    {"IMX294 (4/3\")", 4144, 2822, 4.63},
    {"IMX571 (APS-C)", 6248, 4176, 3.76},
    {"IMX455 (full frame)", 9576, 6388, 3.76},
    {"IMX224 (1/3\")", 1304, 976, 3.75},
    {"Kodak KAF-8300 (4/3\")", 3326, 2504, 5.4},
    {"ICX285 (2/3\")", 1392, 1040, 6.45},
};

// Item 0 is the entry for own values, which shifts each preset by one; SensorListIndexOf and
// SensorPresetChosen count the same way.
std::vector<std::string> SensorListItems() {
    std::vector<std::string> items{Translate("Own values")};
    for (const TSensorPreset& p : SensorPresets)
        items.push_back(fmt::sprintf("%s  %dx%d %.2f µm", Translate(p.Name), p.Width, p.Height, p.PixelUm));
    return items;
}

// Finds the list item that fits the configured sensor, or 0 (own values) when no preset does. The
// pixel size has to be compared too: 3856 x 2180 occurs twice in the table, and 2.9 µm gives item
// 3 while 2.0 µm gives item 4.
int32_t SensorListIndexOf(const TRidAroConfig& Config) {
    for (int32_t i = 0; i < 12; ++i) {
        const TSensorPreset& p = SensorPresets[i];
        // Width and height must match exactly, but the pixel size may be off by half a unit of the
        // second decimal. The extra 1e-9 keeps a difference of just 0.005 inside the bound in
        // spite of binary rounding.
        if (p.Width == Config.Width && p.Height == Config.Height &&
            std::fabs(p.PixelUm - Config.PixelUm) <= 0.005 + 1e-9)
            return i + 1;
    }
    return 0;
}

// Names of the built-in mount's pad rates, in rising order; the position in the list is the rate
// index. Create starts with index 4, which is "32×".
std::vector<std::string> BuiltInRateNames() {
    static constexpr double rates[7] = {0.5, 1, 2, 8, 32, 128, 720};
    std::vector<std::string> names;
    for (double r : rates) {
        std::string t = fmt::format("{:.1f}", r);
        // Whole rates lose their decimal: 1 is formatted as "1.0" and becomes "1×", while 0.5
        // stays "0.5×".
        if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
        names.push_back(t + "×");
    }
    return names;
}

// Shortens a summary of the form "name, two blanks, path" to the name and the last part of the
// path, so "D50  /opt/astap/" becomes "D50  astap". Text without two blanks in a row comes back
// unchanged. If the result is longer than 34 bytes, only the name is returned.
std::string ShortCatalogText(const std::string& Description) {
    const size_t p = Description.find("  ");
    if (p == std::string::npos) return Description;
    const std::string head = Description.substr(0, p);
    std::string rest = Description.substr(p + 2);
    // Trailing delimiters go first; otherwise the search for the last one would find the end of
    // the path and leave an empty folder name.
    while (!rest.empty() && rest.back() == PathDelim)
        rest.pop_back();
    const size_t slash = rest.rfind(PathDelim);
    const std::string text = head + "  " + (slash == std::string::npos ? rest : rest.substr(slash + 1));
    return text.size() > 34 ? head : text;
}

// ---------------------------------------------------------------------------------------------
// Targets

namespace {

// Splits at white space of any kind; several blanks in a row give no empty words, so the word
// count can be used to tell the notations apart.
std::vector<std::string> Words(const std::string& S) {
    std::vector<std::string> w;
    std::istringstream in(S);
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// Joins the words From up to but not including To with single blanks; a To past the end is cut to
// the number of words.
std::string Join(const std::vector<std::string>& W, size_t From, size_t To) {
    std::string r;
    for (size_t i = From; i < To && i < W.size(); ++i)
        r += (r.empty() ? "" : " ") + W[i];
    return r;
}

// Accepts one decimal number only. Anything with a blank or a colon is refused here so that the
// caller hands it to the sexagesimal parser instead.
bool PlainNumber(const std::string& S, double& V) {
    if (S.empty() || S.find_first_of(" :") != std::string::npos) return false;
    return ParseDotNumber(S, V);
}

} // namespace

// Reads a right ascension and a declination typed as one line, and tells by the number of words
// and the colons where the first ends. RA comes back in hours, Dec in degrees. RA may already be
// overwritten when the declination turns out to be unreadable, so the results count only after
// true.
bool ParseTargetCoordinates(const std::string& Text, double& RA, double& Dec, std::string& Name) {
    std::string s = TrimText(Text);
    std::replace(s.begin(), s.end(), ',', ' ');
    const std::vector<std::string> w = Words(s);
    s = Join(w, 0, w.size());
    // Coordinates have to begin with a digit or a point. That keeps names such as "M 31" out,
    // which ParseTarget then looks up in the catalogues.
    if (s.empty() || !(std::isdigit(uint8_t(s[0])) || s[0] == '.')) return false;
    const bool colon = s.find(':') != std::string::npos;
    const bool hours = s.find_first_of("hH") != std::string::npos;
    std::string raPart, decPart;
    // Two plain words are one number each, as in "5.5 -10". With four words or more the first
    // three are the right ascension and the rest the declination: "5 35 17 -5 23 28" splits into
    // "5 35 17" and "-5 23 28". Two words with colons, as in "5:35:17 -5:23:28", split at the
    // blank.
    if (!colon && !hours && w.size() == 2) {
        raPart = w[0];
        decPart = w[1];
    } else if (w.size() >= 4) {
        raPart = Join(w, 0, 3);
        decPart = Join(w, 3, w.size());
    } else if (colon && w.size() == 2) {
        raPart = w[0];
        decPart = w[1];
    } else {
        return false;
    }
    double v = 0;
    if (PlainNumber(raPart, v)) {
        // A single number is ambiguous: a whole number up to 24 is taken as hours, anything else
        // as degrees. So "5" is 5 h, "30" is 30 / 15 = 2 h, and "10.5" is 0.7 h because of its
        // point. "24" passes as hours and is then refused by the range check below.
        if (v <= 24 && raPart.find('.') == std::string::npos)
            RA = v;
        else
            RA = v / 15;
        if (RA < 0 || RA >= 24) return false;
    } else if (!ParseRA(raPart, RA)) {
        return false;
    }
    if (!ParseDec(decPart, Dec)) return false;
    // The name is written anew from the parsed values, so the user sees how the input was
    // understood rather than what was typed.
    Name = FormatRA(RA) + " " + FormatDec(Dec);
    return true;
}

// Resolves typed text to a position, trying coordinates first, then the shared object catalogue,
// the deep sky catalogue and last the solar system; the first hit wins. The results are in the
// form the catalogues use, and GotoTarget precesses them from J2000 before they reach the mount.
// Server may be null, in which case no lock is taken.
bool ParseTarget(const std::string& Text, double& RA, double& Dec, std::string& Name, TRidAroServer* Server) {
    if (ParseTargetCoordinates(Text, RA, Dec, Name)) return true;
    std::string s = TrimText(Text);
    // Text that begins like a number but did not parse as coordinates is a typing error, not a
    // name, so it is refused without a search.
    if (s.empty() || std::isdigit(uint8_t(s[0])) || s[0] == '.') return false;
    {
        // The catalogues are read under the server's lock, the same one under which SettingChange
        // applies new settings. The hold ends with this block, so the solar system search below
        // runs without it.
        std::unique_ptr<TRidAroLockHold> hold;
        if (Server) hold = std::make_unique<TRidAroLockHold>(*Server, false);
        TSkyObject obj;
        if (TObjectCatalog* cat = LoadSharedCatalog(); cat && cat->FindBest(s, obj)) {
            RA = obj.RA;
            Dec = obj.Dec;
            Name = ObjectDisplayText(obj);
            return true;
        }
        // Both sides are normalized before they are compared, and either the object's own name or
        // its Messier name may match. The empty Messier check keeps entries without such a name
        // from being compared by it.
        const std::string key = NormalizeObjectName(s);
        for (const TZorvDso& d : GetDsoCatalogue()) {
            if (NormalizeObjectName(d.Name) != key &&
                (d.Messier.empty() || NormalizeObjectName(d.Messier) != key))
                continue;
            // This catalogue holds radians: an RA of pi / 2 becomes 6 h and a Dec of -pi / 6
            // becomes -30 degrees.
            RA = Wrap24(d.RA * 12 / M_PI);
            Dec = d.Dec * 180 / M_PI;
            Name = d.Messier.empty() ? d.Name : d.Messier + " / " + d.Name;
            return true;
        }
    }
    const TSkyObjectArray bodies = FindSolarSystemBodies(s);
    if (bodies.empty()) return false;
    RA = bodies[0].RA;
    Dec = bodies[0].Dec;
    Name = FirstAlias(bodies[0].Name);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Controller

TRidAroMainCtl::TRidAroMainCtl(TRidAroMainView& View, TRidAroCameraFactory CameraFactory,
                               std::shared_ptr<TWorkerClock> Clock)
    : FView(View), FCameraFactory(std::move(CameraFactory)), FClock(std::move(Clock)) {
    // Puts usable defaults in place before Create, so that the texts and lists can be asked for
    // while there is no server yet.
    DefaultSimConfig(FConfig);
    FSaved = FCmdLine = FConfig;
    FRateNames = BuiltInRateNames();
}

// Destroy may have been called before; it remembers that and returns at once the second time.
TRidAroMainCtl::~TRidAroMainCtl() {
    Destroy();
}

std::string TRidAroMainCtl::ConfigFileName() const {
    return ConfigFile.empty() ? SimConfigFileName() : ConfigFile;
}

// Starts everything in an order that matters: settings, then command line, controls, server, and
// only then the parts that need the server's port. A port that cannot be opened is not fatal; the
// window stays usable and shows the reason.
void TRidAroMainCtl::Create(const std::vector<std::string>& Args) {
    try {
        LoadSimConfig(FConfig, ConfigFileName());
    } catch (const std::exception& e) {
        // The load may have filled part of the settings before it failed, so they are set back to
        // the defaults as a whole. The reason is kept and shown at the end of Create.
        DefaultSimConfig(FConfig);
        FSaveError = e.what();
    }
    // FSaved is taken before the command line is applied and FCmdLine after it. Save hands both to
    // the merge together with the overrides, so this order must stay.
    FSaved = FConfig;
    FOverrides.clear();
    ApplyCommandLine(Args, FConfig, &FOverrides);
    FCmdLine = FConfig;
    FRateNames = BuiltInRateNames();
    FRateIndex = 4;
    FView.ConfigToControls();
    // No server exists yet, so there is no lock to take; later changes go through SettingChange,
    // which takes it.
    ApplySimConfig(FConfig);

    FServer = std::make_unique<TRidAroServer>(uint16_t(FConfig.Port), FCameraFactory, Devices, FClock);
    FServer->BindAddress = FConfig.BindAddress;
    FServer->SetColor(FConfig.Color);
    FListening = FServer->Start();
    // Built even when the server does not listen, since ReleaseDevice and DeviceAction use it
    // whenever it exists.
    FCalls = std::make_unique<TRidAroDeviceCalls>(*FServer);
    if (FListening) {
        FDiscovery =
            std::make_unique<TRidAroDiscovery>(FServer->Port.load(), FConfig.BindAddress, DiscoveryPort);
        FPreview = std::make_unique<TRidAroPreview>(*FServer, false); // the first status tick decides
    } else {
        // StatusTick does nothing without a listening server, so the reason has to be put on the
        // status line here.
        FServerStatus = fmt::sprintf(Translate("The Alpaca server cannot listen on port %d: %s"),
                                     FConfig.Port, FServer->LastError);
        FView.SetServerStatus(FServerStatus);
    }
    if (FListening) {
        // The three arrays share the device index used throughout: 0 mount, 1 focuser, 2 filter
        // wheel. Kind 0 is the built-in device, which needs no connection. False keeps a failure
        // at the start from opening a message box; it shows in the device's row instead.
        const bool atStart[3] = {FConfig.MountConnectAtStart, FConfig.FocuserConnectAtStart,
                                 FConfig.WheelConnectAtStart};
        const int32_t kinds[3] = {FConfig.MountKind, FConfig.FocuserKind, FConfig.WheelKind};
        for (int32_t i = 0; i < 3; ++i)
            if (atStart[i] && kinds[i] != 0) ConnectExternal(i, false);
    }
    // Comes after the server's start, and StatusMessage stamps the time, so the tick that follows
    // does not write its own text over it until the hold time is over.
    if (!FSaveError.empty())
        StatusMessage(fmt::sprintf(Translate("The settings file cannot be read: %s"), FSaveError));
    StatusTick();
}

// Takes the parts down in reverse dependence: FCalls and FPreview were built on *FServer and must
// be gone before the server is. Pending devices go first. A second call does nothing.
void TRidAroMainCtl::Destroy() {
    if (FDestroyed) return;
    FDestroyed = true;
    for (auto& p : FPending)
        p.reset();
    // The commands still running end within a real device's time-out; what they hold is freed.
    FCalls.reset();
    FPreview.reset();
    FDiscovery.reset();
    FServer.reset();
}

// Shows a passing message. The stamp in FMessageTick makes StatusTick leave the status bar alone
// for kStatusBarHoldMs.
void TRidAroMainCtl::StatusMessage(const std::string& Text) {
    FView.SetStatusBar(Text);
    FMessageTick = FClock->Tick();
}

void TRidAroMainCtl::EndNow() {
    // Set before the view is told to end, so that a tick arriving in the meantime returns at once
    // and CloseRequested asks no question.
    FClosing = true;
    FView.EndApplication();
}

// ---- settings ---------------------------------------------------------------------------------

void TRidAroMainCtl::SettingChange(const std::string& Sender, const TRidAroConfig& FromControls) {
    // The one way for changed settings to take effect: store, apply under the lock, pass on to the
    // camera colour and the real focuser, save, refresh. Sender is the name of the control and is
    // looked at only for the crosshair boxes.
    FConfig = FromControls;
    // The crosshairs concern the drawing of the window alone, so they are saved and repainted
    // without applying the settings to the simulator.
    if (Sender == "cbCrosshair" || Sender == "cbViewCross") {
        Save();
        FView.RepaintView();
        return;
    }
    // The server's threads use the applied settings too, hence the lock. The hold ends with its
    // block, so SetColor and ApplyExtFocusSettings below, which take the lock themselves, start
    // without it.
    if (FServer) {
        TRidAroLockHold hold(*FServer, true);
        ApplySimConfig(FConfig);
    } else {
        ApplySimConfig(FConfig);
    }
    if (FServer) FServer->SetColor(FConfig.Color); // takes the server's lock itself
    // The default steps per pixel depend on the focal ratio and the pixel size, so a change of the
    // optics has to reach a bound focuser as well.
    ApplyExtFocusSettings();
    Save();
    StatusTick();
    FView.RepaintView();
}

// Merges the current settings with those in force after the command line, those last saved and the
// overrides, and writes the result. FSaved becomes the base of the next merge. A failed write is
// reported but not raised: the program goes on with the settings in memory, and the next change
// tries again.
void TRidAroMainCtl::Save() {
    FSaved = MergeSimConfig(FConfig, FCmdLine, FSaved, FOverrides);
    try {
        SaveSimConfig(FSaved, ConfigFileName());
        FSaveError.clear();
    } catch (const std::exception& e) {
        FSaveError = e.what();
        StatusMessage(fmt::sprintf(Translate("The settings were not saved: %s"), FSaveError));
    }
}

// Delays the focal length while it is being typed, so that not every digit applies and saves the
// settings. The value waits in FPendingFocal until FocalTimer or FocalEditingDone takes it. A
// change without the focus is applied at once, after stopping a timer that might still be running.
void TRidAroMainCtl::FocalChanged(double Value, bool HasFocus) {
    FPendingFocal = Value;
    if (HasFocus) {
        FView.StartFocalTimer(kFocalDelayMs);
        return;
    }
    FView.StopFocalTimer();
    ApplyFocal(Value);
}

// Applies a waiting value now instead of at the timer's end. CloseRequested and QuitClicked call
// it too, so that a value typed just before closing is still saved.
void TRidAroMainCtl::FocalEditingDone() {
    if (FView.FocalTimerActive()) FocalTimer();
}

void TRidAroMainCtl::FocalTimer() {
    FView.StopFocalTimer();
    // Skips values that are the same within 0.01 mm, so leaving the field unchanged does not apply
    // and save everything again.
    if (std::fabs(FPendingFocal - FConfig.FocalMm) > 0.01) ApplyFocal(FPendingFocal);
}

void TRidAroMainCtl::ApplyFocal(double Value) {
    TRidAroConfig c = FConfig;
    c.FocalMm = Value;
    // Keeps the waiting value in step, so that a timer firing later finds no difference and does
    // nothing.
    FPendingFocal = Value;
    SettingChange("seFocal", c);
}

void TRidAroMainCtl::FromCapture(const std::string& CaptureFile) {
    const int32_t focal = ReadCaptureFocalLength(CaptureFile);
    if (focal <= 0) {
        FView.ShowMessage(
            rmInformation,
            Translate("ZorvCapture has no focal length set (Plate solving / view: focal length)."));
        return;
    }
    // A typed value that still waits is dropped in favour of the one taken from the capture
    // settings.
    FView.StopFocalTimer();
    ApplyFocal(focal);
    FView.ConfigToControls();
    StatusMessage(fmt::sprintf(Translate("Focal length %d mm taken from ZorvCapture."), focal));
}

void TRidAroMainCtl::SensorPresetChosen(int32_t ListIndex) {
    // Item 0 stands for own values and leaves the numbers as they are, so only items 1 to 12
    // select a preset; item 1 is entry 0 of the table.
    if (ListIndex < 1 || ListIndex > 12) return;
    const TSensorPreset& p = SensorPresets[ListIndex - 1];
    TRidAroConfig c = FConfig;
    c.Width = p.Width;
    c.Height = p.Height;
    c.PixelUm = p.PixelUm;
    // FConfig is set first because ConfigToControls gets no argument and shows what the controller
    // holds. SettingChange then receives the copy c, so what is applied and saved does not depend
    // on the controls. The other methods that change settings by themselves follow the same
    // pattern.
    FConfig = c;
    FView.ConfigToControls();
    SettingChange("cbSensor", c);
}

// Resets the simulation but keeps what belongs to the installation: the port, bind address and
// idle time, the catalogue choice and paths, and the real mount's data. A setting that is to
// survive the button has to be copied here.
void TRidAroMainCtl::Defaults() {
    const TRidAroConfig old = FConfig;
    TRidAroConfig c;
    DefaultSimConfig(c);
    c.Port = old.Port;
    c.IdleMinutes = old.IdleMinutes;
    c.BindAddress = old.BindAddress;
    c.AstapPath = old.AstapPath;
    c.DsoPath = old.DsoPath;
    c.StellariumPath = old.StellariumPath;
    c.OwnCatalog = old.OwnCatalog;
    c.CdcPath = old.CdcPath;
    c.StarCatalog = old.StarCatalog;
    c.MountKind = old.MountKind;
    c.MountAddress = old.MountAddress;
    c.MountDevice = old.MountDevice;
    c.MountConnectAtStart = old.MountConnectAtStart;
    FConfig = c;
    FView.ConfigToControls();
    SettingChange("btDefaults", c);
}

void TRidAroMainCtl::CatalogChosen(int32_t Kind) {
    TRidAroConfig c = FConfig;
    // Kinds run from 0 to 3: the ASTAP database, Stellarium, an own catalogue and Cartes du Ciel,
    // as StarCatalogLabel's texts show. Other values are drawn to the nearest end.
    c.StarCatalog = std::clamp(Kind, 0, 3);
    FConfig = c;
    FView.ConfigToControls();
    SettingChange("cbCatalog", c);
}

std::string TRidAroMainCtl::OpticsText() const {
    const TDerivedOptics o = DerivedOptics(FConfig);
    // Seeing in pixels decides the sampling word: 3" at 1.2"/px is 2.5 px, well sampled, while 3"
    // at 2.5"/px is 1.2 px, undersampled. Values of exactly 1.5 and 5.0 count as well sampled. The
    // floor of 0.01 prevents a division by zero.
    const double seeingPx = FConfig.Seeing / std::max(o.ScaleArcsecPerPx, 0.01);
    const std::string sampling = seeingPx < 1.5   ? Translate("undersampled")
                                 : seeingPx > 5.0 ? Translate("oversampled")
                                                  : Translate("well sampled");
    // The sensor's size in mm is pixels times µm divided by 1000: 1936 pixels of 2.9 µm give 5.6
    // mm.
    return fmt::sprintf(
        Translate("Field of view %.1f' x %.1f' (%.2f x %.2f deg), %.2f\"/px\nSensor %.1f x %.1f "
                  "mm, f/%.1f, resolution (Dawes) %.2f\"\nSeeing %.1f\" = %.1f px per FWHM (%s)"),
        o.FovWidthArcmin, o.FovHeightArcmin, o.FovWidthArcmin / 60, o.FovHeightArcmin / 60,
        o.ScaleArcsecPerPx, FConfig.Width * FConfig.PixelUm / 1000, FConfig.Height * FConfig.PixelUm / 1000,
        o.FocalRatio, o.ResolutionArcsec, FConfig.Seeing, seeingPx, sampling);
}

// Gives the label of the star catalogue and, through Hint, the longer text for it. An empty
// summary means that nothing was found; Hint then tells what to do for the chosen kind.
// FindCatalog uses that hint as well.
std::string TRidAroMainCtl::StarCatalogLabel(bool& Found, std::string& Hint) const {
    const std::string d = StarCatalogSummary(FConfig);
    Found = !d.empty();
    // Asked before the general case, because here the summary is not empty although the user's
    // ASTAP database is missing, and the hint has to say so.
    if (Found && UsesBuiltStarFile(FConfig)) {
        Hint =
            fmt::sprintf(Translate("No ASTAP star database was found, so the camera draws the Tycho-2 stars "
                                   "that the build took from astrometry.net's index files: %s"),
                         BuiltStarFile());
        return fmt::sprintf(Translate("Tycho-2 of astrometry.net: %s"), ShortCatalogText(d));
    }
    if (Found) {
        Hint = d;
        return ShortCatalogText(d);
    }
    switch (FConfig.StarCatalog) {
    case 1:
        Hint = Translate(
            "Stellarium 24+ catalogues not found: choose the folder stars/hip_gaia3 of Stellarium (or "
            "of its user data with the extra catalogues), or press Find.");
        break;
    case 2:
        Hint = Translate(
            "No own catalogue: press \"Import a catalogue...\" (CSV / text with RA, Dec, magnitude) or "
            "choose a .zorvstars file.");
        break;
    case 3:
        Hint = Translate(
            "Catalogues of Cartes du Ciel not found: choose its folder cat (XHIP, Tycho-2, Gaia) or one "
            "catalogue folder, or press Find.");
        break;
    default:
        Hint = Translate(
                   "Without the ASTAP star database the camera shows random stars: plate solving, centering "
                   "and polar alignment do not work. Install ASTAP with a star database (D05, D20, D50, D80 "
                   "or V50; ") +
               "https://www.hnsky.org/astap.htm" +
               Translate("), then press Find or choose the folder with the \"...\" button.");
        // Without an ASTAP database the program would take the star file of the build; say why
        // there is none.
        return Translate("not found (random stars)") + "\n" +
               fmt::sprintf(Translate("The build made no Tycho-2 star file %s: install the packages "
                                      "astrometry.net and astrometry-data-tycho2-07, -08 and -09 "
                                      "(scripts/deps.sh), then build again."),
                            BuiltStarFile());
    }
    return Translate("not found (random stars)");
}

// Without a catalogue the summary is empty, and so is Hint; the label alone tells that nothing was
// found.
std::string TRidAroMainCtl::DsoCatalogLabel(bool& Found, std::string& Hint) const {
    const std::string d = DsoCatalogSummary(FConfig);
    Found = !d.empty();
    // The count and the file name alone would read the same in every language.
    Hint = Found ? fmt::sprintf(Translate("Deep sky objects: %s"), d) : d;
    return Found ? fmt::sprintf(Translate("Deep sky objects: %s"), ShortCatalogText(d))
                 : Translate("not found - no deep sky objects");
}

// ---- status tick, closing -------------------------------------------------------------------

std::string TRidAroMainCtl::BuildStatusText() {
    if (!FServer) return std::string();
    const bool connected = FServer->AnyClientConnected();
    std::string who = connected ? Translate("yes") : Translate("no");
    if (connected) {
        // A client that was killed never disconnects: once its devices have heard nothing from
        // it for a while (after its last exposure's end), the line says so instead of "yes".
        int64_t quiet = int64_t(FServer->NowTick() - FServer->LastRequestTick.load());
        {
            // The exposure's data are read under the lock. NowUtc and LastExposureStart count
            // days, hence 86400000 ms per day, and the duration is in seconds. With the last
            // request 400 s ago and a 300 s exposure begun 390 s ago, its end lies 90 s back and
            // quiet becomes 90000. While an exposure runs the value is negative, so a client
            // waiting for it still counts as connected.
            TRidAroLockHold hold(*FServer, false);
            const double sinceEnd = (FServer->NowUtc() - FServer->LastExposureStart) * 86400000.0 -
                                    FServer->LastExposureDuration * 1000.0;
            if (FServer->LastExposureDuration > 0) quiet = std::min(quiet, int64_t(sinceEnd));
        }
        if (quiet > kClientQuietMs) who = fmt::sprintf(Translate("no request for %d s"), int(quiet / 1000));
    }
    std::string t = fmt::sprintf(
        Translate("port %d, discovery %s, requests %d, connected: %s"), int(FServer->Port.load()),
        FDiscovery && FDiscovery->Ready ? Translate("on") : Translate("off (UDP 32227 taken)"),
        int(FServer->Requests.load()), who);
    // The server keeps the port it started with, so an edited port is only announced here.
    if (FConfig.Port != int32_t(FServer->Port.load()))
        t += fmt::sprintf(Translate(" - the new port %d applies after a restart"), FConfig.Port);
    if (FServer->ColorChangePending())
        t += Translate(" - colour / mono applies when the camera is connected again");
    // Why no own picture comes: without this the view just stays empty.
    if (FPreview)
        if (const std::string e = FPreview->ErrorText(); !e.empty()) t += "\n" + e;
    return t;
}

void TRidAroMainCtl::StatusTick() {
    // Nothing to do while closing or without a listening server; Create has already shown the
    // reason for the latter.
    if (FClosing || !FServer || !FListening) return;
    // The request is only a flag, raised elsewhere; the program is ended here, on the window's
    // thread.
    if (FServer->QuitRequested.load()) {
        EndNow();
        return;
    }
    // A request of 1 brings the window up. A request of 2 shows it minimized, but only when it is
    // hidden, so a window in use is left alone. FMinimizePending stays set until the view calls
    // Shown.
    const int32_t request = FServer->TakeWindowRequest();
    if (request == 1) {
        FView.ShowNormal();
    } else if (request == 2 && !FView.WindowVisible()) {
        FMinimizePending = true;
        FView.ShowMinimized();
    }
    // Read after the window request was carried out, so a window just brought up keeps the idle
    // rule below from ending the program.
    const bool visible = FView.WindowVisible();
    // Ends an unattended simulator: hidden window, no client connected and no request for
    // IdleMinutes, where 10 means 600000 ms. An idle time below 1 switches the rule off.
    if (FConfig.IdleMinutes >= 1 && !visible && !FServer->AnyClientConnected() &&
        FServer->NowTick() - FServer->LastRequestTick.load() > uint64_t(FConfig.IdleMinutes) * 60000u) {
        EndNow();
        return;
    }
    // The order lets news travel within one tick: a device bound by the first call resets
    // FLastDevicePoll, so the second asks it at once, and the texts below are built from what that
    // brought. These steps run for a hidden window too.
    PollPendingDevices();
    PollRealDevices();
    CollectDeviceCalls();
    TakePreviewPicture();
    if (visible && !FView.WindowMinimized()) {
        RefreshDeviceInfo();
        FView.RefreshDevicePages();
        FServerStatus = BuildStatusText();
        FView.SetServerStatus(FServerStatus);
        if (FClock->Tick() - FMessageTick > kStatusBarHoldMs) FView.SetStatusBar(FServerStatus);
    }
}

void TRidAroMainCtl::TakePreviewPicture() {
    if (!FPreview) return;
    // The preview works only for a window that can be seen; its wishes are written anew at each
    // tick, so a changed setting needs no call of its own.
    FPreview->Enabled.store(FConfig.Preview && FView.WindowVisible() && !FView.WindowMinimized());
    FPreview->ExposureS.store(FConfig.PreviewExpS);
    FPreview->Color.store(FConfig.Color);
    // The last picture stays on screen until a new one comes.
    int32_t w = 0, h = 0;
    bool client = false;
    // The new picture is written to FNextPicture, not to the one on screen. Swapping exchanges the
    // two buffers, and the old one is offered for filling the next time.
    if (FPreview->TakePicture(FPictureSerial, w, h, FNextPicture, client)) {
        FPicture.swap(FNextPicture);
        FPictureWidth = w;
        FPictureHeight = h;
        FFromClient = client;
        FView.RepaintView();
    }
}

// Decides what closing the window means. The question comes only while a listening server has a
// client: No hides the window, Cancel leaves everything as it is, and Yes ends the program, as
// does closing without clients.
TRidAroCloseAction TRidAroMainCtl::CloseRequested() {
    if (!FClosing && FListening && FServer && FServer->AnyClientConnected()) {
        const TRidAroAnswer a = FView.AskYesNoCancel(Translate(
            "Clients are connected to the simulator.\n\nYes = end the simulator, No = keep it running in "
            "the background (hidden window)."));
        if (a == raNo) return rcHide;
        if (a != raYes) return rcNone;
    }
    FocalEditingDone();
    EndNow();
    return rcFree;
}

void TRidAroMainCtl::QuitClicked() {
    // Set before the waiting focal length is applied: that path leads through SettingChange to
    // StatusTick, which then returns at once.
    FClosing = true;
    FocalEditingDone();
    EndNow();
}

// A hidden window makes sense only while the server listens. Otherwise the click is treated as
// closing, and CloseRequested then ends the program without a question.
void TRidAroMainCtl::HideClicked() {
    if (FListening) {
        FView.HideWindow();
        return;
    }
    if (CloseRequested() == rcHide) FView.HideWindow();
}

void TRidAroMainCtl::Shown() {
    FMinimizePending = false;
}

// ---- device rows --------------------------------------------------------------------------------

TRidAroDeviceRow TRidAroMainCtl::DeviceRow(int32_t Index) const {
    // Builds a device's row from FConfig, the pending and bound devices and the last error. It
    // asks no device for its position, so it can be called at each refresh.
    TRidAroDeviceRow r;
    const int32_t kind = Index == 0   ? FConfig.MountKind
                         : Index == 1 ? FConfig.FocuserKind
                                      : FConfig.WheelKind;
    // Stays null while the built-in device is in use, since the server then holds no external one
    // for this row.
    TAstroDevice* bound = nullptr;
    if (FServer)
        bound = Index == 0   ? static_cast<TAstroDevice*>(FServer->ExtMount.get())
                : Index == 1 ? static_cast<TAstroDevice*>(FServer->ExtFocuser.get())
                             : static_cast<TAstroDevice*>(FServer->ExtWheel.get());
    static const char* const builtIn[3] = {
        "The built-in simulated mount (errors of the mount below).",
        "The built-in simulated focuser (its sharp position moves with the temperature).",
        "The built-in simulated filter wheel (L, R, G, B, Ha)."};
    static const char* const working[3] = {
        "Real mount %s - the camera shows the sky where it points.",
        "Real focuser %s - the stars of the camera are sharp at the position below.",
        "Real filter wheel %s - the camera uses the band by the name of the filter."};
    static const char* const failing[3] = {"Real mount %s: %s", "Real focuser %s: %s",
                                           "Real filter wheel %s: %s"};
    static const char* const notConnected[3] = {"The mount was not connected: %s",
                                                "The focuser was not connected: %s",
                                                "The filter wheel was not connected: %s"};
    const std::string& error = FDeviceError[std::clamp(Index, 0, 2)];
    const int32_t i = std::clamp(Index, 0, 2);
    // The order sets what wins: a running connection hides the state of a device bound before, and
    // a bound device with an error shows both. An error without a device means that connecting
    // failed.
    if (FPending[i]) {
        r.Text = fmt::sprintf(Translate("Connecting %s ..."), FPending[i]->GetDescription());
    } else if (bound) {
        const std::string d = bound->GetDescription();
        r.Text = error.empty() ? fmt::sprintf(Translate(working[i]), d)
                               : fmt::sprintf(Translate(failing[i]), d, error);
    } else if (!error.empty()) {
        r.Text = fmt::sprintf(Translate(notConnected[i]), error);
    } else {
        r.Text = Translate(builtIn[i]);
    }
    r.ConnectEnabled = r.FoundEnabled = kind != 0 && !FPending[i];
    // Also enabled while a connection is still pending, so that the user can give it up.
    r.DisconnectEnabled = bound != nullptr || FPending[i] != nullptr;
    r.FindEnabled = (kind == 1 || kind == 3) && FindDevices != nullptr;
    r.DeviceFieldEnabled = kind == 1 || kind == 2;
    r.SharpHereEnabled = Index == 1 && bound != nullptr;
    return r;
}

namespace {

// The texts stay in English here and are translated where they are used. They are indexed by
// device like the rows.
const char* const kNotConnected[3] = {"The mount was not connected: %s", "The focuser was not connected: %s",
                                      "The filter wheel was not connected: %s"};

} // namespace

// Creates the real device and either hands it to WrapDevice, which leaves it pending until
// PollPendingDevices binds it, or binds it right here when those hooks are not set. A failure ends
// up in FDeviceError, with a message box only if Interactive. While a connection of this row is
// pending, a further call does nothing.
void TRidAroMainCtl::ConnectExternal(int32_t Index, bool Interactive) {
    if (!FServer || Index < 0 || Index > 2 || FPending[Index]) return;
    const int32_t kinds[3] = {FConfig.MountKind, FConfig.FocuserKind, FConfig.WheelKind};
    const std::string addr[3] = {FConfig.MountAddress, FConfig.FocuserAddress, FConfig.WheelAddress};
    const std::string dev[3] = {FConfig.MountDevice, FConfig.FocuserDevice, FConfig.WheelDevice};
    if (kinds[Index] == 0) return;
    try {
        if (!CreateRealDevice)
            throw Exception(Translate("forwarding to real devices is not available in this build"));
        std::unique_ptr<TAstroDevice> d = CreateRealDevice(Index, kinds[Index], addr[Index], dev[Index]);
        if (!d) throw Exception(Translate("no device"));
        // The old error is cleared only once a device exists, so a failed attempt replaces it
        // rather than leaving the row blank.
        FDeviceError[Index].clear();
        if (WrapDevice && PollConnect) {
            // The connection runs on the device's own thread; the status tick binds it.
            FPending[Index] = WrapDevice(std::move(d), kinds[Index], FConfig.SharpPos, FConfig.StepsPerPx);
            if (!FPending[Index]) throw Exception(Translate("no device"));
        } else {
            BindExternal(Index, std::move(d));
        }
    } catch (const std::exception& e) {
        FDeviceError[Index] = e.what();
        if (Interactive)
            FView.ShowMessage(rmWarning, fmt::sprintf(Translate(kNotConnected[Index]), e.what()));
    }
    FView.RefreshDevicePages();
}

// Puts a device in the place of the built-in one or of an earlier real one. Raises an exception
// when the device is not of the kind the row needs; the callers turn that into the row's error.
void TRidAroMainCtl::BindExternal(int32_t Index, std::unique_ptr<TAstroDevice> Device) {
    // Declared outside the locked block, so that the replaced device outlives the lock and is
    // released after it: ending a device can take long, and requests would have to wait.
    std::shared_ptr<void> old;
    {
        // The render leaves the lock: binding never waits for a frame.
        TRidAroLockHold hold(*FServer, false);
        // The type is checked before release() gives up ownership. If no branch fits, Device still
        // owns the object and frees it when the exception leaves the method.
        if (Index == 0 && dynamic_cast<TAstroMount*>(Device.get()))
            old = FServer->SetExternalMount(
                std::unique_ptr<TAstroMount>(static_cast<TAstroMount*>(Device.release())));
        else if (Index == 1 && dynamic_cast<TAstroFocuser*>(Device.get()))
            old = FServer->SetExternalFocuser(
                std::unique_ptr<TAstroFocuser>(static_cast<TAstroFocuser*>(Device.release())));
        else if (Index == 2 && dynamic_cast<TAstroFilterWheel*>(Device.get()))
            old = FServer->SetExternalWheel(
                std::unique_ptr<TAstroFilterWheel>(static_cast<TAstroFilterWheel*>(Device.release())));
        else
            throw Exception(Translate("no device"));
    }
    ReleaseDevice(Index, std::move(old));
    // Old readings must not be shown as those of the new device, so all rows count as unknown
    // until their next snapshot.
    FReal = TRidAroRealStatus{};
    FLastDevicePoll = -1000000; // the new device is asked at the next tick
    FDeviceError[Index].clear();
    // Only the follow-up of the changed row is needed: a mount brings its own pad rates, a focuser
    // has to learn the sharp position and scale, and a wheel changes the filter names.
    if (Index == 0) RefillRates();
    if (Index == 1) ApplyExtFocusSettings();
    if (Index == 2) RefreshDeviceInfo();
}

// Binds the devices whose connection has come to an end. PollConnect answers false while it still
// runs; after true, an empty error means success.
void TRidAroMainCtl::PollPendingDevices() {
    bool changed = false;
    for (int32_t i = 0; i < 3; ++i) {
        if (!FPending[i] || !PollConnect) continue;
        std::string error;
        if (!PollConnect(*FPending[i], error)) continue;
        changed = true;
        // Taken out of FPending before anything else, so the row is free for a new attempt whether
        // binding succeeds or not.
        std::unique_ptr<TAstroDevice> d = std::move(FPending[i]);
        if (!error.empty()) {
            FDeviceError[i] = error;
            StatusMessage(fmt::sprintf(Translate(kNotConnected[i]), error));
            continue;
        }
        try {
            BindExternal(i, std::move(d));
        } catch (const std::exception& e) {
            FDeviceError[i] = e.what();
            StatusMessage(fmt::sprintf(Translate(kNotConnected[i]), e.what()));
        }
    }
    if (changed) FView.RefreshDevicePages();
}

// Hands the sharp position and the steps per pixel to a bound focuser. Called after binding and
// after each change of settings that is applied; other kinds of focuser are left alone.
void TRidAroMainCtl::ApplyExtFocusSettings() {
    if (!FServer) return;
    TRidAroLockHold hold(*FServer, false);
    auto* f = dynamic_cast<TSkyExtFocuser*>(FServer->ExtFocuser.get());
    if (!f) return;
    // A negative sharp position means that none is set, and the device keeps its own. Steps per
    // pixel of 0 or less are replaced by a default from the step size, focal ratio and pixel size.
    if (FConfig.SharpPos >= 0) f->SharpPos = FConfig.SharpPos;
    f->StepsPerPx = FConfig.StepsPerPx > 0
                        ? FConfig.StepsPerPx
                        : DefaultStepsPerPx(f->StepSize, DerivedOptics(FConfig).FocalRatio, FConfig.PixelUm);
    // Recomputes the defocus from the position last reported, so new values take effect without
    // waiting for the focuser's next answer.
    f->UpdateDefocus(f->LastPos.load());
}

// Brings back the built-in device and also gives up a connection still pending. An empty place is
// no special case, because ReleaseDevice ignores null.
void TRidAroMainCtl::DisconnectExternal(int32_t Index) {
    if (!FServer || Index < 0 || Index > 2) return;
    // A device still connecting, or one bound and waiting for its driver, is freed off the
    // window's thread: freeing waits for the driver's call to end.
    ReleaseDevice(Index, std::shared_ptr<TAstroDevice>(std::move(FPending[Index])));
    std::shared_ptr<void> old;
    {
        // Setting null returns the former device, which is kept in old and released only after the
        // lock has been given back.
        TRidAroLockHold hold(*FServer, false);
        if (Index == 0) old = FServer->SetExternalMount(nullptr);
        if (Index == 1) old = FServer->SetExternalFocuser(nullptr);
        if (Index == 2) old = FServer->SetExternalWheel(nullptr);
    }
    ReleaseDevice(Index, std::move(old));
    FDeviceError[Index].clear();
    if (Index == 0) RefillRates();
    if (Index == 2) RefreshDeviceInfo();
    FView.RefreshDevicePages();
}

void TRidAroMainCtl::KindChanged(int32_t Index, const TRidAroConfig& FromControls) {
    // The devices found belong to the kind searched for, so the list is emptied when the kind
    // changes.
    if (Index >= 0 && Index <= 2) FFound[Index].clear();
    SettingChange("cbExtKind", FromControls);
    FView.RefreshDevicePages();
}

namespace {

// Empty parts between two bars are kept, but one after the last bar is not: "host||EQ" gives three
// parts and "host|0|" only two. Callers drop lines with fewer than three.
std::vector<std::string> SplitBar(const std::string& Line) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(Line);
    while (std::getline(in, part, '|'))
        parts.push_back(part);
    return parts;
}

} // namespace

// Searches on the window's thread under a busy cursor. The exception is caught before the cursor
// is set back, so a failed search does not leave it busy; the list is then empty and the user gets
// the message for nothing found.
void TRidAroMainCtl::FindExternal(int32_t Index) {
    if (Index < 0 || Index > 2 || !FindDevices || !FServer) return;
    const int32_t kinds[3] = {FConfig.MountKind, FConfig.FocuserKind, FConfig.WheelKind};
    FView.SetBusyCursor(true);
    try {
        FFound[Index] = FindDevices(Index, kinds[Index], int32_t(FServer->Port.load()));
    } catch (const std::exception& e) {
        FFound[Index].clear();
        StatusMessage(fmt::sprintf(Translate("Device: %s"), e.what()));
    }
    FView.SetBusyCursor(false);
    // Counts the lines that can be shown, not the raw ones, so that the number matches the list. A
    // single hit is chosen at once.
    const std::vector<std::string> items = FoundItems(Index);
    if (items.empty()) {
        FView.ShowMessage(rmInformation,
                          Index == 0
                              ? Translate("No mount was found (Alpaca: discovery in the local network; INDI: "
                                          "enter the address and the name of the device).")
                              : Translate("Nothing was found (Alpaca: discovery in the local network; INDI: "
                                          "enter the address and the name of the device)."));
    } else {
        StatusMessage(fmt::sprintf(Translate("Found %d - choose in the list \"Found\"."), int(items.size())));
        if (items.size() == 1) FoundChosen(Index, 0);
    }
    FView.RefreshDevicePages();
}

// Each line holds the address, device and name, parted by bars: "host|0|EQ" is shown as "EQ  (host
// #0)" and "host||EQ" as "EQ  (host)".
std::vector<std::string> TRidAroMainCtl::FoundItems(int32_t Index) const {
    std::vector<std::string> items;
    if (Index < 0 || Index > 2) return items;
    for (const std::string& l : FFound[Index]) {
        const std::vector<std::string> p = SplitBar(l);
        if (p.size() < 3) continue;
        items.push_back(p[1].empty() ? fmt::sprintf("%s  (%s)", p[2], p[0])
                                     : fmt::sprintf("%s  (%s #%s)", p[2], p[0], p[1]));
    }
    return items;
}

// Takes over the address and device of the chosen line. An Item past the end changes nothing.
void TRidAroMainCtl::FoundChosen(int32_t Index, int32_t Item) {
    if (Index < 0 || Index > 2) return;
    int32_t n = 0;
    for (const std::string& l : FFound[Index]) {
        const std::vector<std::string> p = SplitBar(l);
        // Skips the same lines as FoundItems and counts only the others, because Item is a
        // position in that shortened list. If the second of three lines is malformed, Item 1 means
        // the third.
        if (p.size() < 3) continue;
        if (n++ != Item) continue;
        TRidAroConfig c = FConfig;
        // References into the copy c, so that the assignments below reach the fields of the right
        // device.
        std::string& addr = Index == 0 ? c.MountAddress : Index == 1 ? c.FocuserAddress : c.WheelAddress;
        std::string& dev = Index == 0 ? c.MountDevice : Index == 1 ? c.FocuserDevice : c.WheelDevice;
        addr = TrimText(p[0]);
        dev = TrimText(p[1]);
        FConfig = c;
        FView.ConfigToControls();
        SettingChange("cbExtFound", c);
        return;
    }
}

// Looks for the star database of the chosen kind. For ASTAP the configured folder comes first,
// then the one that ZorvCapture uses. What is found is stored and applied like a path chosen by
// hand.
void TRidAroMainCtl::FindCatalog() {
    FView.SetBusyCursor(true);
    std::string found;
    if (FConfig.StarCatalog == 0) {
        if (!FConfig.CatalogFolder.empty()) found = FindAstapCatalog(FConfig.CatalogFolder);
        if (found.empty()) found = FindCaptureAstapFolder();
    } else {
        found = FindStarCatalog(FConfig.StarCatalog, FConfig.CatalogFolder);
    }
    FView.SetBusyCursor(false);
    if (found.empty()) {
        bool ok = false;
        std::string hint;
        // Called for its hint alone; the label and the found flag are not used here.
        StarCatalogLabel(ok, hint);
        FView.ShowMessage(
            rmWarning,
            FConfig.StarCatalog == 0
                ? fmt::sprintf(Translate("No ASTAP star database was found (ASTAP of ZorvCapture, PATH, "
                                         "usual installation folders).\n\n%s"),
                               hint)
                : fmt::sprintf(Translate("Nothing was found.\n\n%s"), hint));
        return;
    }
    TRidAroConfig c = FConfig;
    // StarPathRef answers a reference into c, so the path lands in the field of the chosen kind
    // without a case distinction here.
    StarPathRef(c) = found;
    FConfig = c;
    FView.ConfigToControls();
    SettingChange("edAstap", c);
    FView.ShowMessage(rmInformation,
                      fmt::sprintf(Translate("Star database found: %s"), StarCatalogSummary(FConfig)));
}

// Also switches to the own catalogue (kind 2), so that the imported stars are used at once. An
// empty name leaves everything as it was.
void TRidAroMainCtl::CatalogImported(const std::string& FileName) {
    if (FileName.empty()) return;
    TRidAroConfig c = FConfig;
    c.StarCatalog = 2;
    c.OwnCatalog = FileName;
    FConfig = c;
    FView.ConfigToControls();
    SettingChange("edAstap", c);
}

// Fills the list of pad rates after a mount was bound or disconnected. A real mount that names no
// rates gets the single entry "1", so the list is not empty.
void TRidAroMainCtl::RefillRates() {
    if (!FServer) return;
    const bool real = FServer->ExtMount != nullptr;
    std::vector<std::string> names;
    if (real) {
        names = FServer->ExtMount->Caps.AxisRateNames;
        if (names.empty()) names = {"1"};
    } else {
        names = BuiltInRateNames();
    }
    // A real mount starts at the middle of its list: of four names index 2, of one name index 0.
    // The built-in mount keeps the index while it fits its seven names; otherwise 7 / 2 gives 3,
    // which is "8×".
    if (real || FRateIndex < 0 || FRateIndex >= int32_t(names.size())) FRateIndex = int32_t(names.size()) / 2;
    FRateNames = names;
}

void TRidAroMainCtl::PollRealDevices() {
    if (!FServer) return;
    // Bound devices change only on this thread, so they are read here without the lock.
    auto* mount = dynamic_cast<TSkyExtMount*>(FServer->ExtMount.get());
    auto* focuser = dynamic_cast<TSkyExtFocuser*>(FServer->ExtFocuser.get());
    auto* wheel = dynamic_cast<TSkyExtWheel*>(FServer->ExtWheel.get());
    if (!mount && !focuser && !wheel) return;
    const int64_t now = FClock->Tick();
    // Each tick takes over the latest snapshot, but a new question goes to the devices only every
    // kDevicePollMs.
    const bool ask = now - FLastDevicePoll >= kDevicePollMs;
    if (ask) FLastDevicePoll = now;
    // A valid answer clears the row's error. An invalid one without a text leaves the earlier
    // error standing, so the reason does not vanish from the row.
    const auto take = [this](int32_t Row, const TSkyExtLook& Look, bool& Valid) {
        Valid = Look.Valid;
        if (Look.Valid)
            FDeviceError[Row].clear();
        else if (!Look.Error.empty())
            FDeviceError[Row] = Look.Error;
    };
    if (mount) take(0, mount->Snapshot(FReal.Mount, ask), FReal.MountValid);
    if (focuser) take(1, focuser->Snapshot(FReal.Focuser, ask), FReal.FocuserValid);
    if (wheel) take(2, wheel->Snapshot(FReal.WheelPosition, ask), FReal.WheelValid);
}

// Failures of actions that ran in the background come back here, on the window's thread, where a
// message box may be opened.
void TRidAroMainCtl::CollectDeviceCalls() {
    if (!FCalls) return;
    for (const TRidAroDeviceCalls::TFailure& f : FCalls->TakeFailures()) {
        if (f.Report)
            FView.ShowMessage(rmError, f.Message);
        else
            StatusMessage(fmt::sprintf(Translate("Device: %s"), f.Message));
    }
}

// Collects the state of the three devices under the lock and formats it after the lock is free. If
// the lock is taken, the texts of the last round stay.
void TRidAroMainCtl::RefreshDeviceInfo() {
    if (!FServer || !FServer->TryLock()) return; // a render or a request holds the lock: next round
    TMountStatus ms;
    TFocuserStatus fs;
    int32_t sharp = 0, wheel = -1;
    std::vector<std::string> names;
    // The simulator's own site is the default. It is replaced only when a real mount gives both
    // coordinates as finite numbers and its call lock is free at this moment.
    double lat = SimSiteLat.load(), lon = SimSiteLon.load();
    // A forwarded device is shown as last polled: the window never waits for a real device,
    // and a device that does not answer shows no position at all.
    const bool extMount = dynamic_cast<TSkyExtMount*>(FServer->ExtMount.get()) != nullptr;
    const bool extFocuser = dynamic_cast<TSkyExtFocuser*>(FServer->ExtFocuser.get()) != nullptr;
    const bool extWheel = dynamic_cast<TSkyExtWheel*>(FServer->ExtWheel.get()) != nullptr;
    bool mountKnown = true, focuserKnown = true, wheelKnown = true;
    if (extMount) {
        mountKnown = FReal.MountValid;
        if (mountKnown) ms = FReal.Mount;
    }
    if (extFocuser) {
        focuserKnown = FReal.FocuserValid;
        if (focuserKnown) fs = FReal.Focuser;
    }
    if (extWheel) {
        wheelKnown = FReal.WheelValid;
        if (wheelKnown) wheel = FReal.WheelPosition;
    }
    // Each device is read in a try of its own: an exception from one must not skip the others or
    // the Unlock that follows.
    try {
        if (!extMount) FServer->Mount().GetStatus(ms);
        // The capabilities change with every call a request makes: read them between calls.
        std::unique_lock<std::mutex> turn(FServer->ExtCallLock[0], std::try_to_lock);
        if (FServer->ExtMount && turn.owns_lock() && std::isfinite(FServer->ExtMount->Caps.SiteLatitude) &&
            std::isfinite(FServer->ExtMount->Caps.SiteLongitude)) {
            lat = FServer->ExtMount->Caps.SiteLatitude;
            lon = FServer->ExtMount->Caps.SiteLongitude;
        }
    } catch (const std::exception& e) {
        ms = TMountStatus{};
        if (FServer->ExtMount) FDeviceError[0] = e.what();
    }
    try {
        if (!extFocuser) FServer->Focuser().GetStatus(fs);
    } catch (const std::exception& e) {
        fs = TFocuserStatus{};
        if (FServer->ExtFocuser) FDeviceError[1] = e.what();
    }
    try {
        if (!extWheel) wheel = FServer->FilterWheel().GetPosition();
    } catch (const std::exception& e) {
        wheel = -1;
        if (FServer->ExtWheel) FDeviceError[2] = e.what();
    }
    sharp = FServer->SharpFocusPosition();
    // The names are copied while the lock is held, because a wheel may be exchanged or change once
    // it is free.
    names = FServer->FilterWheel().Names;
    FServer->Unlock();

    TRidAroDeviceInfo& i = FInfo;
    i.FilterNames = names;
    i.WheelPosition = wheel;
    i.Tracking = ms.Tracking;
    i.Parked = ms.AtPark;
    i.TempComp = fs.TempComp;
    // The sign chooses the letter and the number is shown without it: -33.5 becomes "33.50° S".
    // Zero counts as N and E.
    const std::string site = fmt::sprintf(Translate("Site %.2f° %s  %.2f° %s"), std::fabs(lat),
                                          lat >= 0 ? "N" : "S", std::fabs(lon), lon >= 0 ? "E" : "W");
    if (!mountKnown) {
        FMountText = fmt::sprintf(Translate("RA %s   Dec %s   (JNow)"), "-", "-");
        // The empty line takes the place of the state line, so the site stays on the fourth line
        // whether the mount answers or not.
        i.MountText = FMountText + "\n" + Translate("not answering") + "\n\n" + site;
    } else {
        FMountText = fmt::sprintf(Translate("RA %s   Dec %s   (JNow)"), FormatRA(ms.RA), FormatDec(ms.Dec));
        // Several flags can be set together, and the first in this order is shown: parked,
        // slewing, tracking.
        const std::string state = ms.AtPark     ? Translate("parked")
                                  : ms.Slewing  ? Translate("slewing")
                                  : ms.Tracking ? Translate("tracking")
                                                : Translate("not tracking");
        i.MountText = FMountText + "\n" +
                      fmt::sprintf(Translate("Alt %.1f°   Az %.1f°   LST %s"), ms.Altitude, ms.Azimuth,
                                   FormatRA(ms.SiderealTime)) +
                      "\n" + state + ", " +
                      fmt::sprintf(Translate("pier %s"), SideOfPierName(ms.SideOfPier)) + "\n" + site;
    }
    i.FocuserText = focuserKnown
                        ? fmt::sprintf(Translate("Position %d   %s   %.1f °C\nSharp focus (simulator) at %d"),
                                       fs.Position, fs.IsMoving ? Translate("moving") : Translate("stopped"),
                                       fs.Temperature, sharp)
                        : Translate("not answering");
    // A negative position is shown as moving. A position beyond the list of names gives an empty
    // name instead of a read past its end.
    i.WheelText = !wheelKnown ? Translate("not answering")
                  : wheel < 0
                      ? Translate("moving")
                      : fmt::sprintf(Translate("at %s"),
                                     wheel < int32_t(names.size()) ? names[size_t(wheel)] : std::string());
}

// ---- device actions ------------------------------------------------------------------------------

void TRidAroMainCtl::ReleaseDevice(int32_t Kind, std::shared_ptr<void> Device) {
    // Gives a device up without keeping the window waiting: FCalls takes it over if it exists,
    // otherwise it is freed here. A shared_ptr<void> remembers how its object is destroyed, so one
    // method serves all kinds.
    if (!Device) return;
    if (FCalls)
        FCalls->Release(Kind, std::move(Device));
    else
        Device.reset();
}

void TRidAroMainCtl::DeviceAction(int32_t Kind, std::function<void()> Action, bool Report) {
    // Runs an action on the built-in device directly, or posts it when the device is a forwarded
    // one. A posted action runs after this method has returned, so actions must capture their
    // values by copy. Its failure arrives later through CollectDeviceCalls; Report chooses between
    // message box and status bar on both paths.
    if (!FServer) return;
    const bool forwarded = (Kind == 0 && FServer->ExtMount) || (Kind == 1 && FServer->ExtFocuser) ||
                           (Kind == 2 && FServer->ExtWheel);
    if (forwarded && FCalls) {
        // A real device may take its whole time-out to answer: the window does not wait for it.
        if (!FCalls->Post(Kind, std::move(Action), Report))
            StatusMessage(fmt::sprintf(Translate("Device: %s"), Translate("the device does not respond")));
        return;
    }
    try {
        // The built-in devices answer at once; the render leaves the lock, so this never waits
        // for a frame.
        FServer->WithServedDevice(Kind, false, Action);
    } catch (const std::exception& e) {
        if (Report)
            FView.ShowMessage(rmError, e.what());
        else
            StatusMessage(fmt::sprintf(Translate("Device: %s"), e.what()));
    }
}

// Starts a motion that lasts until PadUp is called for the same direction. A direction outside 0
// to 3 and a negative rate are drawn to the nearest valid value.
void TRidAroMainCtl::PadDown(int32_t Direction, int32_t RateIndex) {
    DeviceAction(0, [this, Direction, RateIndex] {
        FServer->Mount().MoveAxis(std::clamp(Direction, 0, 3), true, std::max(RateIndex, 0));
    });
}

void TRidAroMainCtl::PadUp(int32_t Direction) {
    DeviceAction(0, [this, Direction] { FServer->Mount().MoveAxis(std::clamp(Direction, 0, 3), false, 0); });
}

void TRidAroMainCtl::StopMount() {
    DeviceAction(0, [this] {
        TAstroMount& m = FServer->Mount();
        // Aborting the slew is followed by a stop for each of the four directions, since a motion
        // started by PadDown is ended through MoveAxis.
        m.AbortSlew();
        for (int32_t d = 0; d < 4; ++d)
            m.MoveAxis(d, false, 0);
    });
}

void TRidAroMainCtl::ToggleTracking(bool On) {
    DeviceAction(0, [this, On] { FServer->Mount().SetTracking(On); });
}

// The state is read inside the action, so the choice between parking and unparking rests on the
// mount's own answer and not on the text in the window.
void TRidAroMainCtl::ParkClicked() {
    DeviceAction(0, [this] {
        TMountStatus s;
        FServer->Mount().GetStatus(s);
        if (s.AtPark)
            FServer->Mount().Unpark();
        else
            FServer->Mount().Park();
    });
}

void TRidAroMainCtl::HomeClicked() {
    DeviceAction(0, [this] { FServer->Mount().FindHome(); });
}

// Uses the same ParseTarget as GotoTarget, so the label shows beforehand which object a slew would
// go to. The coordinates shown are those before precession.
std::string TRidAroMainCtl::TargetLabel(const std::string& Text) {
    if (TrimText(Text).empty()) return "-";
    double ra = 0, dec = 0;
    std::string name;
    if (!ParseTarget(Text, ra, dec, name, FServer.get()))
        return fmt::sprintf(Translate("Unknown object or coordinates: %s"), TrimText(Text));
    return FormatRA(ra) + "  " + FormatDec(dec) + "  " + name;
}

void TRidAroMainCtl::GotoTarget(const std::string& Text, bool Sync) {
    double ra = 0, dec = 0;
    std::string name;
    if (!ParseTarget(Text, ra, dec, name, FServer.get())) {
        FView.ShowMessage(rmWarning,
                          fmt::sprintf(Translate("Unknown object or coordinates: %s"), TrimText(Text)));
        return;
    }
    // Changes ra and dec in place, from J2000 to the present equinox in which the mount works. It
    // has to come before the action, which captures the two values by copy.
    PrecessJ2000ToNow(ra, dec);
    DeviceAction(0, [this, ra, dec, Sync] {
        TAstroMount& m = FServer->Mount();
        // A sync only corrects the mount's position, so it returns before the park check. A slew
        // releases a parked mount first.
        if (Sync) {
            m.SyncTo(ra, dec);
            return;
        }
        TMountStatus s;
        m.GetStatus(s);
        if (s.AtPark) m.Unpark();
        m.SlewTo(ra, dec);
    });
}

// The target is limited inside the action, because the range is that of the focuser which is in
// use when the action runs.
void TRidAroMainCtl::FocuserGoto(int32_t Target) {
    DeviceAction(1, [this, Target] {
        TAstroFocuser& f = FServer->Focuser();
        f.MoveTo(f.ClampPosition(Target));
    });
}

// The new target counts from the position read in the same action, so steps posted one after
// another do not start from an outdated display: at 5000, a step of -200 goes to 4800. The result
// is limited to the focuser's range.
void TRidAroMainCtl::FocuserStep(int32_t Steps) {
    DeviceAction(1, [this, Steps] {
        TAstroFocuser& f = FServer->Focuser();
        TFocuserStatus s;
        f.GetStatus(s);
        f.MoveTo(f.ClampPosition(s.Position + Steps));
    });
}

// Gives the position of a real focuser, for instance to take it as the sharp one; false when there
// is none or it does not answer, with the reason on the status bar. Position is meaningful only
// after true.
bool TRidAroMainCtl::RealFocuserPosition(int32_t& Position) {
    if (!FServer || !FServer->ExtFocuser) return false;
    if (!dynamic_cast<TSkyExtFocuser*>(FServer->ExtFocuser.get())) {
        // A device without a worker of its own answers at once.
        try {
            // The action writes to Position by reference, which works because it is finished when
            // the call returns. A posted action, as DeviceAction uses for forwarded devices, could
            // not do this.
            FServer->WithServedDevice(1, false, [&] {
                TFocuserStatus s;
                FServer->ExtFocuserNow()->GetStatus(s);
                Position = s.Position;
            });
            return true;
        } catch (const std::exception& e) {
            StatusMessage(fmt::sprintf(Translate("Device: %s"), e.what()));
            return false;
        }
    }
    // The position the real focuser last reported; the window does not wait for a new one.
    if (!FReal.FocuserValid) {
        StatusMessage(fmt::sprintf(Translate("Device: %s"), FDeviceError[1].empty()
                                                                ? Translate("the device does not respond")
                                                                : FDeviceError[1]));
        return false;
    }
    Position = FReal.Focuser.Position;
    return true;
}

// Report is set here, so a halt that fails opens a message box instead of passing by on the status
// bar. The same holds for the temperature compensation below.
void TRidAroMainCtl::FocuserHalt() {
    DeviceAction(
        1, [this] { FServer->Focuser().Halt(); }, true);
}

void TRidAroMainCtl::FocuserTempComp(bool On) {
    DeviceAction(
        1, [this, On] { FServer->Focuser().SetTempComp(On); }, true);
}

// A forwarded wheel turns in the background; the window shows the new position once a later poll
// has brought it.
void TRidAroMainCtl::FilterChosen(int32_t Index) {
    DeviceAction(2, [this, Index] { FServer->FilterWheel().SetPosition(Index); });
}
