// The filter-wheel panel without widgets: the filter choice, the wheel's state, selection by
// name and the filter names of a QHY wheel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "uDevicePanelModel.h"

// Ties the filter wheel into the shared panel life cycle through three overrides: one for a new
// connection, one for enabling controls, one for the polled status.
class TFilterModel : public TDevicePanelModel {
public:
    TFilterModel(TUserPrompts& APrompts, std::shared_ptr<TWorkerClock> AClock = TWorkerClock::Real(),
                 const std::string& ASettingsFile = "");

    // -1 is the starting value of all three and can't index a container, so test for it before
    // using one as an index.
    int32_t CurrentSlot = -1, TargetSlot = -1, LastSlot = -1;
    std::string PendingName;
    // Empty until someone assigns it. Calling an empty std::function throws
    // std::bad_function_call, so a call needs a test first.
    std::function<void(int32_t OldSlot, int32_t NewSlot)> OnFilterChanged;

    std::vector<std::string> Items; // "1: L" ...
    int32_t ItemIndex = -1;
    std::string StateText = "–";
    TColorRole StateColor = crNormal;
    bool ComboEnabled = false;
    bool NamesVisible = false;
    std::string SettingsFile;

    int32_t FilterCount();
    std::string FilterName(int32_t Slot);
    int32_t FocusOffset(int32_t Slot);
    void SelectFilter(int32_t Slot);
    void SelectFilterByName(const std::string& Name);
    int32_t CurrentFilter();
    std::string CurrentFilterName();

    void ComboChange(int32_t Index);
    void NamesClick();

protected:
    void DeviceConnected() override;
    void UpdateControls() override;
    void RefreshStatus() override;

private:
    TAstroFilterWheel* Wheel();
};
