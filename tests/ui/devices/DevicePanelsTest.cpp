// The device panel models on scripted workers: connection states, the mount's controls, the
// filter wheel's selection and the focuser's moves and settings.
#include <gtest/gtest.h>

#include <cmath>

#include "../dialogs/RecordingPrompts.h"
#include "FakeDevices.h"
#include "ScriptedLink.h"
#include "TestSupport.h"
#include "alpaca/uAlpacaDevices.h"
#include "ascom/uAscomDevices.h"
#include "indi/uIndiDevices.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"
#include "uAstroMath.h"
#include "uDeviceSpecs.h"
#include "uFilterModel.h"
#include "uFocuserModel.h"
#include "uIniFiles.h"
#include "uMountModel.h"
#include "vendor/uQhyCamera.h"

using namespace zorvtest;

// Each row gives a device kind and a specification string, then either no driver (an empty Type)
// or the class and fields the driver must have. The rows fix the parsing rules: the prefix ignores
// case, surplus fields are dropped, and an empty or unreadable port falls back to a default. So
// "Alpaca:h:x:y" gives port 11111 and device 0, and "INDI:host::Telescope Simulator" gives port
// 7624.
TEST(DeviceSpecs, TableOfSpecifications) {
    struct Case {
        // 1 is a mount, 2 a filter wheel and 3 a focuser, as the casts below rely on. The rows
        // with 0 and 4 show that "sim" gives no driver for other kinds.
        int32_t Kind;
        std::string Spec;
        std::string Type; // "" = null
        std::string Host;
        int32_t Port;
        std::string Name; // device number as text, device name, ProgID or filter list
    } cases[] = {
        {1, "SIM", "sim", "", 0, ""},
        {3, "Sim", "sim", "", 0, ""},
        {0, "sim", "", "", 0, ""},
        {4, "sim", "", "", 0, ""},
        {1, "AlPaCa:host", "", "", 0, ""},
        {1, "alpaca:host:", "alpaca", "host", 11111, "0"},
        {2, "Alpaca:h:x:y", "alpaca", "h", 11111, "0"},
        {3, "alpaca:h:123:4:extra", "alpaca", "h", 123, "4"},
        {1, "indi:host:7624", "", "", 0, ""},
        {1, "INDI:host::Telescope Simulator", "indi", "host", 7624, "Telescope Simulator"},
        {3, "indi:h:7000:Focuser:Extra", "indi", "h", 7000, "Focuser"},
        {2, "qhycfw", "qhy", "", 0, "L,R,G,B,Ha,OIII,SII"},
        {2, "qhycfw:", "qhy", "", 0, "L,R,G,B,Ha,OIII,SII"},
        {2, "QHYCFW:L,R,G,B", "qhy", "", 0, "L,R,G,B"},
        {1, "qhycfw:L", "", "", 0, ""},
        {3, "qhycfw", "", "", 0, ""},
        {1, "ascom:", "ascom", "", 0, ""},
        {2, "ASCOM:Sim.Wheel", "ascom", "", 0, "Sim.Wheel"},
        {1, "nothing", "", "", 0, ""},
    };
    for (const auto& c : cases) {
        auto d = CreateDeviceFromSpec(c.Kind, c.Spec);
        SCOPED_TRACE(c.Spec);
        if (c.Type.empty()) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(int32_t(d->Kind()), c.Kind);
        if (c.Type == "sim") {
            // The kind was compared above, so here it is enough that the object is one of the
            // simulator classes.
            EXPECT_TRUE(dynamic_cast<capture::TSimMount*>(d.get()) ||
                        dynamic_cast<capture::TSimFocuser*>(d.get()) ||
                        dynamic_cast<capture::TSimFilterWheel*>(d.get()));
        }
        if (c.Type == "alpaca") {
            // The factory returns a base pointer, so each cast that fails leaves these values
            // alone. If none matched, the empty host would fail the comparison, because every
            // alpaca row with a driver expects a host.
            std::string host;
            int32_t port = 0, dev = 0;
            if (auto* m = dynamic_cast<TAlpacaMount*>(d.get()))
                host = m->Host, port = m->Port, dev = m->DeviceNumber;
            if (auto* w = dynamic_cast<TAlpacaFilterWheel*>(d.get()))
                host = w->Host, port = w->Port, dev = w->DeviceNumber;
            if (auto* f = dynamic_cast<TAlpacaFocuser*>(d.get()))
                host = f->Host, port = f->Port, dev = f->DeviceNumber;
            EXPECT_EQ(host, c.Host);
            EXPECT_EQ(port, c.Port);
            EXPECT_EQ(std::to_string(dev), c.Name);
        }
        if (c.Type == "indi") {
            // The INDI rows with a driver use only kinds 1 and 3, so two casts are enough. A wheel
            // row would need a third cast, or the pointer would stay null and stop the test.
            const TIndiDeviceLink* l = nullptr;
            if (auto* m = dynamic_cast<TIndiMount*>(d.get())) l = &m->Link;
            if (auto* f = dynamic_cast<TIndiFocuser*>(d.get())) l = &f->Link;
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->Host, c.Host);
            EXPECT_EQ(l->Port, c.Port);
            EXPECT_EQ(l->Device, c.Name);
        }
        if (c.Type == "qhy") {
            EXPECT_NE(dynamic_cast<TQhyFilterWheel*>(d.get()), nullptr);
        }
        if (c.Type == "ascom") {
            // A cast to a reference throws std::bad_cast for the wrong class, which GoogleTest
            // reports as a failure. Kind 1 is read as a mount and everything else as a wheel, so a
            // focuser row does not fit here.
            std::string id = c.Kind == 1 ? dynamic_cast<TAscomMount&>(*d).ProgID
                                         : dynamic_cast<TAscomFilterWheel&>(*d).ProgID;
            EXPECT_EQ(id, c.Name);
        }
    }
}

