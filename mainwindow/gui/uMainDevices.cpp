#include "uMainDevices.h"

#include <QApplication>

#include "uConnectModel.h"
#include "uFlatCtrls.h"

void TFlatPrompts::Info(const std::string& Title, const std::string& Text) {
    FlatMessageDlg(Title, Text, mtInformation, mbOK);
}

void TFlatPrompts::Warning(const std::string& Title, const std::string& Text) {
    FlatMessageDlg(Title, Text, mtWarning, mbOK);
}

void TFlatPrompts::Error(const std::string& Title, const std::string& Text) {
    FlatMessageDlg(Title, Text, mtError, mbOK);
}

bool TFlatPrompts::Confirm(const std::string& Title, const std::string& Text) {
    return FlatMessageDlg(Title, Text, mtConfirmation, mbOK | mbCancel) == mrOK;
}

bool TFlatPrompts::AskYesNo(const std::string& Title, const std::string& Text) {
    return FlatMessageDlg(Title, Text, mtWarning, mbYes | mbNo) == mrYes;
}

bool TFlatPrompts::InputQuery(const std::string& Caption, const std::string& Prompt, std::string& Value) {
    return FlatInputQuery(Caption, Prompt, Value);
}

void TFlatPrompts::BeginBusy() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void TFlatPrompts::EndBusy() {
    QApplication::restoreOverrideCursor();
}

std::unique_ptr<TAstroCamera> TMainDeviceSource::SavedCamera() {
    return ::SavedCamera(FPrompts, FSettingsFile);
}

std::unique_ptr<TAstroDevice> TMainDeviceSource::SavedDevice(int32_t Kind) {
    return ::SavedDevice(Kind, FPrompts, FSettingsFile);
}
