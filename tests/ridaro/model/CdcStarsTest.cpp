// Cartes du Ciel star catalogues written by the test in every region layout, queried against a
// brute-force search over the same stars: the layout tables, fields at the pole and across RA 0,
// Gaia and Tycho-2 magnitudes, proper motion, the catalogue tree with its magnitude hand-over,
// and files that lie or are cut short.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <set>

#include "../../sky/CdcWriter.h"
#include "RidAroCatalogs.h"
#include "TestSupport.h"
#include "ZorvCdcStars.h"

namespace fs = std::filesystem;
using namespace zorvtest;

namespace {

constexpr double kDeg = M_PI / 180;

struct TStar {
    double Ra, Dec;             // degrees
    double V, BV;               // BV NaN: none stored
    double PmRa = 0, PmDec = 0; // arcsec per year
};

// Records of 24 bytes: RA, Dec (mas), V, BV, B, field 7 (thousandths), pmRA, pmDec (mas/yr),
// epoch (single). Gaia parts keep G, BP, RP in fields 4, 6 and 7.
TCdcHeaderSpec StarSpec(int32_t Layout, const std::string& LongName, double MagMax) {
    TCdcHeaderSpec s;
    s.Signature = "CDCSTAR1";
    s.ShortName = LongName.substr(0, 4);
    s.LongName = LongName;
    s.RecLen = 24;
    s.Layout = Layout;
    s.MagMax = MagMax;
    s.Fields = {{1, 1, 4, "RA"}, {2, 5, 4, "DE"},    {4, 9, 2, "V"},      {5, 11, 2, "BV"}, {6, 13, 2, "B"},
                {7, 15, 2, "R"}, {9, 17, 2, "pmRA"}, {10, 19, 2, "pmDE"}, {11, 21, 4, "EP"}};
    return s;
}

std::string Rec(const TStar& S, float Epoch = 0, double B = NAN, double F7 = NAN) {
    std::string b(24, '\0');
    const uint32_t ra = uint32_t(std::lround(S.Ra * 3600000.0)),
                   de = uint32_t(std::lround((S.Dec + 90) * 3600000.0));
    auto mag = [](double M) { return int16_t(std::isnan(M) ? 32767 : std::lround(M * 1000)); };
    const int16_t v = mag(S.V), bv = mag(S.BV), bb = mag(B), f7 = mag(F7);
    const int16_t pr = int16_t(std::lround(S.PmRa * 1000)), pd = int16_t(std::lround(S.PmDec * 1000));
    std::memcpy(&b[0], &ra, 4);
    std::memcpy(&b[4], &de, 4);
    std::memcpy(&b[8], &v, 2);
    std::memcpy(&b[10], &bv, 2);
    std::memcpy(&b[12], &bb, 2);
    std::memcpy(&b[14], &f7, 2);
    std::memcpy(&b[16], &pr, 2);
    std::memcpy(&b[18], &pd, 2);
    std::memcpy(&b[20], &Epoch, 4);
    return b;
}

std::vector<TStar> RandomStars(int N, uint32_t Seed) {
    std::mt19937 rng(Seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<TStar> v;
    for (int i = 0; i < N; ++i) {
        TStar s;
        s.Ra = 360 * u(rng);
        s.Dec = std::asin(2 * u(rng) - 1) / kDeg;
        s.V = 2 + 12 * u(rng);
        s.BV = 2.5 * u(rng) - 0.3;
        v.push_back(s);
    }
    // Stars at the poles and on RA 0 as well.
    v.push_back({0.0, 89.995, 5, 0.5});
    v.push_back({359.9999, -89.995, 5, 0.5});
    v.push_back({0.0001, 10, 5, 0.5});
    return v;
}

// Writes a catalogue of Layout into Dir (the star list with every star once).
void WriteCatalogue(const std::string& Dir, int32_t Layout, const std::vector<TStar>& Stars,
                    const std::string& Name = "star") {
    fs::create_directories(Dir);
    WriteBytes(Dir + "/" + Name + ".hdr", CdcHeaderBytes(StarSpec(Layout, "Test stars", 14)));
    std::map<std::string, std::string> files;
    if (Layout == 1) {
        for (const TStar& s : Stars)
            files[Dir + "/" + Name + ".dat"] += Rec(s);
    } else if (Layout != 9537) {
        for (const TStar& s : Stars) {
            const int32_t k = CdcBandOf(Layout, s.Dec), n = CdcBandRegions(Layout, k);
            const int32_t region = CdcFirstRegion(Layout, k) + std::min(n - 1, int32_t(s.Ra / (360.0 / n)));
            char num[16];
            std::snprintf(num, sizeof num, Layout == 50 ? "%.2d" : "%.3d", region);
            const std::string sub = Layout == 732 ? "/" + CdcBandFolder(Layout, k) : "";
            fs::create_directories(Dir + sub);
            files[Dir + sub + "/" + Name + num + ".dat"] += Rec(s);
        }
    } else {
        // Even regions are cut into 2 x 2 cells (4 files), odd ones spread over 3 files; the
        // file numbers of a band rise with the column. Every file starts with a faint star of
        // its own column, which the reader takes the layout from.
        for (int32_t k = 0; k < 24; ++k) {
            const int32_t n = CdcBandRegions(9537, k), first = CdcFirstRegion(9537, k);
            const double w = 360.0 / n, h = 7.5;
            const bool north = k >= 12;
            const int32_t idx = north ? k - 12 : 11 - k;
            const std::string sub = Dir + "/" + CdcBandFolder(9537, k);
            fs::create_directories(sub);
            int32_t next = 1;
            for (int32_t j = 0; j < n; ++j) {
                const bool grid = (first + j) % 2 == 0;
                const int32_t count = grid ? 4 : 3;
                for (int32_t f = 0; f < count; ++f) {
                    char num[16];
                    std::snprintf(num, sizeof num, "%.4d", next + f);
                    TStar mark{j * w + w / 2 / (grid ? 2 : 1) + (grid ? (f % 2) * w / 2 : 0),
                               (north ? 1 : -1) * (idx * h + 0.1), 29, NAN};
                    files[sub + "/" + Name + num + ".dat"] = Rec(mark);
                }
                for (size_t i = 0; i < Stars.size(); ++i) {
                    const TStar& s = Stars[i];
                    if (CdcBandOf(9537, s.Dec) != k || std::min(n - 1, int32_t(s.Ra / w)) != j) continue;
                    int32_t f;
                    if (grid) {
                        const double fromEq = std::fabs(s.Dec) - idx * h;
                        const int32_t q = std::clamp(int32_t(fromEq / (h / 2)), 0, 1);
                        const int32_t t = std::clamp(int32_t((s.Ra - j * w) / (w / 2)), 0, 1);
                        f = t + q * 2;
                    } else {
                        f = int32_t(i % 3);
                    }
                    char num[16];
                    std::snprintf(num, sizeof num, "%.4d", next + f);
                    files[sub + "/" + Name + num + ".dat"] += Rec(s);
                }
                next += count;
            }
        }
    }
    for (const auto& [path, data] : files)
        WriteBytes(path, data);
}

std::set<std::pair<int64_t, int64_t>> Keys(const TZorvDbStars& Stars) {
    std::set<std::pair<int64_t, int64_t>> k;
    for (const TZorvDbStar& s : Stars)
        k.insert(
            {std::llround(s.RA / kDeg * 3600000.0) % 1296000000, std::llround(s.Dec / kDeg * 3600000.0)});
    return k;
}

std::set<std::pair<int64_t, int64_t>> Brute(const std::vector<TStar>& Stars, double Ra, double Dec, double R,
                                            double MagLimit) {
    std::set<std::pair<int64_t, int64_t>> k;
    for (const TStar& s : Stars) {
        const double ra = std::lround(s.Ra * 3600000.0) / 3600000.0,
                     dec = std::lround((s.Dec + 90) * 3600000.0) / 3600000.0 - 90;
        if (std::lround(s.V * 1000) / 1000.0 > MagLimit) continue;
        if (CdcAngularDistanceDeg(Ra, Dec, ra, dec) > R) continue;
        k.insert({std::llround(ra * 3600000.0) % 1296000000, std::llround(dec * 3600000.0)});
    }
    return k;
}

TEST(CdcLayouts, BandsRegionsAndFolderNames) {
    // The first region of each band and the band's region count, as the layouts number them.
    EXPECT_EQ(CdcFirstRegion(50, 3), 1);           // north, at the equator
    EXPECT_EQ(CdcFirstRegion(50, 5), 1 + 12 + 9);  // the northern polar band
    EXPECT_EQ(CdcFirstRegion(50, 2), 1 + 25);      // south, at the equator
    EXPECT_EQ(CdcFirstRegion(50, 0), 1 + 25 + 21); // the southern polar band
    EXPECT_EQ(CdcBandRegions(50, 0), 4);
    EXPECT_EQ(CdcFirstRegion(184, 6), 1);
    EXPECT_EQ(CdcFirstRegion(184, 5), 93);
    EXPECT_EQ(CdcFirstRegion(732, 0) + CdcBandRegions(732, 0) - 1, 732);
    EXPECT_EQ(CdcBandOf(732, -90), 0);
    EXPECT_EQ(CdcBandOf(732, 90), 23);
    EXPECT_EQ(CdcBandOf(184, 0), 6);
    std::vector<std::string> north, south;
    for (int32_t k = 12; k < 24; ++k)
        north.push_back(CdcBandFolder(9537, k));
    for (int32_t k = 11; k >= 0; --k)
        south.push_back(CdcBandFolder(9537, k));
    const std::vector<std::string> want = {"0000", "0730", "1500", "2230", "3000", "3730",
                                           "4500", "5230", "6000", "6730", "7500", "8230"};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(north[i], "n" + want[i]);
        EXPECT_EQ(south[i], "s" + want[i]);
    }
    EXPECT_EQ(CdcBandFolder(50, 4), "n3000");
    EXPECT_TRUE(CdcRaWindowHit(350, 10, 1, 5)); // the last region holds a window across RA 0
    EXPECT_TRUE(CdcRaWindowHit(0, 10, 358, 5));
    EXPECT_FALSE(CdcRaWindowHit(20, 10, 1, 5));
    EXPECT_TRUE(CdcRaWindowHit(100, 1, 0, 180));
}

TEST(CdcStars, QueriesEqualBruteForceInEveryLayout) {
    const std::vector<TStar> stars = RandomStars(6000, 7);
    struct Field {
        double Ra, Dec, R, Mag;
    };
    const Field fields[] = {{100, 20, 5, 14},  {0.5, -30, 3, 14},     {10, 89.99, 2, 14},
                            {200, -60, 10, 9}, {359.8, 0.2, 1.5, 14}, {45, -89.9, 4, 14}};
    for (const int32_t layout : {1, 50, 184, 732, 9537}) {
        TempDir dir;
        const std::string root = dir.path().string() + "/cat";
        WriteCatalogue(root, layout, stars);
        TZorvCdcStars cdc(root);
        ASSERT_TRUE(cdc.IsOpen()) << layout;
        if (layout == 9537) {
            const TZorvCdcLarge& even = cdc.Parts[0].Large[1]; // region 2
            const TZorvCdcLarge& odd = cdc.Parts[0].Large[0];  // region 1
            EXPECT_EQ(even.FileCount, 4);
            EXPECT_EQ(even.GridSide, 2);
            EXPECT_EQ(odd.FileCount, 3);
            EXPECT_EQ(odd.GridSide, 0);
        }
        for (const Field& f : fields) {
            TZorvDbStars got;
            cdc.QueryStars(f.Ra * kDeg, f.Dec * kDeg, f.R * kDeg, f.Mag, got, 2000);
            EXPECT_TRUE(cdc.Complete);
            EXPECT_EQ(Keys(got), Brute(stars, f.Ra, f.Dec, f.R, f.Mag))
                << "layout " << layout << " field " << f.Ra << " " << f.Dec;
            EXPECT_GT(got.size(), 0u) << layout << " " << f.Ra;
        }
    }
}

TEST(CdcStars, MagnitudesColoursAndProperMotion) {
    TempDir dir;
    const std::string root = dir.path().string();
    // V missing: B stands in; V and B give the colour; only field 7: that one.
    std::string data = Rec({10, 10, NAN, NAN}, 0, 8.5) + Rec({10.01, 10, 7, NAN}, 0, 7.6) +
                       Rec({10.02, 10, NAN, NAN}, 0, NAN, 9.25) + Rec({10.03, 10, NAN, NAN});
    // Proper motion from the header's epoch, and from the record's own epoch 2016.
    data += Rec({11, 10, 6, 0.4, 1.0, -2.0}) + Rec({11.01, 10, 6, 0.4, 1.0, -2.0}, 2016.0f);
    WriteBytes(root + "/star.hdr", CdcHeaderBytes(StarSpec(1, "Motion", 12)));
    WriteBytes(root + "/star.dat", data);
    TZorvCdcStars cdc(root);
    TZorvDbStars got;
    ASSERT_EQ(cdc.QueryStars(10.5 * kDeg, 10 * kDeg, 1 * kDeg, 20, got, 2020), 5);
    EXPECT_NEAR(got[0].Mag, 8.5, 1e-6);
    EXPECT_TRUE(std::isnan(got[0].Color));
    EXPECT_NEAR(got[1].Mag, 7, 1e-6);
    EXPECT_NEAR(got[1].Color, 0.6, 1e-6);
    EXPECT_NEAR(got[2].Mag, 9.25, 1e-6);
    const double dec20 = 10 - 2.0 * 20 / 3600, dec4 = 10 - 2.0 * 4 / 3600;
    EXPECT_NEAR(got[3].Dec / kDeg, dec20, 1e-7);
    EXPECT_NEAR(got[3].RA / kDeg, 11 + 1.0 * 20 / 3600 / std::cos(dec20 * kDeg), 1e-7);
    EXPECT_NEAR(got[4].Dec / kDeg, dec4, 1e-7);
    // "Now" comes from the clock hook.
    cdc.CurrentYear = [] { return 2000.0; };
    cdc.QueryStars(10.5 * kDeg, 10 * kDeg, 1 * kDeg, 20, got);
    EXPECT_NEAR(got[3].Dec / kDeg, 10, 1e-7);

    double v, bv;
    GaiaToJohnson(10, NAN, 9, v, bv);
    EXPECT_EQ(v, 10);
    EXPECT_TRUE(std::isnan(bv));
    GaiaToJohnson(10, 10.9, 9.9, v, bv);
    EXPECT_NEAR(v, 10 + 0.02704 - 0.01424 + 0.2156 - 0.01426, 1e-12);
    EXPECT_NEAR(bv, 0.74, 1e-12);
    GaiaToJohnson(10, 20, 9, v, bv); // the colour index is clamped to 5
    EXPECT_NEAR(bv, (0.85 - 0.11 * 5) * 5, 1e-12);
}

// XHIP to 12 mag, then two Gaia parts from 12 mag on: the description names the ranges, a part
// gives no star brighter than its limit and a faint-limit query skips it.
TEST(CdcStars, CatalogueTreeHandsOverAtTheBrightPartsLimit) {
    TempDir dir;
    const std::string root = dir.path().string() + "/skychart";
    fs::create_directories(root + "/cat/xhip");
    TCdcHeaderSpec x = StarSpec(1, "XHIP", 12);
    WriteBytes(root + "/cat/xhip/xhip.hdr", CdcHeaderBytes(x));
    WriteBytes(root + "/cat/xhip/xhip.dat", Rec({50, 0, 5, 0.5}) + Rec({50.1, 0, 11.5, 0.5}));
    for (const char* g : {"gaia1", "gaia2"}) {
        const std::string d = root + "/cat/gaia/" + g;
        fs::create_directories(d);
        TCdcHeaderSpec s = StarSpec(1, std::string("Gaia ") + g, g[4] == '1' ? 15 : 18);
        WriteBytes(d + "/mG" + g + ".hdr", CdcHeaderBytes(s));
        // G, then BP, RP in fields 6 and 7; one star brighter than 12 that XHIP already holds.
        WriteBytes(d + "/mG" + g + ".dat",
                   Rec({50.2, 0, 13, NAN}, 0, 13.5, 12.5) + Rec({50.3, 0, 11, NAN}, 0, 11.4, 10.6));
    }
    TZorvCdcStars cdc(root);
    ASSERT_EQ(cdc.Parts.size(), 3u);
    EXPECT_TRUE(cdc.Parts[1].GaiaMag);
    char expect[256];
    std::snprintf(
        expect, sizeof expect,
        "Cartes du Ciel: XHIP to %.1f mag + Gaia gaia1 %.1f-%.1f mag + Gaia gaia2 %.1f-%.1f mag  %s", 12.0,
        12.0, 15.0, 12.0, 18.0, root.c_str());
    EXPECT_EQ(cdc.Description, expect);
    TZorvDbStars got;
    cdc.QueryStars(50 * kDeg, 0, 1 * kDeg, 20, got, 2000);
    ASSERT_EQ(got.size(), 4u); // XHIP's two, one Gaia star per part
    for (size_t i = 2; i < got.size(); ++i)
        EXPECT_GE(got[i].Mag, 12);
    double v, bv;
    GaiaToJohnson(13, 13.5, 12.5, v, bv);
    EXPECT_NEAR(got[2].Mag, v, 1e-6);
    cdc.QueryStars(50 * kDeg, 0, 1 * kDeg, 11, got, 2000);
    EXPECT_EQ(got.size(), 1u);

    // The source of kind 3 over the same tree, and the folder search.
    auto src = CreateStarSource(3, root);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->Description, expect);
    EXPECT_TRUE(IsCdcCatalogFolder(root + "/cat/xhip"));
    EXPECT_FALSE(IsCdcCatalogFolder(dir.path().string()));
    EXPECT_EQ(FindCdcInstallation({dir.path().string(), root + "/cat/"}), root + "/cat");
}