namespace {

// Runs one panel model on a scripted link. A test changes the fields of Link() or Driver, calls
// Panel.Poll() to let the model see them, then checks the model's texts and the commands recorded
// by the link. Attach leaves the panel connecting, Connect goes one poll further.
template <class TModel, class TDriver> struct TPanelRig {
    TRecordingPrompts Prompts;
    std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
    TScriptedFactory Factory;
    std::vector<std::string> Log;
    // Built from Prompts and Clock, so it has to stay declared after them. Members are destroyed
    // in reverse order, so both also outlive the panel.
    TModel Panel{Prompts, Clock};
    // Not owned: Attach hands the driver to the panel and keeps only this pointer for changing
    // capabilities. It is null until then and valid only as long as that driver lives.
    TDriver* Driver = nullptr;

    // The log handler captures this, so a rig must stay where it was built and not be copied or
    // moved.
    TPanelRig() {
        Panel.LinkFactory = Factory.Make();
        Panel.OnLog = [this](const std::vector<std::string>& L) {
            Log.insert(Log.end(), L.begin(), L.end());
        };
    }
    // Needs an earlier Attach, since the factory has no link before one is made. After a
    // reconnection it gives the newest link, so a reference kept from before must not be used.
    TScriptedLink& Link() { return *Factory.Last; }
    void Attach() {
        auto d = std::make_unique<TDriver>();
        Driver = d.get();
        Driver->Info.Name = "Stub";
        Panel.AttachDevice(std::move(d));
    }
    // The driver has no capabilities set when this poll runs. A test that needs them at the moment
    // of connection calls Attach, fills them in and polls by itself.
    void Connect() {
        Attach();
        Link().State = wsConnected;
        Panel.Poll();
    }
};

using TMountRig = TPanelRig<TMountModel, TStubMount>;

} // namespace

