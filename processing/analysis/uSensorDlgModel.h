// The sensor analysis dialog without its widgets: the gain list, the button states, the status
// text and progress, the result table and the CSV save. The Qt view only mirrors it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/uSensorAnalysis.h"

namespace capture {

// Whole numbers from 0 to 2147483647 separated by blanks, commas or semicolons; anything else
// (signs, decimals, tabs, other digits) refuses the whole list. An empty text is an empty list.
bool ParseGainList(const std::string& Text, TGainList& Gains);

struct TSensorDlgButtons {
    bool Start = true, Gains = true, Go = false, Stop = false, Csv = false;
    bool Warning = false; // the status label in the theme's Warning colour
};

class TSensorDlgModel {
public:
    explicit TSensorDlgModel(TSensorHost& Host);

    TSensorEngine& Engine() { return FEngine; }
    // Empty on success, else the text for the message dialog (caption Caption()).
    std::string Start(const std::string& GainsText);
    void Go() { FEngine.Continue(); }
    void Stop() { FEngine.Stop(); }
    // One timer step; true when the dialog should come to the front (when it is visible).
    bool Tick();

    TSensorDlgButtons Buttons() const;
    const std::string& StateText() const { return FStateText; }
    int32_t Progress() const { return FProgress; } // 0..1000
    const std::vector<std::string>& TableLines() const { return FLines; }
    // Saves the results; false with a user text when the file cannot be written.
    bool SaveCsv(const std::string& FileName, std::string& Error) const;

    static std::string Caption();

private:
    TSensorEngine FEngine;
    int32_t FLastState = 0;
    int32_t FRows = 0;
    int32_t FProgress = 0;
    std::string FStateText;
    std::vector<std::string> FLines;
};

} // namespace capture