// Tycho-2 records: positions in 1/5000000 degree, BT/VT codes with the motions' top bits; the
// faint file is read only from 10.5 mag on.
TEST(CdcStars, Tycho2IndexAndRecords) {
    TempDir dir;
    const std::string root = dir.path().string() + "/tycho2";
    fs::create_directories(root);
    auto rec = [](double Ra, double Dec, int Bt, int Vt, double PmRaMas = 0, double PmDecMas = 0) {
        std::string b(20, '\0');
        const int32_t ra = int32_t(std::lround(Ra * 5000000)), de = int32_t(std::lround(Dec * 5000000));
        const uint32_t pr = uint32_t(std::lround(PmRaMas * 10 + 100000)),
                       pd = uint32_t(std::lround(PmDecMas * 10 + 100000));
        const uint16_t prl = uint16_t(pr & 0xFFFF), pdl = uint16_t(pd & 0xFFFF);
        const uint16_t bt = uint16_t(Bt | (pr >> 16) << 12), vt = uint16_t(Vt | (pd >> 16) << 12);
        std::memcpy(&b[0], &ra, 4);
        std::memcpy(&b[4], &de, 4);
        std::memcpy(&b[8], &prl, 2);
        std::memcpy(&b[10], &pdl, 2);
        std::memcpy(&b[16], &bt, 2);
        std::memcpy(&b[18], &vt, 2);
        return b;
    };
    // Region 1 (RA 0..180) holds two bright records and one faint; region 2 the others.
    WriteBytes(root + "/tyc2a.dat",
               rec(20, 5, 1100, 1000, 500, -1000) + rec(20.1, 5, 0, 900) + rec(200, 5, 1000, 1000));
    WriteBytes(root + "/tyc2b.dat", rec(20.2, 5, 1300, 1250) + rec(20.3, 5, 0, 0));
    WriteBytes(root + "/tyc2idx.dat", "1|1|0|180|-90|90\n3|3|180|360|-90|90\n3|4|0|0|0|0\n");
    TZorvCdcStars cdc(root);
    ASSERT_TRUE(cdc.IsOpen());
    ASSERT_EQ(cdc.Parts[0].TyRegions.size(), 2u);
    EXPECT_EQ(cdc.Parts[0].TyRegions[0].ACount, 2u);
    EXPECT_EQ(cdc.Parts[0].TyRegions[0].BCount, 2u);
    TZorvDbStars got;
    cdc.QueryStars(20 * kDeg, 5 * kDeg, 1 * kDeg, 10, got, 2000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0].Mag, 8 - 0.09 * 1, 1e-5);
    EXPECT_NEAR(got[0].Color, 0.85, 1e-5);
    EXPECT_NEAR(got[1].Mag, 7, 1e-5); // BT code 0: VT alone, no colour
    EXPECT_TRUE(std::isnan(got[1].Color));
    cdc.QueryStars(20 * kDeg, 5 * kDeg, 1 * kDeg, 12, got, 2010);
    ASSERT_EQ(got.size(), 3u); // the faint record; both codes 0 is passed over
    EXPECT_NEAR(got[0].Dec / kDeg, 5 - 1000.0 * 10 / 3600000, 1e-7);
    EXPECT_NEAR(got[0].RA / kDeg, 20 + 500.0 * 10 / 3600000 / std::cos(got[0].Dec), 1e-7);

    // Records the index promises but the file does not hold: the query is incomplete.
    WriteBytes(root + "/tyc2idx.dat", "1|1|0|180|-90|90\n9|9|180|360|-90|90\n9|9|0|0|0|0\n");
    TZorvCdcStars cut(root);
    cut.QueryStars(20 * kDeg, 5 * kDeg, 1 * kDeg, 10, got, 2000);
    EXPECT_FALSE(cut.Complete);

    // An index line of fewer than six fields rejects the part; a missing tyc2a.dat too.
    WriteBytes(root + "/tyc2idx.dat", "1|1|0|180|-90\n3|3|180|360|-90|90\n");
    EXPECT_FALSE(TZorvCdcStars(root).IsOpen());
    fs::remove(root + "/tyc2a.dat");
    WriteBytes(root + "/tyc2idx.dat", "1|1|0|180|-90|90\n3|3|180|360|-90|90\n");
    EXPECT_FALSE(TZorvCdcStars(root).IsOpen());
}

