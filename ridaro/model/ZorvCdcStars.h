// Cartes du Ciel star catalogues for the sky simulator: opening a catalogue folder or a whole
// catalogue tree (XHIP, Gaia parts, Tycho-2 with its text index), the region layouts of the
// large catalogues, and the star query of a field with magnitudes brought to Johnson V and B-V
// and positions moved by their proper motion. The header reader and the record fields are sky's
// (ZorvCdcCat), which the camera program shares for its nebula catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZorvCdcCat.h"
#include "ZorvStarDb.h"

// Layout 9537: the record files of one region of the 732-region grid.
struct TZorvCdcLarge {
    int32_t FirstFile = 0;
    int32_t FileCount = 0;
    int32_t GridSide = 0; // s when FileCount = s x s: s rows of Dec by s columns of RA; else 0
};

// One region of the Tycho-2 index.
struct TZorvCdcTyRegion {
    float RaMin = 0, RaMax = 360, DecMin = -90, DecMax = 90; // degrees
    uint32_t AStart = 0, ACount = 0;                         // records of tyc2a.dat
    uint32_t BStart = 0, BCount = 0;                         // records of tyc2b.dat
};

struct TZorvCdcPart {
    bool IsTycho2 = false;
    TZorvCdcHeader Header;
    bool GaiaMag = false;                    // magnitudes are Gaia G, BP, RP
    double BrightLimit = -99;                // brighter stars come from another part; -99 = none
    double MagMax = 0;                       // the faintest magnitude
    std::vector<TZorvCdcLarge> Large;        // layout 9537: 732 entries, region - 1
    std::vector<TZorvCdcTyRegion> TyRegions; // Tycho-2
};

// Declination bands of the large layouts (50, 184, 732, 9537), numbered from the south.
int32_t CdcBandsPerHemisphere(int32_t Layout);
double CdcBandHeight(int32_t Layout);
int32_t CdcBandOf(int32_t Layout, double DecDeg);
int32_t CdcBandRegions(int32_t Layout, int32_t Band);
int32_t CdcFirstRegion(int32_t Layout, int32_t Band);
// "n0730", "s8230": hemisphere and the band's lower distance from the equator.
std::string CdcBandFolder(int32_t Layout, int32_t Band);

bool CdcRaWindowHit(double Start, double Width, double Centre, double Half);
double CdcAngularDistanceDeg(double Ra1, double Dec1, double Ra2, double Dec2);
void GaiaToJohnson(double G, double BP, double RP, double& V, double& BV);

bool LoadLargeLayout(TZorvCdcPart& Part);

class TZorvCdcStars {
public:
    std::vector<TZorvCdcPart> Parts;
    std::string Description;
    bool Complete = false;
    // The date stars are moved to when a query asks for "now", as a decimal year (tests fix it).
    std::function<double()> CurrentYear;

    explicit TZorvCdcStars(const std::string& Path);
    bool IsOpen() const { return !Parts.empty(); }

    bool AddCdcPart(const std::string& HeaderFile, double BrightLimit);
    bool AddTycho2Part(const std::string& Folder, double BrightLimit);
    void AddGaiaParts(const std::string& Folder, double BrightLimit);

    // RA, Dec, Radius in radians; EpochYear 0 = now. Sets Complete; answers the count.
    int32_t QueryStars(double RA, double Dec, double Radius, double MagLimit, TZorvDbStars& Stars,
                       double EpochYear = 0);

private:
    struct TQuery {
        double RaDeg, DecDeg, RadDeg, MagLimit, Epoch;
        TZorvDbStars* Stars;
    };
    void QueryPart(const TZorvCdcPart& Part, const TQuery& Q);
    void ReadRegionFile(const TZorvCdcPart& Part, const std::string& File, const TQuery& Q);
    void ReadTychoRange(const TZorvCdcPart& Part, const std::string& File, uint32_t Start, uint32_t Count,
                        const TQuery& Q);
};

bool IsCdcCatalogFolder(const std::string& Folder);
// The catalogue folder of an installed Cartes du Ciel ("AppDir=" of ~/.skychart/skychart.ini,
// then the system's share folders); empty when none.
std::string FindCdcInstallation();
std::string FindCdcInstallation(const std::vector<std::string>& Candidates);
