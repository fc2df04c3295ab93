/*
 * Runs the PHD2 guiding panel on top of TPhd2Client and keeps its texts, colours and button states
 * ready for display. Tick, which has to be called repeatedly, moves the client's log to OnLog and
 * derives the texts from one status copy; the connect and equipment clicks send commands and
 * refresh the buttons at once. Exceptions from client commands become error text, log lines or a
 * dialog, except in StopGuiding, which drops them. GuideGraphGeometry turns samples into pixel
 * points.
 */
#include "uGuidePanelModel.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "uTranslate.h"

TGuideGraph GuideGraphGeometry(int W, int H, const TPhd2Samples& Samples) {
    TGuideGraph g;
    g.ZeroY = H / 2;
    if (W < 1 || H < 1) return g;
    const size_t n = std::min(Samples.size(), size_t(TGuidePanelModel::kGraphSteps));
    const size_t first = Samples.size() - n;
    // Starting at 2.0 keeps small errors from being magnified to full height and the division
    // below from hitting zero. With H 100, k is then 24 and a value of 1.0 is drawn at y 26.
    double m = 2.0;
    for (size_t i = first; i < Samples.size(); ++i)
        m = std::max({m, std::fabs(Samples[i].Ra), std::fabs(Samples[i].Dec)});
    const double k = (H * 0.5 - 2) / m;
    const double lim = H * 0.5;
    auto yOf = [&](double v) {
        // nearbyint rounds halves to even in the default rounding mode.
        return H / 2 - int(std::nearbyint(std::clamp(v * k, -lim, lim)));
    };
    for (size_t i = 0; i < n; ++i) {
        // Samples are right-aligned on 120 slots, the newest at x = W - 1. With W 239 and 60
        // samples the oldest lands at 120 and the newest at 238. More than 120 samples would give
        // negative x, so kGraphSteps must not exceed that.
        const int x = int((int64_t(i) + 120 - int64_t(n)) * (W - 1) / 119);
        g.Ra.push_back({x, yOf(Samples[first + i].Ra)});
        g.Dec.push_back({x, yOf(Samples[first + i].Dec)});
    }
    return g;
}

std::string GuideStateText(const std::string& S) {
    if (S == "Stopped") return Translate("stopped");
    if (S == "Selected") return Translate("star selected");
    if (S == "Calibrating") return Translate("calibrating…");
    if (S == "Guiding") return Translate("guiding");
    if (S == "LostLock") return Translate("star lost!");
    if (S == "Paused") return Translate("paused");
    if (S == "Looping") return Translate("looping exposures");
    return S; // PHD2's own word
}

TGuidePanelModel::TGuidePanelModel(TGuidePanelView* AView)
    : View(AView), Client(std::make_unique<TPhd2Client>()) {
    UpdateButtons();
}

TGuidePanelModel::~TGuidePanelModel() = default;

bool TGuidePanelModel::IsConnected() const {
    return Client->Status().Connected;
}

// A lost star still counts as guiding, here and in UpdateButtons, so Start stays disabled
// meanwhile.
bool TGuidePanelModel::IsGuiding() const {
    const TPhd2Status s = Client->Status();
    return s.Connected && (s.AppState == "Guiding" || s.AppState == "LostLock");
}

// True means only that the client took the command without throwing; the resulting state is read
// by Tick.
bool TGuidePanelModel::StartGuiding(std::string& Error) {
    Error.clear();
    const TPhd2Status s = Client->Status();
    if (!s.Connected) {
        Error = Translate("not connected");
    } else if (!s.EquipmentConnected) {
        Error = Translate("PHD2 equipment is not connected");
    } else {
        try {
            Client->Guide(SettlePixels, SettleTime, SettleTimeout, false);
        } catch (const std::exception& e) {
            Error = e.what();
        }
    }
    return Error.empty();
}

void TGuidePanelModel::StopGuiding() {
    if (!IsConnected()) return;
    try {
        Client->StopCapture();
    } catch (const std::exception&) {
        // A stop is best effort: the connection's end is reported by the reader.
    }
}

bool TGuidePanelModel::Dither(double AmountPx, std::string& Error) {
    Error.clear();
    try {
        Client->Dither(AmountPx, SettlePixels, SettleTime, SettleTimeout, false);
    } catch (const std::exception& e) {
        Error = e.what();
    }
    return Error.empty();
}

void TGuidePanelModel::HandOver(const std::vector<std::string>& Lines) {
    if (!Lines.empty() && OnLog) OnLog(Lines);
}

void TGuidePanelModel::UpdateButtons(const TPhd2Status& S) {
    const bool guiding = S.AppState == "Guiding" || S.AppState == "LostLock";
    Buttons.ConnectCaption = S.Connected ? Translate("Disconnect PHD2") : Translate("Connect PHD2");
    Buttons.HostEnabled = !S.Connected;
    Buttons.EquipmentEnabled = S.Connected;
    Buttons.EquipmentCaption =
        S.EquipmentConnected ? Translate("Disconnect equipment") : Translate("Connect equipment");
    Buttons.StartEnabled = S.Connected && S.EquipmentConnected && !guiding;
    // Stop is offered in every reported state but Stopped, so looping exposures or a calibration
    // can be ended too.
    Buttons.StopEnabled = S.Connected && !S.AppState.empty() && S.AppState != "Stopped";
}

