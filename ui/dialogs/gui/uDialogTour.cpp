#include "uDialogTour.h"

#include "fConnect.h"
#include "fSettings.h"
#include "fSmallForms.h"
#include "uAppPaths.h"
#include "uTranslate.h"

std::vector<TGuiTourDialogEntry> DialogTourCreators() {
    return {
        {"Settings",
         [](QWidget* Owner) -> QWidget* { return CreateSettingsDialog(Owner, TSettingsValues{}); }},
        {"About", [](QWidget* Owner) -> QWidget* { return new TfrmAbout(Owner, ExeFileVersion()); }},
        {"Connect", [](QWidget* Owner) -> QWidget* { return new TfrmConnect(Owner, 0); }},
        {"Toolbar",
         [](QWidget* Owner) -> QWidget* {
             auto* d = new TTbDlg(Owner, {"connect", "live", "snapshot"},
                                  {Translate("Connect"), Translate("Live"), Translate("Snapshot")},
                                  "connect,|,live");
             d->LoadLayout({"connect", "|", "live"});
             return d;
         }},
        {"ParkWarn",
         [](QWidget* Owner) -> QWidget* {
             auto* d = new TfrmParkWarn(Owner);
             d->SetMessage(Translate("Mount is starting to move"));
             return d;
         }},
        {"FilterPrompt",
         [](QWidget* Owner) -> QWidget* {
             auto* d = new TfrmFilterPrompt(Owner);
             d->Model.AskFilter(0);
             d->Sync();
             return d;
         }},
    };
}

void RegisterDialogTour() {
    for (const auto& e : DialogTourCreators())
        RegisterTourDialog(e.Name, e.Create);
}