TEST(DevicePanels, ConnectionStates) {
    TMountRig r;
    EXPECT_EQ(r.Panel.StatusText, "Not connected.");
    EXPECT_TRUE(r.Panel.ConnectEnabled());
    r.Attach();
    EXPECT_EQ(r.Panel.StatusText, "Connecting: stub mount");
    EXPECT_FALSE(r.Panel.ConnectEnabled());
    int chosen = 0;
    r.Panel.ChooseDevice = [&](int32_t) {
        ++chosen;
        return std::unique_ptr<TAstroDevice>();
    };
    r.Panel.ConnectViaDialog(); // a worker exists: nothing
    EXPECT_EQ(chosen, 0);
    // Link() follows the newest link of the factory, so an unchanged address shows that the second
    // device did not get a link of its own.
    TScriptedLink* first = &r.Link();
    r.Panel.AttachDevice(std::make_unique<TStubMount>()); // freed, nothing else
    EXPECT_EQ(&r.Link(), first);

    // Disconnect while connecting.
    r.Panel.Disconnect();
    EXPECT_EQ(r.Panel.StatusText, "Not connected.");
    EXPECT_EQ(r.Panel.Worker, nullptr);

    // A failed connection hands over its last lines and leaves the panel ready.
    r.Attach();
    // State and log lines are both in place before a single poll, so that one poll has to collect
    // the lines as well as notice the failure.
    r.Link().State = wsFailed;
    r.Link().PendingLog = {"12:00:00  Mount: refused"};
    r.Panel.Poll();
    EXPECT_EQ(r.Panel.StatusText, "Connection failed – details in the log.");
    EXPECT_EQ(r.Log.back(), "12:00:00  Mount: refused");
    EXPECT_TRUE(r.Panel.ConnectEnabled());
    // Connecting again without a Disconnect shows that the failed worker is already gone. With a
    // worker still present the new device would be dropped, as above.
    r.Connect();
    EXPECT_TRUE(r.Panel.IsConnected());
    EXPECT_EQ(r.Panel.StatusText, "Stub\r\nstub mount");
    int disconnects = 0;
    // The handler is set only now, so the earlier Disconnect does not enter the count.
    r.Panel.OnDisconnect = [&](TDevicePanelModel&) { ++disconnects; };
    r.Panel.DisconnectClick();
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(r.Panel.IsConnected());
}

TEST(MountPanel, DirectionsPulsesAndReversal) {
    TMountRig r;
    // The poll ends a held motion as soon as this hook reports the button up. It must answer true
    // until the release is tested, or any poll would stop the mount.
    r.Panel.LeftButtonDown = [] { return true; };
    r.Connect();
    r.Driver->Caps.CanMoveAxis = r.Driver->Caps.CanPulseGuide = true;
    r.Link().Mount.RA = 5;
    r.Link().Mount.Dec = 10;
    // The first argument selects the axis pair, true for north-south and false for east-west, and
    // the second is the new setting. North is therefore sent as south, while east further down
    // goes out unchanged.
    r.Panel.ReverseChange(true, true);
    r.Panel.DirectionDown(mdNorth);
    ASSERT_NE(r.Link().Last(dcMoveAxis), nullptr);
    EXPECT_EQ(r.Link().Last(dcMoveAxis)->Int1, mdSouth);
    EXPECT_TRUE(r.Link().Last(dcMoveAxis)->Flag);
    r.Panel.DirectionDown(mdEast); // a new press first ends the held motion
    // The three commands are start south, stop south and start east. Flag tells start from stop,
    // and the stop carries the reversed direction, the same one that was started.
    ASSERT_EQ(r.Link().Count(dcMoveAxis), 3);
    EXPECT_EQ(r.Link().Commands[1].Int1, mdSouth);
    EXPECT_FALSE(r.Link().Commands[1].Flag);
    EXPECT_EQ(r.Link().Last(dcMoveAxis)->Int1, mdEast);
    // The button released outside: the poll sees the mouse up and stops.
    r.Panel.LeftButtonDown = [] { return false; };
    r.Panel.Poll();
    // -1 means that no direction is held.
    EXPECT_EQ(r.Panel.MoveDir, -1);
    EXPECT_FALSE(r.Link().Last(dcMoveAxis)->Flag);
    r.Panel.PulseClick(mdNorth); // pulses are never reversed
    EXPECT_EQ(r.Link().Last(dcPulseGuide)->Int1, mdNorth);
    // Int2 carries the pulse length. The test sets none, so 1000 is the value the model starts
    // with.
    EXPECT_EQ(r.Link().Last(dcPulseGuide)->Int2, 1000);
}

