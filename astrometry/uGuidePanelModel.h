// The guide panel without widgets: it owns the program's one PHD2 client, connects PHD2 and its
// equipment, starts and stops guiding with the settle criteria, dithers for the sequencer, and on
// every timer tick turns the client's snapshot into the texts, colours and button states that the
// view shows. The guide graph's geometry is a pure function of the box size and the samples.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uIniFiles.h"
#include "uPhd2Client.h"

// What the model asks of its view: the two dialogs and a repaint of the graph.
class TGuidePanelView {
public:
    virtual ~TGuidePanelView() = default;
    // A warning with one OK button.
    virtual void ShowWarning(const std::string& Caption, const std::string& Text) = 0;
    // An error report with one OK button.
    virtual void ShowError(const std::string& Caption, const std::string& Text) = 0;
    virtual void RepaintGraph() {}
};

// Theme roles of the state text.
enum TGuideStateColor { gscText, gscGood, gscError };

struct TGuidePoint {
    int X = 0, Y = 0;
    bool operator==(const TGuidePoint& O) const { return X == O.X && Y == O.Y; }
};

// The guide graph in device pixels: the zero line at ZeroY across the width, and the RA and Dec
// polylines (newest sample at the right edge).
struct TGuideGraph {
    int ZeroY = 0;
    std::vector<TGuidePoint> Ra, Dec;
};

// The graph of the newest 120 of Samples (oldest first) in a box of W x H pixels.
TGuideGraph GuideGraphGeometry(int W, int H, const TPhd2Samples& Samples);

// The text shown for one of PHD2's application states.
std::string GuideStateText(const std::string& AppState);

class TGuidePanelModel {
public:
    static constexpr int32_t kConnectTimeoutMs = 3000;
    static constexpr int32_t kGraphSteps = 120;

    explicit TGuidePanelModel(TGuidePanelView* AView = nullptr);
    ~TGuidePanelModel();

    TGuidePanelView* View;
    std::unique_ptr<TPhd2Client> Client;

    // The values of the controls.
    std::string Host = "localhost";
    int32_t Port = 4400;
    double SettlePixels = 1.5, SettleTime = 10, SettleTimeout = 60;

    // What the view shows.
    std::string StateText = "–", EquipmentText = "–", RmsText = "–";
    TGuideStateColor StateColor = gscText;
    struct TButtons {
        std::string ConnectCaption, EquipmentCaption;
        bool HostEnabled = true, EquipmentEnabled = false, StartEnabled = false, StopEnabled = false;
    } Buttons;

    // Log lines for the program's log view.
    std::function<void(const std::vector<std::string>& Lines)> OnLog;

    bool IsConnected() const;
    void GetStatus(TPhd2Status& Status) const { Client->GetStatus(Status); }
    bool IsGuiding() const;
    bool StartGuiding(std::string& Error);
    void StopGuiding();
    bool Dither(double AmountPx, std::string& Error);

    void Tick();
    void ConnectClick();
    void EquipmentClick();
    void StartClick();
    void StopClick() { StopGuiding(); }
    // Buttons from a snapshot (also after connecting, disconnecting and creating).
    void UpdateButtons(const TPhd2Status& Status);
    void UpdateButtons() { UpdateButtons(Client->Status()); }
    // The samples the graph draws.
    TPhd2Samples GraphSamples() const;

    // Section "Guide"; values read are clamped to the controls' limits.
    void LoadSettings(const TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini) const;
    // Value limits of the spins, shared with the view.
    struct TSpinLimits {
        double Min, Max, Step;
        int Decimals;
    };
    static constexpr TSpinLimits kPixelsLimits{0.1, 20, 0.1, 1};
    static constexpr TSpinLimits kTimeLimits{0, 300, 1, 0};
    static constexpr TSpinLimits kTimeoutLimits{5, 600, 5, 0};
    // Value rounded to the spin's decimals and clamped; Current when Value is no number.
    static double SpinValue(double Value, const TSpinLimits& L, double Current);

private:
    void HandOver(const std::vector<std::string>& Lines);
};
