// The guide panel's model without a display, on the scripted PHD2 server: connecting (and
// failing to), button states, texts and colours through PHD2's states, the RMS text, the guide
// graph's geometry and the settings section.
#include <gtest/gtest.h>

#include <cmath>

#include "Phd2Fixture.h"
#include "TestSupport.h"
#include "uGuidePanelModel.h"

using namespace phd2test;
using zorvtest::TPhd2Double;

namespace {

// Stands in for the window: messages are kept as caption and text pairs in the order they came,
// and repaint requests are only counted, so a test can assert on them without a display.
struct TRecordingView : TGuidePanelView {
    std::vector<std::pair<std::string, std::string>> Warnings, Errors;
    int Repaints = 0;
    void ShowWarning(const std::string& C, const std::string& T) override { Warnings.emplace_back(C, T); }
    void ShowError(const std::string& C, const std::string& T) override { Errors.emplace_back(C, T); }
    void RepaintGraph() override { ++Repaints; }
};

struct TPanelOnDouble {
    TPhd2Double Double;
    TRecordingView View;
    // Holds a pointer to View, which is declared above it and is therefore built first and
    // destroyed later.
    TGuidePanelModel Model{&View};
    std::vector<std::string> Log;
    TPanelOnDouble() {
        // Appends each batch, so Logged can find a line however many ticks ago it came.
        Model.OnLog = [this](const std::vector<std::string>& L) {
            Log.insert(Log.end(), L.begin(), L.end());
        };
        // The blanks around the address are deliberate: every test that connects through this
        // struct also needs the model to cope with padded host text.
        Model.Host = " 127.0.0.1 ";
        Model.Port = Double.Port();
    }
    // Ticks until Pred holds.
    bool TickUntil(const std::function<bool()>& Pred) {
        // No timer runs here, so the predicate itself drives the model: each poll ticks once and
        // then looks at the result. The default wait is 10 s.
        return WaitUntil([&] {
            Model.Tick();
            return Pred();
        });
    }
    // Connects and waits for PHD2's greeting.
    void Connect() {
        Model.ConnectClick();
        // A failed ASSERT leaves only this function; the calling test carries on.
        ASSERT_TRUE(TickUntil([&] { return Logged("PHD2: version 2.6.13"); }));
    }
    bool Logged(const std::string& Line) const {
        return std::find(Log.begin(), Log.end(), Line) != Log.end();
    }
};

// Builds the line without sending it, so several events can be joined and go out in one Send.
std::string Ev(const std::string& Name, const std::string& Members = "") {
    return TPhd2Double::EventLine(Name, Members);
}

} // namespace