// The driver reports its rates as free text in its own order and language, and the panel has to
// find the three standard ones in it. The expected values show that two or more names enable the
// combo even when CanSetTracking is false, while a single name disables both the combo and its
// button, although that rate was found at index 0.
TEST(MountPanel, TrackingRatesAndButtons) {
    struct Case {
        std::vector<std::string> Names;
        bool CanSetTracking;
        // Positions in Names of the sidereal, solar and lunar rates, in that order, with -1 for a
        // rate not found. In the third row the sidereal rate is at 2, solar at 1 and lunar at 0.
        // The later "sidereal 2" does not replace the first match.
        std::array<int32_t, 3> Index;
        bool RateCombo;
        std::array<bool, 3> Buttons;
    } cases[] = {
        {{"Sidereal", "King"}, true, {0, -1, -1}, true, {true, false, false}},
        {{"Sidereal"}, false, {0, -1, -1}, false, {false, false, false}},
        {{"Lunar", "Solar", "Sidereal", "sidereal 2"}, true, {2, 1, 0}, true, {true, true, true}},
        {{"Hvězdná", "Sluneční", "Měsíční"}, false, {0, 1, 2}, true, {true, true, true}},
    };
    for (const auto& c : cases) {
        TMountRig r;
        // Attach instead of Connect, so that the rate names are already there at the first
        // connected poll.
        r.Attach();
        r.Driver->Caps.TrackingRateNames = c.Names;
        r.Driver->Caps.CanSetTracking = c.CanSetTracking;
        r.Link().State = wsConnected;
        r.Link().Mount.RA = 1;
        r.Link().Mount.Tracking = true;
        r.Link().Mount.TrackingRate = 0;
        r.Panel.Poll();
        EXPECT_EQ(r.Panel.RateIndex, c.Index) << c.Names[0];
        EXPECT_EQ(r.Panel.Enabled.TrackingRate, c.RateCombo);
        EXPECT_EQ(r.Panel.Enabled.RateButtons, c.Buttons);
        // The label uses the driver's own wording at index TrackingRate, here 0, so the last row
        // gives "Tracking: Hvězdná".
        EXPECT_EQ(r.Panel.TrackingLabel, "Tracking: " + c.Names[0]);
    }
}

// After a park command the check stays set while the mount still reports that it is not parked, so
// that it does not jump back at the next poll. The wait is limited: it still holds after 299000 on
// the fake clock and is over at 301000.
TEST(MountPanel, ParkCheckPendingTimesOut) {
    TMountRig r;
    r.Connect();
    r.Driver->Caps.CanPark = r.Driver->Caps.CanUnpark = true;
    r.Link().Mount.RA = 2;
    r.Panel.Poll();
    // One refusal, meant for the first request only. The second request is sent.
    r.Prompts.Answers = {false};
    r.Panel.ParkCheckChange(true); // cancelled: nothing sent, the check returns
    EXPECT_FALSE(r.Panel.ParkChecked);
    EXPECT_EQ(r.Link().Count(dcPark), 0);
    r.Panel.ParkCheckChange(true);
    EXPECT_EQ(r.Link().Count(dcPark), 1);
    r.Clock->Now += 299000;
    r.Panel.Poll();
    EXPECT_TRUE(r.Panel.ParkChecked); // still pending, the mount never reports parked
    r.Clock->Now += 2000;
    r.Panel.Poll(); // the pending state ends
    // With the pending state over, the check follows the mount's own report again, which is still
    // not parked.
    r.Panel.Poll();
    EXPECT_FALSE(r.Panel.ParkChecked);
}

