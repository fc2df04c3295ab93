// The object search block of the mount and astrometry panels without its widgets: a query
// resolved through the shared name catalogue (or the solar-system bodies when there is none),
// the two filters (above the horizon now, one catalogue), the match list and the status line.
// The Qt component TObjectPicker in the ui folder shows this state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uCommon.h"
#include "uObjectCatalog.h"

// The shared catalogue: deep_sky.csv beside the ASTAP that LocateAstap finds, loaded once.
TObjectCatalog* ObjectCatalog();
// CatalogError, with the reason when the suite's solver is in use and its list was not built.
std::string CatalogErrorText();

// What the picker needs of a catalogue.
class TPickerCatalog {
public:
    virtual ~TPickerCatalog() = default;
    // False when no catalogue could be loaded.
    virtual bool Available() = 0;
    virtual TSkyObjectArray Search(const std::string& Query, int32_t MaxCount) = 0;
    virtual const TSkyObjectArray& Objects() = 0; // file order
    virtual TSkyObjectArray SolarSystem(const std::string& Query) = 0;
    virtual std::string ErrorText() = 0;
};

// The shared catalogue of the program behind that interface.
TPickerCatalog& SharedPickerCatalog();

enum TPickerColor : int32_t { pcDim = 0, pcError = 1 };

class TObjectPickerModel {
public:
    static constexpr int32_t kMaxMatches = 40;

    explicit TObjectPickerModel(TPickerCatalog& ACatalog = SharedPickerCatalog()) : Catalog(ACatalog) {}

    std::string Text;               // the search field
    std::vector<std::string> Items; // its list: the names of the matches
    int32_t ItemIndex = -1;
    bool DroppedDown = false;
    std::string Status, StatusHint;
    TPickerColor StatusColor = pcDim;
    bool HorizonOnly = false;
    int32_t CatalogFilter = 0; // 0 all, 1 Messier, 2 NGC, 3 IC, 4 Sharpless
    bool Searching = false;
    TSkyObjectArray Matches;

    std::function<void(const TSkyObject&)> OnSelect;
    std::function<bool(double& Latitude, double& Longitude)> OnGetSite;
    // The hourglass while the catalogue is searched.
    std::function<void(bool On)> OnBusy;
    // The current UTC moment (tests fix it).
    std::function<TDateTime()> Now = [] { return NowUTC(); };

    void Find();
    void ShowObject(const TSkyObject& Obj);
    bool SearchFor(const std::string& Query);
    // A list entry picked by the user.
    void PickIndex(int32_t Index);
    void CloseList() { DroppedDown = false; }

    TPickerCatalog& Catalog;

private:
    void SetStatus(const std::string& S, TPickerColor C);
};
