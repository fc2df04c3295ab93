/*
 * Lays out the profile row and passes its use to Control, which does the saving, loading and
 * deleting. Typed or chosen text flows into Control.Text, the buttons then call Control, and
 * Control comes back through the host methods for the settings file, messages, questions and the
 * refilled list. FFilling separates the two directions, so that refilling the list is not taken
 * for typing.
 */
#include "uProfileSection.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>

#include "uFlatCtrls.h"
#include "uImagingView.h"
#include "uMainController.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

TProfileSection::TProfileSection(TMainController& Ctl, QWidget* Parent)
    : QWidget(Parent), Control(*this, Ctl.FImaging, Ctl.FPendingProfile), FCtl(Ctl) {
    setObjectName("FProfileHost");
    QWidget* sec = AddSection(this, Translate("Settings profile"), 0);
    // Counts in unscaled units; Scale is applied where a control is placed.
    int top = 2;
    cbProfile = new QComboBox(sec);
    cbProfile->setObjectName("cbProfile");
    cbProfile->setEditable(true);
    cbProfile->setInsertPolicy(QComboBox::NoInsert);
    cbProfile->lineEdit()->setPlaceholderText(QStr(Translate("profile name")));
    lblProfile = TImagingView::AddCameraRow(sec, Translate("Profile"), cbProfile, top);
    // Three buttons and two gaps of 4 fill the list's width: at scale 1 a list of 200 gives
    // buttons of 64, as 3 × 64 + 8 is 200.
    int w = (cbProfile->width() - Scale(8)) / 3;
    int x = cbProfile->x();
    // Captions longer than a third of the list (a translation) use the row from the label on.
    int widest = 0;
    for (const char* c : {"Save", "Load", "Delete"})
        widest = std::max(widest, TextWidthOf(cbProfile, Translate(c)) + Scale(12));
    if (widest > w) {
        x = lblProfile->x();
        // The right edge stays the list's while the left moves to the label's. The added 1 is
        // there because QRect's right is the last pixel inside.
        w = (cbProfile->geometry().right() + 1 - x - Scale(8)) / 3;
    }
    for (auto [button, name, caption] :
         {std::tuple<TFlatButton**, const char*, const char*>{&btnProfileSave, "btnProfileSave", "Save"},
          {&btnProfileLoad, "btnProfileLoad", "Load"},
          {&btnProfileDelete, "btnProfileDelete", "Delete"}}) {
        *button = new TFlatButton(sec, Translate(caption));
        (*button)->setObjectName(name);
        (*button)->setGeometry(x, Scale(top), w, Scale(26));
        x += w + Scale(4);
    }
    top += 30;
    lblProfileHint = new QLabel(
        QStr(Translate(
            "Camera (exposure, gain, offset, binning, cooling),\ncapture, live stack and preview.")),
        sec);
    lblProfileHint->setObjectName("lblProfileHint");
    // The hint wraps inside the section: a translated line may be longer than the section is wide.
    lblProfileHint->setWordWrap(true);
    // Ends the hint at 316 scaled units from the section's left. The height is asked for this
    // width, which works only with the wrapping set above.
    const int hintWidth = Scale(316) - lblProfile->x();
    lblProfileHint->setGeometry(lblProfile->x(), Scale(top), hintWidth,
                                lblProfileHint->heightForWidth(hintWidth));
    QPalette pal = lblProfileHint->palette();
    pal.setColor(QPalette::WindowText, ToQColor(ThemeColors.DimText));
    lblProfileHint->setPalette(pal);
    // The section grows to its lowest control.
    sec->setMinimumHeight(lblProfileHint->geometry().bottom() + Scale(8));
    sec->resize(sec->width(), sec->minimumHeight());
    ArrangeHost(sec);

    connect(cbProfile, &QComboBox::currentTextChanged, this, [this] { ReadText(); });
    connect(btnProfileSave, &TFlatButton::clicked, this, [this] {
        // Taken again right before the action, so Control works on what the field shows at the
        // click.
        ReadText();
        Control.SaveClick();
    });
    connect(btnProfileLoad, &TFlatButton::clicked, this, [this] {
        ReadText();
        Control.LoadClick();
    });
    connect(btnProfileDelete, &TFlatButton::clicked, this, [this] {
        ReadText();
        Control.DeleteClick();
    });
}

void TProfileSection::ReadText() {
    // Clearing and filling the list also change the current text. Without this test,
    // ProfilesChanged would overwrite Control.Text with an empty string or the first profile
    // before it could show it.
    if (!FFilling) Control.Text = cbProfile->currentText().toStdString();
}

std::string TProfileSection::SettingsFile() {
    return FCtl.SettingsFile();
}
void TProfileSection::Log(const std::string& Text) {
    FCtl.Log(Text);
}
void TProfileSection::Inform(const std::string& Text) {
    FlatMessageDlg(Translate("Profile"), Text, mtInformation, TMsgDlgButtons(mbOK));
}
bool TProfileSection::Confirm(const std::string& Text) {
    // Only Yes counts as consent; any other way out of the dialog is a no.
    return FlatMessageDlg(Translate("Profile"), Text, mtConfirmation, TMsgDlgButtons(mbYes | mbNo)) == mrYes;
}
bool TProfileSection::CameraReady() {
    return FCtl.CameraConnected();
}

void TProfileSection::ProfilesChanged() {
    FFilling = true;
    cbProfile->clear();
    for (const std::string& n : Control.Items)
        cbProfile->addItem(QStr(n));
    // Comes after the filling, because the first item added to an empty list becomes the current
    // one and its name would stay in the field.
    cbProfile->setEditText(QStr(Control.Text));
    FFilling = false;
}

void TProfileSection::SaveWithName() {
    std::string name = cbProfile->currentText().trimmed().toStdString();
    // Cancelling leaves the field and Control untouched, and so does a name of nothing but blanks
    // below.
    if (!FlatInputQuery(Translate("Save profile"), Translate("Profile name:"), name)) return;
    const QString t = QStr(name).trimmed();
    if (t.isEmpty()) return;
    cbProfile->setEditText(t);
    // Set directly as well, since the field sends no change signal when it already shows this
    // text.
    Control.Text = t.toStdString();
    Control.SaveClick();
}

void TProfileSection::LoadNamed(const std::string& Name) {
    cbProfile->setEditText(QStr(Name));
    // Without the assignment, an unchanged field would send no signal and Control could load by an
    // older text.
    Control.Text = Name;
    Control.LoadClick();
}