// Covers the question asked before slewing below the horizon, the refusal of unreadable
// coordinates and the case of an unknown site. The counts of recorded commands show which clicks
// reached the mount.
TEST(MountPanel, GotoHorizonQuestionAndBadInput) {
    TMountRig r;
    r.Connect();
    r.Driver->Caps.CanSlew = true;
    r.Driver->Caps.SiteLatitude = 50;
    r.Driver->Caps.SiteLongitude = 15;
    r.Link().Mount.RA = 0;
    r.Link().Mount.SiderealTime = 0;
    r.Panel.Poll();
    // On the meridian, altitude = 90 - |lat - dec|: dec = -40 + x gives altitude x.
    for (double alt : {-0.1, 0.1}) {
        r.Prompts.Boxes.clear();
        r.Prompts.Answers = {false};
        r.Panel.SetGotoFields("0", FormatFitsDec(-40 + alt));
        r.Panel.GotoClick();
        EXPECT_EQ(r.Prompts.Has("yesno", "below the horizon"), alt < 0) << alt;
    }
    // The question for -0.1 was refused, so the only command is the one for 0.1.
    EXPECT_EQ(r.Link().Count(dcGoTo), 1);
    r.Panel.SetGotoFields("25 00 00", "10");
    r.Panel.GotoClick();
    EXPECT_TRUE(r.Prompts.Has("warning", "Invalid right ascension: \"25 00 00\"\nEnter e.g."));
    // Common number parsers accept "nan" as a value, so it has to be refused explicitly or it
    // would travel on as a coordinate.
    r.Panel.SetGotoFields("5", "nan");
    r.Panel.SyncClick();
    EXPECT_TRUE(r.Prompts.Has("warning", "Invalid declination: \"nan\""));
    // Still the one slew from the loop: neither the bad GoTo nor the bad Sync was sent.
    EXPECT_EQ(r.Link().Count(dcGoTo) + r.Link().Count(dcSync), 1);
    // Without a site the question never comes.
    r.Driver->Caps.SiteLatitude = NAN;
    r.Prompts.Boxes.clear();
    r.Panel.SetGotoFields("0", "-60");
    r.Panel.GotoClick();
    EXPECT_FALSE(r.Prompts.Has("yesno", "below"));
    EXPECT_EQ(r.Link().Count(dcGoTo), 2);
}

TEST(MountPanel, SettingsAndProfileKeys) {
    TempDir dir;
    TQxMemIniFile ini(dir.file("a.cfg"));
    ini.WriteInteger("Mount", "Type", 7);
    ini.WriteString("Mount", "GotoRA", "05 35 17");
    TMountRig r;
    r.Panel.LoadSettings(ini);
    // Out-of-range types are brought to the nearest end of 0 to 2, not replaced by a default: 7
    // becomes 2, and -3 below becomes 0.
    EXPECT_EQ(r.Panel.MountType, 2);
    EXPECT_EQ(r.Panel.GotoRA, "05 35 17");
    ini.WriteInteger("Mount", "Type", -3);
    r.Panel.LoadSettings(ini);
    EXPECT_EQ(r.Panel.MountType, 0);
    r.Panel.ReverseChange(false, true);
    r.Panel.SaveToProfile(ini, "Profile.A");
    EXPECT_TRUE(ini.ReadBool("Profile.A", "Mount.ReverseEW", false));
    // The rate was never changed, so 3 is the starting value. The fallback of -1 tells a written
    // key from a missing one.
    EXPECT_EQ(ini.ReadInteger("Profile.A", "Mount.MoveRate", -1), 3);
    TMountRig other;
    other.Panel.LoadFromProfile(ini, "Profile.B"); // no keys: nothing changes
    EXPECT_FALSE(other.Panel.ReverseEW);
    other.Panel.LoadFromProfile(ini, "Profile.A");
    EXPECT_TRUE(other.Panel.ReverseEW);
}

using TWheelRig = TPanelRig<TFilterModel, TStubWheel>;

