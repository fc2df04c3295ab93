/*
 * Resolves a typed name to sky objects and turns the outcome into plain state for a view: match
 * list, chosen entry, status line and whether the list is open. Find queries the catalogue
 * interface and applies the filters, then either settles on the first match through ShowObject or
 * opens the list, which PickIndex completes. SearchFor runs the same Find with the filters set
 * aside. The shared catalogue reaches the model through an adapter that calls ObjectCatalog on
 * every access to the loaded data.
 */
#include "uObjectPicker.h"

#include <fmt/printf.h>

#include "uAstroMath.h"
#include "uPlateSolve.h"
#include "uTranslate.h"

// The path is derived only while it is empty: one set beforehand is kept, and a lookup that found
// no list is repeated on the next call.
TObjectCatalog* ObjectCatalog() {
    if (CatalogPath.empty()) CatalogPath = DeepSkyCsvPath(LocateAstap());
    return LoadSharedCatalog();
}

std::string CatalogErrorText() {
    // The suite's solver gets its name list when the suite is built; where the build found no
    // OpenNGC list, pointing the user at an ASTAP folder would send them looking in vain.
    if (CatalogError.empty() || !CatalogPath.empty()) return CatalogError;
    const std::string solver = LocateAstap();
    if (solver.empty() || solver != SuiteSolverFile() || !DeepSkyCsvPath(solver).empty()) return CatalogError;
    return CatalogError + " " +
           Translate("The build wrote no deep_sky.csv beside ZorvSolve because KStars' OpenNGC list was "
                     "missing: install kstars-data and build again.");
}

namespace {

class TSharedCatalog : public TPickerCatalog {
public:
    bool Available() override { return ObjectCatalog() != nullptr; }
    TSkyObjectArray Search(const std::string& Query, int32_t MaxCount) override {
        TObjectCatalog* c = ObjectCatalog();
        return c ? c->Search(Query, MaxCount) : TSkyObjectArray{};
    }
    const TSkyObjectArray& Objects() override {
        // The function returns a reference, so the empty list has to outlive the call.
        static const TSkyObjectArray None;
        TObjectCatalog* c = ObjectCatalog();
        return c ? c->Objects : None;
    }
    TSkyObjectArray SolarSystem(const std::string& Query) override { return FindSolarSystemBodies(Query); }
    std::string ErrorText() override { return CatalogErrorText(); }
};

// The aliases of a name ("M 31 / NGC 224"), each normalised.
std::vector<std::string> NormalizedAliases(const std::string& Name) {
    // A name without the separator gives one entry, and so does an empty name; the result is never
    // empty.
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t p = Name.find(" / ", start);
        out.push_back(
            NormalizeObjectName(Name.substr(start, p == std::string::npos ? std::string::npos : p - start)));
        if (p == std::string::npos) break;
        start = p + 3;
    }
    return out;
}

} // namespace

TPickerCatalog& SharedPickerCatalog() {
    static TSharedCatalog Catalog;
    return Catalog;
}

void TObjectPickerModel::SetStatus(const std::string& S, TPickerColor C) {
    Status = S;
    StatusColor = C;
}

