// The star-list import dialog without widgets: the values of its controls, the preview lines,
// the live preview of the first data line, the column recognition and the import itself. The Qt
// view (gui/RidAroImportFormUnit) mirrors Controls and forwards its events here.
#pragma once

#include "RidAroCatalogs.h"

#include <functional>
#include <string>
#include <vector>

// The dialog's messages and its hourglass; the view answers with Qt, tests with a script.
class TImportPrompts {
public:
    virtual ~TImportPrompts() = default;
    virtual void Warning(const std::string& Text) = 0;
    virtual void Error(const std::string& Text) = 0;
    virtual void Info(const std::string& Text) = 0;
    virtual bool AskYesNo(const std::string& Text) = 0; // true for Yes
    virtual void BeginBusy() {}
    virtual void EndBusy() {}
};

// Item lists of the combo boxes (English; the view translates them).
extern const std::vector<std::string> kImportSepItems;     // automatic, tab, semicolon ;, ...
extern const std::vector<uint8_t> kImportSepValues;        // 1, 9, 59, 44, 124, 0
extern const std::vector<std::string> kImportRaUnitItems;  // degrees, hours, h m s
extern const std::vector<std::string> kImportDecUnitItems; // degrees, d m s

struct TImportControls {
    std::string File;
    int SepIndex = 0; // -1: no selection
    int Skip = 0;
    int ColRa = 1;
    int RaUnit = 0;
    int ColDec = 2;
    int DecUnit = 0;
    int ColMag = 3;
    int ColBV = 0;
    double MagLim = 30;
    std::string Name;
    std::string Result = "-";
};

class TRidAroImportModel {
public:
    static constexpr size_t kMaxLines = 40;

    TImportControls Controls;
    std::vector<std::string> Lines; // the preview lines
    bool Updating = false;          // the model itself fills the controls: change events do nothing
    std::string ResultFile;         // the written catalogue after a successful import
    std::string CatalogFolder;      // StarCatalogFolder() unless a test sets another
    // Called after the model changed Controls (with Updating set), so the view shows them.
    std::function<void()> OnControlsChanged;

    explicit TRidAroImportModel(TImportPrompts& Prompts);

    TStarCsvSpec SpecFromControls() const;
    void SpecToControls(const TStarCsvSpec& Spec);
    void PickFile(const std::string& Path); // the open dialog's answer
    void LoadPreview();                     // file edit done
    void SpecChange();                      // a separator, column, unit or limit control changed
    void Detect(bool FromButton);
    // True when the dialog closes with OK. Exceptions of the file work pass through (the
    // hourglass is restored first).
    bool Import();
    std::string PreviewText() const;

private:
    TImportPrompts& FPrompts;
    void Changed();
};