TEST(CdcStars, FilesThatLieOrAreCutShort) {
    TempDir dir;
    const std::string root = dir.path().string();
    // A header of another format digit or layout is not opened.
    TCdcHeaderSpec s = StarSpec(1, "Old", 12);
    s.Signature = "CDCSTAR0";
    WriteBytes(root + "/a/star.hdr", (fs::create_directories(root + "/a"), CdcHeaderBytes(s)));
    EXPECT_FALSE(TZorvCdcStars(root + "/a").IsOpen());
    s = StarSpec(7, "Odd", 12);
    WriteBytes(root + "/b/star.hdr", (fs::create_directories(root + "/b"), CdcHeaderBytes(s)));
    EXPECT_FALSE(TZorvCdcStars(root + "/b").IsOpen());

    // Layout 9537: a first region file shorter than one record is passed over and the scan of
    // the others goes on (the later region still holds its stars).
    const std::vector<TStar> stars = RandomStars(3000, 11);
    WriteCatalogue(root + "/c", 9537, stars);
    const std::string band = root + "/c/" + CdcBandFolder(9537, 12);
    WriteBytes(band + "/star0001.dat", "short");
    TZorvCdcStars cdc(root + "/c");
    ASSERT_TRUE(cdc.IsOpen());
    EXPECT_GT(cdc.Parts[0].Large[1].FileCount, 0);
    TZorvDbStars got;
    cdc.QueryStars(30 * kDeg, 40 * kDeg, 5 * kDeg, 14, got, 2000);
    EXPECT_EQ(Keys(got), Brute(stars, 30, 40, 5, 14));
}

} // namespace