// Names are compared without surrounding spaces and without regard to case, so "l" finds " L " and
// "g" finds "G". A name chosen before the connection is kept and sent at the first connected poll.
TEST(FilterPanel, SelectionByNameAndArrivals) {
    TWheelRig r;
    r.Panel.SelectFilterByName(" R "); // waits for the connection
    EXPECT_EQ(r.Panel.PendingName, "R");
    r.Attach();
    r.Driver->Names = {" L ", "R", "G", "B", "Ha"};
    std::vector<std::pair<int, int>> changes;
    r.Panel.OnFilterChanged = [&](int32_t a, int32_t b) { changes.push_back({a, b}); };
    r.Link().State = wsConnected;
    // The wheel stands at G, not at the pending R, so a command has to go out.
    r.Link().FilterPos = 2;
    r.Panel.Poll();
    EXPECT_EQ(r.Panel.Items[0], "1:  L ");
    EXPECT_EQ(r.Link().Last(dcFilterPosition)->Int1, 1); // the pending name
    // -1 means that no move is under way. The scripted wheel stays at 2 despite the command, so
    // this poll records G as the first filter in place.
    r.Link().FilterTarget = -1;
    r.Panel.Poll();
    EXPECT_EQ(r.Panel.StateText, "in place: G");
    EXPECT_EQ(r.Panel.CurrentFilter(), 2);
    r.Panel.SelectFilterByName("g"); // in place already: nothing queued
    // The one command is still that of the pending name.
    EXPECT_EQ(r.Link().Count(dcFilterPosition), 1);
    r.Panel.SelectFilterByName("l");
    EXPECT_EQ(r.Link().Last(dcFilterPosition)->Int1, 0);
    r.Panel.SelectFilterByName("Nope");
    // The second command came from "l". An unknown name sends nothing.
    EXPECT_EQ(r.Link().Count(dcFilterPosition), 2);
    r.Link().FilterPos = -1; // moving
    r.Link().FilterTarget = 4;
    r.Panel.Poll();
    EXPECT_EQ(r.Panel.StateText, "moving → Ha");
    EXPECT_EQ(r.Panel.CurrentFilter(), -1);
    r.Panel.Poll();
    r.Link().FilterPos = 4;
    r.Link().FilterTarget = -1;
    r.Panel.Poll();
    // Polling again at the same position must not report the arrival twice.
    r.Panel.Poll();
    ASSERT_EQ(changes.size(), 1u); // the first arrival fired nothing, then (2, 4) once
    EXPECT_EQ(changes[0], std::make_pair(2, 4));
    r.Link().ReadOk = false; // the wheel's server went away: no filter shown as in place
    // Asked before the next poll, so the answer has to depend on the link's present state. The
    // text changes only with the poll that follows.
    EXPECT_EQ(r.Panel.CurrentFilter(), -1);
    r.Panel.Poll();
    EXPECT_EQ(r.Panel.StateText, "–");
    EXPECT_FALSE(r.Panel.NamesVisible); // not a QHY wheel
}

// The names of a QHY wheel are entered by the user, stored in the configuration file and used by
// reconnecting with them. Built without the rig because the model needs the path of that file and
// a QHY driver.
TEST(FilterPanel, QhyNamesEmptyAnswerKeepsTheList) {
    TempDir dir;
    std::string file = dir.file("ZorvCapture.cfg");
    TRecordingPrompts prompts;
    TScriptedFactory factory;
    TFilterModel p(prompts, std::make_shared<TFakeClock>(), file);
    p.LinkFactory = factory.Make();
    p.AttachDevice(std::make_unique<TQhyFilterWheel>("A,B"));
    factory.Last->State = wsConnected;
    p.Poll();
    EXPECT_TRUE(p.NamesVisible);
    // Spaces alone trim to nothing and count as no answer, so neither the file nor the link may
    // change.
    prompts.Inputs = {"   "};
    p.NamesClick();
    EXPECT_EQ(factory.Made, 1); // no reconnection
    EXPECT_FALSE(TQxIniFile(file).ValueExists("Native", "QHYCFW"));
    prompts.Inputs = {" L,R,G "};
    p.NamesClick();
    // The factory counts the links it made. A second one shows that the wheel was attached again
    // with the new names.
    EXPECT_EQ(factory.Made, 2);
    EXPECT_EQ(TQxIniFile(file).ReadString("Native", "QHYCFW", ""), "L,R,G");
}