void TGuidePanelModel::Tick() {
    // The log is taken before the connection is tested, so lines left by a connection that has
    // ended still reach OnLog.
    std::vector<std::string> lines;
    Client->TakeLog(lines);
    HandOver(lines);

    const TPhd2Status s = Client->Status();
    UpdateButtons(s);
    if (s.Connected) {
        StateText = GuideStateText(s.AppState);
        if (s.Settling) StateText += Translate(", settling…");
    } else {
        StateText = Translate("not connected");
    }
    StateColor = s.AppState == "LostLock" ? gscError : s.AppState == "Guiding" ? gscGood : gscText;
    EquipmentText =
        s.Connected ? (s.EquipmentConnected ? Translate("connected") : Translate("not connected")) : "–";
    // NaN in RmsRa means there is no value to show. With a pixel scale the pixels become
    // arcseconds: 0.5 px at a scale of 2.0 shows 1.00″.
    if (std::isnan(s.RmsRa))
        RmsText = "–";
    else if (s.PixelScale > 0)
        RmsText =
            fmt::sprintf(Translate("RA %.2f″, Dec %.2f″"), s.RmsRa * s.PixelScale, s.RmsDec * s.PixelScale);
    else
        RmsText = fmt::sprintf(Translate("RA %.2f px, Dec %.2f px"), s.RmsRa, s.RmsDec);
    if (s.Connected && s.AppState == "Guiding" && View) View->RepaintGraph();
}

void TGuidePanelModel::ConnectClick() {
    if (IsConnected()) {
        Client->Disconnect();
    } else {
        const std::string host = TrimText(Host);
        try {
            // The clamp comes before the cast, since uint16_t would wrap 70000 to 4464.
            Client->Connect(host, uint16_t(std::clamp(Port, 1, 65535)), kConnectTimeoutMs);
        } catch (const std::exception& e) {
            HandOver({e.what()});
            if (View)
                View->ShowWarning(
                    "PHD2", fmt::sprintf(Translate("PHD2 at %s:%d does not respond."), host, Port) + "\n" +
                                Translate("First start PHD2 and enable its server (Tools → "
                                          "Enable Server), ") +
                                Translate("then connect again."));
        }
    }
    UpdateButtons();
}

void TGuidePanelModel::EquipmentClick() {
    // A failure here is reported like any other unhandled one, and never leaves the click.
    try {
        Client->SetEquipmentConnected(!Client->Status().EquipmentConnected);
    } catch (const std::exception& e) {
        HandOver({e.what()});
        if (View) View->ShowError("PHD2", e.what());
    }
    UpdateButtons();
}

// A failed start goes to the log alone, without a dialog.
void TGuidePanelModel::StartClick() {
    std::string err;
    if (!StartGuiding(err)) HandOver({"PHD2: " + err});
}

// Asks for as many samples as GuideGraphGeometry draws at most.
TPhd2Samples TGuidePanelModel::GraphSamples() const {
    TPhd2Samples s;
    Client->GetSamples(s, kGraphSteps);
    return s;
}

// Rounds to the control's decimals, then clamps, so the limits hold after rounding: 1.26 with one
// decimal becomes 1.3. NaN and infinity yield Current, because a clamp would let NaN through.
double TGuidePanelModel::SpinValue(double Value, const TSpinLimits& L, double Current) {
    if (!std::isfinite(Value)) return Current;
    const double f = std::pow(10.0, L.Decimals);
    return std::clamp(std::round(Value * f) / f, L.Min, L.Max);
}

// Each current value is passed as the default for a missing key. What is read is limited again,
// since the file may hold numbers the controls would not accept.
void TGuidePanelModel::LoadSettings(const TQxCustomIniFile& Ini) {
    Host = Ini.ReadString("Guide", "Host", Host);
    Port = std::clamp(Ini.ReadInteger("Guide", "Port", Port), 1, 65535);
    SettlePixels =
        SpinValue(Ini.ReadFloat("Guide", "SettlePixels", SettlePixels), kPixelsLimits, SettlePixels);
    SettleTime = SpinValue(Ini.ReadFloat("Guide", "SettleTime", SettleTime), kTimeLimits, SettleTime);
    SettleTimeout =
        SpinValue(Ini.ReadFloat("Guide", "SettleTimeout", SettleTimeout), kTimeoutLimits, SettleTimeout);
}

// The key names must match those in LoadSettings. Port is written as it stands, because loading
// clamps it.
void TGuidePanelModel::SaveSettings(TQxCustomIniFile& Ini) const {
    Ini.WriteString("Guide", "Host", TrimText(Host));
    Ini.WriteInteger("Guide", "Port", Port);
    Ini.WriteFloat("Guide", "SettlePixels", SettlePixels);
    Ini.WriteFloat("Guide", "SettleTime", SettleTime);
    Ini.WriteFloat("Guide", "SettleTimeout", SettleTimeout);
}
