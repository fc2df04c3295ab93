// The deep-sky objects (galaxies, clusters, nebulae) that the simulator draws and the camera
// program annotates solved frames with: OpenNGC's NGC.csv and addendum.csv, ASTAP's
// deep_sky.csv and the Cartes du Ciel nebula catalogue; finding a catalogue among folders,
// deciding each object's kind, and the objects near a position. No shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum TZorvDsoKind : int32_t {
    zdkGalaxy = 0,
    zdkGlobular = 1,
    zdkOpenCluster = 2,
    zdkPlanetary = 3,
    zdkNebula = 4,
    zdkOther = 5,
};

struct TZorvDso {
    std::string Name;    // main designation as in the catalogue
    std::string Messier; // M31, empty when none
    TZorvDsoKind Kind = zdkOther;
    double RA = 0, Dec = 0; // J2000, radians
    double MajAx = 0;       // arcmin, 0 when not given
    double MinAx = 0;       // arcmin
    double PosAng = 0;      // degrees, north through east
    double Mag = 0;         // NaN when not given
    double SurfBr = 0;      // mag/arcsec^2, NaN when not given
    bool Smooth = false;    // galaxy of Hubble type E or S0
};
using TZorvDsos = std::vector<TZorvDso>;

// Kind of an OpenNGC type code; false for codes that are not drawn (duplicates, stars, ...).
bool DsoKindOfType(const std::string& Type, TZorvDsoKind& Kind);
// The number of an alias of a catalogue (M31, M-31, M31.5 -> 31 for "M"); -1 otherwise.
int32_t DsoCatalogNumber(const std::string& Alias, const std::string& Prefix);
TZorvDsoKind DsoKindOfNames(const std::string& Names);
// "hh:mm:ss.s" or "[+-]dd:mm:ss" to radians; NaN when malformed.
double ParseDsoAngle(const std::string& Text, bool IsHours);

bool LoadOpenNgcCsv(const std::string& FileName, TZorvDsos& List, std::string& Error, bool Append);
bool LoadAstapDeepSkyCsv(const std::string& FileName, TZorvDsos& List, std::string& Error);
std::string FindDsoCatalogFile(const std::vector<std::string>& Folders);
bool LoadDsoCatalog(const std::string& Path, TZorvDsos& List, std::string& Error);

double DsoSeparation(double RA1, double Dec1, double RA2, double Dec2);
TZorvDsos DsosNear(const TZorvDsos& List, double RA, double Dec, double Radius);