TEST(Phd2GuidePanel, FailedConnectLogsWarnsAndKeepsTheButton) {
    uint16_t port;
    {
        // The server lives only for this block. Its port was valid a moment ago, but nothing
        // listens there when the model connects.
        TPhd2Double gone;
        port = gone.Port();
    }
    TRecordingView view;
    TGuidePanelModel m(&view);
    std::vector<std::string> log;
    // Replaces the log instead of appending, so each later check sees the last batch alone and
    // proves that nothing else was logged with it.
    m.OnLog = [&](const std::vector<std::string>& L) { log = L; };
    m.Host = "127.0.0.1";
    m.Port = port;
    m.ConnectClick();
    ASSERT_EQ(log.size(), 1u);
    // rfind with start 0 returns 0 only when the line begins with this text; the rest of the line
    // is left open.
    EXPECT_EQ(log[0].rfind("PHD2 127.0.0.1:" + std::to_string(port) + " not available (is it running", 0),
              0u);
    ASSERT_EQ(view.Warnings.size(), 1u);
    EXPECT_EQ(view.Warnings[0].first, "PHD2");
    EXPECT_EQ(view.Warnings[0].second,
              "PHD2 at 127.0.0.1:" + std::to_string(port) +
                  " does not respond.\nFirst start PHD2 and enable its server (Tools → "
                  "Enable Server), then connect again.");
    EXPECT_EQ(m.Buttons.ConnectCaption, "Connect PHD2");
    EXPECT_TRUE(m.Buttons.HostEnabled);
    EXPECT_FALSE(m.Buttons.EquipmentEnabled);
    m.Tick();
    EXPECT_EQ(m.StateText, "not connected");
    EXPECT_EQ(m.EquipmentText, "–");
    std::string err;
    EXPECT_FALSE(m.Dither(3, err));
    EXPECT_EQ(err, "PHD2 is not connected");
    // StartGuiding words its error differently from Dither. StartClick below has no error
    // parameter, so the same text must reach the log, with "PHD2: " in front.
    EXPECT_FALSE(m.StartGuiding(err));
    EXPECT_EQ(err, "not connected");
    m.StartClick();
    EXPECT_EQ(log, std::vector<std::string>{"PHD2: not connected"});
    // The equipment click fails without leaving it: reported, logged, buttons refreshed.
    m.EquipmentClick();
    ASSERT_EQ(view.Errors.size(), 1u);
    EXPECT_EQ(view.Errors[0], std::make_pair(std::string("PHD2"), std::string("PHD2 is not connected")));
    EXPECT_EQ(log, std::vector<std::string>{"PHD2 is not connected"});
}

TEST(Phd2GuidePanel, ButtonsTextsAndColoursFollowPhd2) {
    TPanelOnDouble p;
    p.Double.SetAppState("Looping");
    p.Double.SetSettle(TPhd2Double::smOk, 20);
    // Clicks directly instead of using Connect, because the caption and the host field must change
    // at once, before the first tick.
    p.Model.ConnectClick();
    EXPECT_EQ(p.Model.Buttons.ConnectCaption, "Disconnect PHD2");
    EXPECT_FALSE(p.Model.Buttons.HostEnabled);
    ASSERT_TRUE(p.TickUntil([&] { return p.Model.StateText == "looping exposures"; }));
    EXPECT_TRUE(p.Logged("PHD2: version 2.6.13"));
    EXPECT_EQ(p.Model.EquipmentText, "not connected");
    EXPECT_TRUE(p.Model.Buttons.EquipmentEnabled);
    EXPECT_EQ(p.Model.Buttons.EquipmentCaption, "Connect equipment");
    EXPECT_FALSE(p.Model.Buttons.StartEnabled); // no equipment
    EXPECT_TRUE(p.Model.Buttons.StopEnabled);
    std::string err;
    EXPECT_FALSE(p.Model.StartGuiding(err));
    EXPECT_EQ(err, "PHD2 equipment is not connected");

    // The click only asks for the change; the text and the buttons follow in a later tick, once
    // the server has answered.
    p.Model.EquipmentClick();
    ASSERT_TRUE(p.TickUntil([&] { return p.Model.EquipmentText == "connected"; }));
    EXPECT_EQ(p.Model.Buttons.EquipmentCaption, "Disconnect equipment");
    EXPECT_TRUE(p.Model.Buttons.StartEnabled); // looping with equipment
    EXPECT_EQ(p.Model.StateColor, gscText);

    p.Double.Send(Ev("StarLost", "\"Status\":\"gone\""));
    ASSERT_TRUE(p.TickUntil([&] { return p.Model.StateText == "star lost!"; }));
    EXPECT_EQ(p.Model.StateColor, gscError);
    EXPECT_FALSE(p.Model.Buttons.StartEnabled);
    // A lost star still counts as guiding, although the state is shown as an error and Start is
    // disabled.
    EXPECT_TRUE(p.Model.IsGuiding());

    // Moves the model out of the lost-star state, since Start has to be enabled again before it
    // can be clicked.
    p.Double.Send(Ev("LoopingExposures"));
    ASSERT_TRUE(p.TickUntil([&] { return p.Model.Buttons.StartEnabled; }));
    p.Model.StartClick();
    // Settling passes by itself, so it has to be awaited before plain guiding; in the reverse
    // order the text would already be gone.
    ASSERT_TRUE(p.TickUntil([&] { return p.Model.StateText == "guiding, settling…"; }));
    ASSERT_TRUE(p.TickUntil([&] { return p.Model.StateText == "guiding"; }));
    EXPECT_EQ(p.Model.StateColor, gscGood);
    EXPECT_GT(p.View.Repaints, 0);
    EXPECT_TRUE(p.Logged("PHD2: calibration"));
    ASSERT_TRUE(p.Model.Dither(2.5, err)) << err;
    // The amount goes out with three decimals, so 2.5 must arrive as 2.500.
    ASSERT_TRUE(p.Double.WaitFor("\"amount\":2.500"));

    p.Model.StopClick();
    ASSERT_TRUE(p.TickUntil([&] { return p.Model.StateText == "stopped"; }));
    EXPECT_FALSE(p.Model.Buttons.StopEnabled);
    EXPECT_FALSE(p.Model.IsGuiding());
    p.Model.ConnectClick(); // disconnects
    EXPECT_EQ(p.Model.Buttons.ConnectCaption, "Connect PHD2");
    p.Model.StopGuiding(); // harmless while disconnected
}

