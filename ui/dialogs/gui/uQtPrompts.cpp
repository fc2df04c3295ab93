/*
 * Maps each prompt to one flat dialog with a fixed icon and button set and reduces its answer to a
 * bool where one is needed.
 */
#include "uQtPrompts.h"

#include <QApplication>
#include <QCursor>

#include "uFlatCtrls.h"

void TQtPrompts::Info(const std::string& Title, const std::string& Text) {
    FlatMessageDlg(Title, Text, mtInformation, mbOK);
}
void TQtPrompts::Warning(const std::string& Title, const std::string& Text) {
    FlatMessageDlg(Title, Text, mtWarning, mbOK);
}
void TQtPrompts::Error(const std::string& Title, const std::string& Text) {
    FlatMessageDlg(Title, Text, mtError, mbOK);
}
// Only OK counts as consent; every other result of the dialog is false.
bool TQtPrompts::Confirm(const std::string& Title, const std::string& Text) {
    return FlatMessageDlg(Title, Text, mtConfirmation, mbOK | mbCancel) == mrOK;
}
bool TQtPrompts::AskYesNo(const std::string& Title, const std::string& Text) {
    return FlatMessageDlg(Title, Text, mtWarning, mbYes | mbNo) == mrYes;
}
bool TQtPrompts::InputQuery(const std::string& Caption, const std::string& Prompt, std::string& Value) {
    return FlatInputQuery(Caption, Prompt, Value);
}
void TQtPrompts::BeginBusy() {
    // Qt keeps override cursors on a stack, so each call needs its own EndBusy or the hourglass
    // stays.
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}
void TQtPrompts::EndBusy() {
    QApplication::restoreOverrideCursor();
}

TQtPrompts& QtPrompts() {
    static TQtPrompts Prompts;
    return Prompts;
}
