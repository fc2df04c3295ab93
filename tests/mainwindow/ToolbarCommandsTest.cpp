// The toolbar's autofocus click: abort during a run, start only with focuser and camera, and the
// message that names what is missing.
#include <gtest/gtest.h>

#include <string>

#include "shell/uToolbarCommands.h"

namespace {

struct TAfHost : TAutofocusCommandHost {
    bool Active = false, Focuser = false, Camera = false;
    std::string Trace;
    bool AutofocusActive() override { return Active; }
    void AbortAutofocus(const std::string& Reason) override { Trace += "abort(" + Reason + ")"; }
    bool FocuserConnected() override { return Focuser; }
    bool CameraConnected() override { return Camera; }
    void ShowFocuserTab() override { Trace += "tab;"; }
    void StartAutofocus() override { Trace += "start;"; }
    void Info(const std::string& Caption, const std::string& Text) override {
        Trace += Caption + ": " + Text;
    }
};

} // namespace

TEST(ToolbarAutofocus, ClickAbortsStartsOrNamesTheMissingDevice) {
    struct TCase {
        bool Active, Focuser, Camera;
        const char* Want;
    } cases[] = {
        // A run is aborted whatever else holds, and nothing new starts.
        {true, true, true, "abort(by the user)"},
        {true, false, false, "abort(by the user)"},
        {false, false, true, "Autofocus: Connect a focuser (menu Devices → Focuser)."},
        {false, false, false, "Autofocus: Connect a focuser (menu Devices → Focuser)."},
        {false, true, false, "Autofocus: Connect a camera."},
        // The Focuser tab comes up before the run starts, so its first status is seen.
        {false, true, true, "tab;start;"},
    };
    for (const TCase& c : cases) {
        TAfHost h;
        h.Active = c.Active;
        h.Focuser = c.Focuser;
        h.Camera = c.Camera;
        TbAfClick(h);
        EXPECT_EQ(h.Trace, c.Want) << c.Active << c.Focuser << c.Camera;
    }
}