using TFocusRig = TPanelRig<TFocuserModel, TStubFocuser>;

TEST(FocuserPanel, MovesRangesAndSettings) {
    TFocusRig r;
    r.Attach();
    r.Driver->Absolute = true;
    r.Driver->MaxStep = 60000;
    r.Link().State = wsConnected;
    r.Link().Focus.Position = 1000;
    r.Panel.Poll();
    EXPECT_EQ(r.Panel.TargetMax, 60000);
    EXPECT_EQ(r.Panel.TargetMin, 0);
    EXPECT_EQ(r.Panel.PositionText, "1000 / 60000");
    // Button 3 adds the large step, 1000 + 200 = 1200.
    r.Panel.MoveButton(3);
    EXPECT_EQ(r.Link().Last(dcFocuserMove)->Int1, 1200);
    r.Link().Focus.IsMoving = true;
    r.Panel.Poll();
    // The reported position is still 1000. Counting from the last target gives 1200 + 20 = 1220,
    // so quick clicks add up; counting from the position would give 1020.
    r.Panel.MoveButton(2); // from the last target while moving
    EXPECT_EQ(r.Link().Last(dcFocuserMove)->Int1, 1220);
    r.Panel.MoveTo(70000);
    // Targets are limited to TargetMax.
    EXPECT_EQ(r.Link().Last(dcFocuserMove)->Int1, 60000);
    // A focuser that stops answering shows no position as current, and a step waits for one.
    r.Link().Focus.IsMoving = false;
    r.Link().ReadOk = false;
    r.Panel.Poll();
    EXPECT_EQ(r.Panel.PositionText, "–");
    EXPECT_EQ(r.Panel.StateText, "–");
    const int moves = r.Link().Count(dcFocuserMove);
    r.Panel.MoveButton(3);
    EXPECT_EQ(r.Link().Count(dcFocuserMove), moves);
    r.Link().ReadOk = true;
    r.Panel.Poll();
    EXPECT_EQ(r.Panel.PositionText, "1000 / 60000");
    EXPECT_EQ(r.Panel.StateText, "stopped");

    // The stub's Absolute is left unset here, so the range also reaches below zero and the text
    // shows no maximum.
    TFocusRig rel;
    rel.Connect();
    EXPECT_EQ(rel.Panel.TargetMin, -10000000);
    EXPECT_EQ(rel.Panel.PositionText, "0 (relative)");

    TempDir dir;
    TQxMemIniFile ini(dir.file("f.cfg"));
    // A value that is not the default, to show that LoadSettings writes defaults over it when the
    // section is missing. LoadFromProfile below does the opposite and leaves the settings alone
    // when its key is missing.
    rel.Panel.AfStep = 55;
    rel.Panel.LoadSettings(ini); // no section: the defaults
    EXPECT_EQ(rel.Panel.AfStep, 100);
    EXPECT_EQ(rel.Panel.AfFrames, 2);
    ini.WriteString("Focuser", "AfPoints", "99");
    ini.WriteString("Focuser", "AfExposure", "nan");
    rel.Panel.LoadSettings(ini);
    // 99 is cut to the upper limit of 10, while an exposure of "nan" becomes 0 and does not reach
    // the model.
    EXPECT_EQ(rel.Panel.AfPointsPerSide, 10);
    EXPECT_EQ(rel.Panel.AfExposure, 0);
    rel.Panel.SmallStep = 33;
    rel.Panel.LoadFromProfile(ini, "Profile.X"); // no Focuser.AfStep: nothing
    EXPECT_EQ(rel.Panel.SmallStep, 33);
    rel.Panel.SaveToProfile(ini, "Profile.X");
    // Changed after saving, so that the 33 below can only come from the profile.
    rel.Panel.SmallStep = 1;
    rel.Panel.LoadFromProfile(ini, "Profile.X");
    EXPECT_EQ(rel.Panel.SmallStep, 33);
}
