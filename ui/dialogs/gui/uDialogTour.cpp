/*
 * Builds a table of named factories, each of which makes one dialog with sample content for the
 * owner widget it is given, and passes the table on to the tour's registry. A dialog comes into
 * being only when its factory is called, and the translated texts are looked up at that moment.
 */
#include "uDialogTour.h"

#include "fConnect.h"
#include "fSettings.h"
#include "fSmallForms.h"
#include "uAppPaths.h"
#include "uFlatCtrls.h"
#include "uTranslate.h"

namespace {

// Shared by the day and night questions so that both show the same message. The path is fixed
// sample text; no file is looked up.
std::string OverwriteQuestion() {
    return Translate("The file already exists. Overwrite?") + "\n" +
           "/home/user/Pictures/ZorvCapture/M42.qxstack";
}

} // namespace

// The lambdas capture nothing, so they stay callable after this function has returned.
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
             // The model gets its question before Sync runs; in the other order the form would be
             // synced to a model without one.
             d->Model.AskFilter(0);
             d->Sync();
             return d;
         }},
        // The colour stack's prompt while the frame behind the confirmed filter is taken, with the
        // frames counted so far.
        {"FilterPromptCapturing",
         [](QWidget* Owner) -> QWidget* {
             auto* d = new TfrmFilterPrompt(Owner);
             d->Model.AskFilter(1);
             d->ShowCapturing();
             // The counts are ready-made text; nothing is counted here.
             d->SetCounts("R 12   G 11   B 11");
             return d;
         }},
        // The kit's message dialog as a question by day (Qt's box) and at night (the kit's own
        // form), and its input query.
        {"Question",
         [](QWidget* Owner) -> QWidget* {
             return NewFlatMessageDlg(Translate("Save stack state"), OverwriteQuestion(), mtConfirmation,
                                      mbYes | mbNo, false, Owner);
         }},
        {"QuestionNight",
         [](QWidget* Owner) -> QWidget* {
             // Three buttons here against two by day, so the night form is also seen with Cancel.
             return NewFlatMessageDlg(Translate("Save stack state"), OverwriteQuestion(), mtConfirmation,
                                      mbYes | mbNo | mbCancel, true, Owner);
         }},
        {"InputQuery",
         [](QWidget* Owner) -> QWidget* {
             return NewFlatInputQuery(Translate("Filter names…"),
                                      Translate("Filter names in wheel order, separated by commas:"),
                                      "L, R, G, B, Ha", Owner);
         }},
    };
}

void RegisterDialogTour() {
    // The temporary vector lives until the loop ends, so e stays valid throughout.
    for (const auto& e : DialogTourCreators())
        RegisterTourDialog(e.Name, e.Create);
}