TEST(Phd2GuidePanel, RmsTextInPixelsOrArcSeconds) {
    // A negative scale must show up as 0 in the client's status, and the text then stays in
    // pixels. With 2 arc seconds per pixel the same steps must read twice as large.
    for (double scale : {-1.0, 2.0}) {
        TPanelOnDouble p;
        p.Double.SetPixelScale(scale);
        p.Connect();
        ASSERT_TRUE(p.TickUntil([&] { return p.Model.Client->Status().PixelScale == std::max(0.0, scale); }));
        std::string steps;
        // The signs alternate, so the mean is 0 and the RMS equals the step size: 0.5 in RA and
        // 0.25 in Dec.
        for (int i = 0; i < 4; ++i)
            steps += Ev("GuideStep", i % 2 ? "\"RADistanceRaw\":0.5,\"DECDistanceRaw\":0.25"
                                           : "\"RADistanceRaw\":-0.5,\"DECDistanceRaw\":-0.25");
        p.Double.Send(steps);
        // A tick reads the status before the samples are counted, so a sample that arrives in
        // between is in the count and not yet in the text: one more tick once all are in.
        ASSERT_TRUE(p.TickUntil([&] { return p.Model.GraphSamples().size() == 4; }));
        p.Model.Tick();
        // Four samples are too few for a figure; eight, below, are enough.
        EXPECT_EQ(p.Model.RmsText, "–");
        p.Double.Send(steps);
        ASSERT_TRUE(p.TickUntil([&] { return p.Model.GraphSamples().size() == 8; }));
        p.Model.Tick();
        // At scale 2 the RA value is 0.5 * 2 = 1.00. The sum of squares is divided by the number
        // of samples: sqrt(8 * 0.25 / 8) = 0.50, where dividing by 7 would print 0.53.
        EXPECT_EQ(p.Model.RmsText, scale > 0 ? "RA 1.00″, Dec 0.50″" : "RA 0.50 px, Dec 0.25 px");
    }
}