void TObjectPickerModel::Find() {
    std::string text = TrimText(Text);
    // A filter gives an empty field a meaning: list whatever passes. Searching switches this off,
    // so SearchFor is not limited by filters the user has set.
    bool filterMode = !Searching && (HorizonOnly || CatalogFilter != 0);
    if (text.empty() && !filterMode) return;
    // The list holds the matches of this search only: an earlier match left in it would be
    // shown in the field again as the current entry.
    auto nothingFound = [this] {
        Items.clear();
        ItemIndex = -1;
        DroppedDown = false;
    };
    if (!Catalog.Available()) {
        Matches = text.empty() ? TSkyObjectArray{} : Catalog.SolarSystem(text);
        if (Matches.empty()) {
            nothingFound();
            SetStatus(Catalog.ErrorText(), pcError);
            return;
        }
    } else {
        // The destructor ends the busy state on every way out of this block, an exception from the
        // search included.
        struct TBusy {
            std::function<void(bool)>& F;
            explicit TBusy(std::function<void(bool)>& AF) : F(AF) {
                if (F) F(true);
            }
            ~TBusy() {
                if (F) F(false);
            }
        } busy(OnBusy);
        if (filterMode) {
            // The search limit is far above kMaxMatches because the filters drop candidates
            // afterwards; cutting to 40 first could discard the ones that pass.
            TSkyObjectArray candidates = text.empty() ? Catalog.Objects() : Catalog.Search(text, 5000);
            double lat = 0, lon = 0, lst = 0;
            // Without a known site the horizon filter is skipped instead of rejecting everything.
            bool site = HorizonOnly && OnGetSite && OnGetSite(lat, lon);
            if (site) lst = LocalSiderealTime(Now(), lon);
            Matches.clear();
            for (const auto& o : candidates) {
                if (!InCatalogFilter(o, CatalogFilter)) continue;
                if (site) {
                    double alt, az;
                    EquToAltAz(o.RA, o.Dec, lst, lat, alt, az);
                    if (alt < 0) continue;
                }
                Matches.push_back(o);
                if (int32_t(Matches.size()) >= kMaxMatches) break;
            }
        } else
            Matches = Catalog.Search(text, kMaxMatches);
    }
    if (Matches.empty()) {
        nothingFound();
        SetStatus(filterMode ? Translate("No object matches the search and the filter.")
                             : Translate("Object") + " \"" + text + "\" " + Translate("not found."),
                  pcError);
        return;
    }
    Items.clear();
    for (const auto& m : Matches)
        Items.push_back(m.Name);
    // Typing "M 31" settles at once on a first match named "M 31 / NGC 224", even if other names
    // matched too. Only the first match is compared.
    bool whole = false;
    if (Matches.size() > 1 && !text.empty()) {
        std::string q = NormalizeObjectName(FirstAlias(text));
        for (const auto& a : NormalizedAliases(Matches[0].Name))
            whole = whole || a == q;
    }
    if (Matches.size() > 1 && !whole) {
        ItemIndex = -1;
        SetStatus(
            fmt::sprintf(TranslatePlural("%d match – select from the list",
                                         "%d matches – select from the list", (long long)Matches.size()),
                         int32_t(Matches.size())),
            pcDim);
        DroppedDown = true;
        return;
    }
    ItemIndex = 0;
    ShowObject(Matches[0]);
}

void TObjectPickerModel::ShowObject(const TSkyObject& Obj) {
    std::string text = ObjectDisplayText(Obj);
    double lat, lon;
    if (OnGetSite && OnGetSite(lat, lon)) {
        double alt, az;
        EquToAltAz(Obj.RA, Obj.Dec, LocalSiderealTime(Now(), lon), lat, alt, az);
        if (alt < 0)
            text += fmt::sprintf(Translate(" · below the horizon (%.0f°)"), alt);
        else
            text += fmt::sprintf(Translate(" · altitude %.0f°, azimuth %.0f°"), alt, az);
    }
    // The status is complete before OnSelect runs, so a handler can already read it.
    SetStatus(text, pcDim);
    StatusHint = text;
    if (OnSelect) OnSelect(Obj);
}

bool TObjectPickerModel::SearchFor(const std::string& Query) {
    Text = Query;
    Searching = true;
    // The flag is cleared on an exception too; left set, it would disable the filters for later
    // searches by the user.
    try {
        Find();
    } catch (...) {
        Searching = false;
        throw;
    }
    Searching = false;
    // An open list has ItemIndex -1, so an ambiguous query reports false although Matches is
    // filled.
    return !Matches.empty() && ItemIndex == 0;
}

void TObjectPickerModel::PickIndex(int32_t Index) {
    if (Index >= 0 && Index < int32_t(Matches.size())) {
        ItemIndex = Index;
        DroppedDown = false;
        ShowObject(Matches[size_t(Index)]);
    }
}
