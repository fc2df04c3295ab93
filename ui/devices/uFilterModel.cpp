/*
 * Keeps the slot list, the current and target slot and the status text of a filter wheel in step
 * with its worker. Selecting a filter only queues a move; a later Poll reaches RefreshStatus,
 * which copies the worker's slots back and reports a finished change through OnFilterChanged. A
 * name chosen while disconnected waits in PendingName until DeviceConnected applies it. Slots
 * count from 0, and a negative slot means unknown or no target.
 */
#include "uFilterModel.h"

#include <fmt/printf.h>

#include "uAppPaths.h"
#include "uCommon.h"
#include "uIniFiles.h"
#include "uTranslate.h"
#include "vendor/uQhyCamera.h"

TFilterModel::TFilterModel(TUserPrompts& APrompts, std::shared_ptr<TWorkerClock> AClock,
                           const std::string& ASettingsFile)
    : TDevicePanelModel(2, APrompts, std::move(AClock)), SettingsFile(ASettingsFile) {
    // The base constructor cannot reach this override, so the disconnected state is set up here.
    UpdateControls();
}

TAstroFilterWheel* TFilterModel::Wheel() {
    return Worker ? dynamic_cast<TAstroFilterWheel*>(Worker->Device()) : nullptr;
}

int32_t TFilterModel::FilterCount() {
    return IsConnected() && Wheel() ? Wheel()->FilterCount() : 0;
}

std::string TFilterModel::FilterName(int32_t Slot) {
    if (Slot < 0 || Slot >= FilterCount()) return "";
    return Wheel()->FilterName(Slot);
}

int32_t TFilterModel::FocusOffset(int32_t Slot) {
    return IsConnected() && Wheel() ? Wheel()->FocusOffset(Slot) : 0;
}

void TFilterModel::SelectFilter(int32_t Slot) {
    if (!IsConnected() || Slot < 0 || Slot >= FilterCount()) return;
    Worker->QueueFilter(Slot);
    // Set at once, so that CurrentFilter returns -1 straight away instead of the old slot; the
    // next poll replaces it with the worker's own target.
    TargetSlot = Slot;
}

void TFilterModel::SelectFilterByName(const std::string& Name) {
    std::string n = TrimText(Name);
    if (n.empty()) return;
    if (!IsConnected()) {
        // A later name replaces an earlier one still waiting.
        PendingName = n;
        return;
    }
    for (int32_t i = 0; i < FilterCount(); ++i)
        if (AsciiSameText(TrimText(FilterName(i)), n)) {
            if (i != CurrentFilter()) SelectFilter(i);
            return;
        }
}

int32_t TFilterModel::CurrentFilter() {
    // A slot counts as current only when it is known, no move is pending and the last status read
    // succeeded.
    if (IsConnected() && CurrentSlot >= 0 && TargetSlot < 0 && Worker->StatusReadOk()) return CurrentSlot;
    return -1;
}

std::string TFilterModel::CurrentFilterName() {
    int32_t s = CurrentFilter();
    return s >= 0 ? FilterName(s) : "";
}

void TFilterModel::DeviceConnected() {
    // Must come first: it sets Connected, without which FilterCount returns 0 and the list stays
    // empty.
    TDevicePanelModel::DeviceConnected();
    // ComboChange ignores calls while Updating is set, so refilling the list cannot queue a move.
    Updating = true;
    Items.clear();
    for (int32_t i = 0; i < FilterCount(); ++i)
        Items.push_back(fmt::sprintf("%d: %s", i + 1, FilterName(i)));
    ItemIndex = -1;
    Updating = false;
    CurrentSlot = -1;
    LastSlot = -1;
    if (!PendingName.empty()) {
        std::string n = PendingName;
        // Cleared before use, so a name this wheel lacks is dropped and not tried again on the
        // next connection.
        PendingName.clear();
        SelectFilterByName(n);
    }
}

void TFilterModel::UpdateControls() {
    TDevicePanelModel::UpdateControls();
    bool conn = IsConnected();
    ComboEnabled = conn;
    NamesVisible = conn && dynamic_cast<TQhyFilterWheel*>(Wheel()) != nullptr;
    if (!conn) {
        StateText = "–";
        StateColor = crNormal;
        Updating = true;
        Items.clear();
        ItemIndex = -1;
        Updating = false;
        CurrentSlot = -1;
        LastSlot = -1;
    }
}

void TFilterModel::RefreshStatus() {
    int32_t target = -1;
    CurrentSlot = Worker->GetFilterPosition(target);
    TargetSlot = target;
    // A wheel that no longer answers shows no filter as in place.
    if (!Worker->StatusReadOk()) {
        StateText = "–";
        StateColor = crNormal;
        // LastSlot is kept, so a change that finishes during a gap in the readings is still
        // reported afterwards.
        return;
    }
    bool moving = CurrentSlot < 0 || TargetSlot >= 0;
    if (moving) {
        StateText = TargetSlot < 0 ? Translate("moving…") : Translate("moving → ") + FilterName(TargetSlot);
        StateColor = crWarning;
        return;
    }
    StateText = Translate("in place: ") + FilterName(CurrentSlot);
    StateColor = crGood;
    if (ItemIndex != CurrentSlot) {
        Updating = true;
        ItemIndex = CurrentSlot;
        Updating = false;
    }
    // Moving readings return earlier and leave LastSlot alone: going from slot 0 through -1 to 2
    // calls OnFilterChanged(0, 2) once. The first slot read after connecting is not reported,
    // because LastSlot is still -1.
    if (LastSlot >= 0 && LastSlot != CurrentSlot && OnFilterChanged) OnFilterChanged(LastSlot, CurrentSlot);
    LastSlot = CurrentSlot;
}

void TFilterModel::ComboChange(int32_t Index) {
    if (Updating) return;
    ItemIndex = Index;
    if (IsConnected() && Index >= 0) {
        Worker->QueueFilter(Index);
    }
}

void TFilterModel::NamesClick() {
    if (!IsConnected() || !dynamic_cast<TQhyFilterWheel*>(Wheel())) return;
    std::string file = SettingsFile.empty() ? ConfigFile() : SettingsFile;
    std::string names = "L,R,G,B,Ha,OIII,SII";
    try {
        TQxIniFile ini(file);
        // The default list stays in the prompt if the key is missing or the file cannot be read.
        names = ini.ReadString("Native", "QHYCFW", names);
    } catch (const std::exception&) {
    }
    std::string answer = names;
    if (!Prompts.InputQuery(Translate("Filter names…"),
                            Translate("Filter names in wheel order, separated by commas:"), answer))
        return;
    answer = TrimText(answer);
    // An empty answer would leave a wheel without names: keep the saved list and the connection.
    if (answer.empty()) return;
    try {
        TQxIniFile ini(file);
        ini.WriteString("Native", "QHYCFW", answer);
        ini.UpdateFile();
    } catch (const std::exception& E) {
        // A failed write is only reported; the new names still apply to the wheel attached below.
        Prompts.Error(Translate("Filter names…"),
                      fmt::sprintf(Translate("The settings file %s cannot be written: %s"), file, E.what()));
    }
    // Needed first, because AttachDevice discards a device offered while a worker exists.
    Disconnect();
    AttachDevice(std::make_unique<TQhyFilterWheel>(answer));
}