TEST(Phd2GuidePanel, GraphGeometry) {
    // N equal samples with Dec the negative of RA, so the two lines mirror each other about the
    // zero line.
    auto samples = [](size_t N, double V) { return TPhd2Samples(N, TPhd2Sample{V, -V}); };
    // Ten samples start right of the left edge; the newest sits at the right edge.
    TGuideGraph g = GuideGraphGeometry(282, 110, samples(10, 0.5));
    ASSERT_EQ(g.Ra.size(), 10u);
    // The width is split into 119 steps for 120 slots. Ten samples take slots 110 to 119, so the
    // first lies at 110 * 281 / 119 = 259 in integer division.
    EXPECT_EQ(g.Ra.front().X, 110 * 281 / 119);
    EXPECT_EQ(g.Ra.back().X, 281);
    EXPECT_EQ(g.ZeroY, 55);
    // Below 2 px the scale stays at 2 px: k = 26.5, and 26.5 rounds to the even 26.
    g = GuideGraphGeometry(282, 110, samples(1, 1.0));
    // Y grows downwards, so a positive value lies above the zero line.
    EXPECT_EQ(g.Ra[0].Y, 55 - 26);
    EXPECT_EQ(g.Dec[0].Y, 55 + 26);
    // A full graph spans the width; only the newest 120 of 200 are drawn.
    TPhd2Samples many = samples(200, 0.1);
    // Makes the newest sample the largest one, which sets the scale: (55 - 2) / 4 = 13.25 per
    // pixel of error, and 55 - 4 * 13.25 = 2.
    many.back().Ra = 4;
    g = GuideGraphGeometry(300, 110, many);
    ASSERT_EQ(g.Ra.size(), 120u);
    EXPECT_EQ(g.Ra.front().X, 0);
    EXPECT_EQ(g.Ra.back().X, 299);
    EXPECT_EQ(g.Ra.back().Y, 2); // the largest value reaches 2 px from the top
    // A 50 px step in a small box stays inside it.
    TPhd2Samples jump = samples(5, 0.1);
    jump.push_back({50, -50});
    jump.push_back({0.1, 0.1});
    g = GuideGraphGeometry(100, 7, jump);
    for (const auto* line : {&g.Ra, &g.Dec})
        for (const auto& pt : *line) {
            EXPECT_GE(pt.Y, 0);
            EXPECT_LE(pt.Y, 7);
        }
    // A box without any area must give no points, even though there are samples to draw.
    EXPECT_TRUE(GuideGraphGeometry(0, 0, jump).Ra.empty());
}

TEST(Phd2GuidePanel, SettingsRoundTripAndClamp) {
    zorvtest::TempDir tmp;
    const std::string file = tmp.file("ZorvCapture.cfg");
    {
        TGuidePanelModel m;
        m.Host = "  guider.local ";
        m.Port = 4401;
        m.SettlePixels = 0.7;
        m.SettleTime = 15;
        m.SettleTimeout = 120;
        TQxIniFile ini(file);
        m.SaveSettings(ini);
    }
    {
        // A fresh model, so the values checked below can only come from its defaults or the file,
        // and none of the defaults seen further down match them.
        TGuidePanelModel m;
        TQxIniFile ini(file);
        m.LoadSettings(ini);
        EXPECT_EQ(m.Host, "guider.local");
        EXPECT_EQ(m.Port, 4401);
        EXPECT_DOUBLE_EQ(m.SettlePixels, 0.7);
        EXPECT_DOUBLE_EQ(m.SettleTime, 15);
        EXPECT_DOUBLE_EQ(m.SettleTimeout, 120);
    }
    // Hand-written values that are out of range or not plain numbers; loading has to turn each
    // into something usable.
    zorvtest::WriteFileBytes(file, "[Guide]\r\nPort=70000\r\nSettlePixels=nan\r\nSettleTime=1000\r\n"
                                   "SettleTimeout=1,04\r\n");
    TGuidePanelModel m;
    TQxIniFile ini(file);
    m.LoadSettings(ini);
    EXPECT_EQ(m.Host, "localhost"); // missing: the control's text stays
    EXPECT_EQ(m.Port, 65535);
    // NaN fails every comparison, so limits alone might let it through; it must end as 1.5. Port
    // and SettleTime are simply cut to their upper limits, 65535 and 300.
    EXPECT_DOUBLE_EQ(m.SettlePixels, 1.5);
    EXPECT_DOUBLE_EQ(m.SettleTime, 300);
    EXPECT_DOUBLE_EQ(m.SettleTimeout, 5);
}
