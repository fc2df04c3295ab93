/*
 * These tests check a reader for star databases split into 1476 sky tiles, from the grid and the
 * record format up to whole queries. Most write a database of known stars to a temporary folder,
 * query it by circle and magnitude, and compare the answer with a plain scan over all decoded
 * stars. Because both sides decode the same records, positions can be compared exactly. Others
 * damage single tiles to see what is retried, remembered or ignored, and the last one repeats the
 * comparison with real Tycho-2 stars.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "AstapDbWriter.h"
#include "TestSupport.h"
#include "ZorvStarDb.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Every star of the database down to Limit, decoded, for brute-force answers.
std::vector<TZorvDbStar> AllStars(const std::string& Folder) {
    // A limit of 100 lies beyond any star's magnitude, so each tile is read to its end. A tile
    // that fails to load adds nothing, which is why callers compare the total with the number of
    // stars written. Cells count from 1 and index Tiles directly.
    TZorvStarDb db(Folder, "");
    std::vector<TZorvDbStar> all;
    for (int32_t c = 1; c <= kAstapCells; ++c)
        if (db.LoadTile(c, 100))
            all.insert(all.end(), db.Tiles[size_t(c)].begin(), db.Tiles[size_t(c)].end());
    return all;
}

// A multiset ignores order but still counts duplicates, so a star returned twice or lost from a
// pair shows up.
std::multiset<std::pair<double, double>> Keys(const std::vector<TZorvDbStar>& Stars) {
    std::multiset<std::pair<double, double>> s;
    for (const auto& st : Stars)
        s.insert({st.RA, st.Dec});
    return s;
}

// SetUp runs before each test, so each has its own files and may damage them without disturbing
// the others.
class StarDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        stars_ = zorvtest::RandomSky(30000, 7);
        zorvtest::WriteAstapDb(dir_.path().string(), "d50", stars_);
    }
    zorvtest::TempDir dir_;
    std::vector<zorvtest::TDbStarIn> stars_;
};

} // namespace

TEST(StarDbGridTest, BandsCellsAndNames) {
    int32_t total = 0;
    for (int32_t b = 1; b <= kAstapBands; ++b) {
        // The running total proves that the bands follow each other without gap or overlap: each
        // starts one past the last cell of the band below.
        EXPECT_EQ(AstapFirstCell(b), total + 1);
        total += AstapBandCells(b);
    }
    EXPECT_EQ(total, kAstapCells);
    EXPECT_EQ(AstapBandEdge(0), -90);
    EXPECT_EQ(AstapBandEdge(36), 90);
    EXPECT_DOUBLE_EQ(AstapBandEdge(2), -87.42857143 + 5.142857074737549);
    // A name is two digits for the band and two for the place within it. Band 1 is the single
    // polar cell, so cell 2 opens band 2 as "0201" and cell 4 is its third, "0203".
    EXPECT_EQ(AstapTileName(1), "0101");
    EXPECT_EQ(AstapTileName(2), "0201");
    EXPECT_EQ(AstapTileName(4), "0203");
    EXPECT_EQ(AstapTileName(1476), "3601");
    // A NaN declination lands in the last band, which keeps the result a valid band number.
    EXPECT_EQ(AstapBandOfDec(std::nan("")), 36);
    EXPECT_EQ(AstapBandOfDec(-kPi / 2), 1);
    // The single-precision step leaves band 18's upper edge a hair below the equator.
    EXPECT_EQ(AstapBandOfDec(0), 19);
    // After 17 steps from -87.42857143 the edge lies at about -0.00000116 degrees, or -2e-8
    // radian. Zero is above it and -1e-7 is below.
    EXPECT_EQ(AstapBandOfDec(-1e-7), 18);
    EXPECT_EQ(AstapCellOf(0, -kPi / 2), 1);
    EXPECT_EQ(AstapCellOf(2 * kPi - 1e-12, kPi / 2), 1476);
    EXPECT_EQ(AstapCellOf(-0.001, 0.0), AstapFirstCell(19) + AstapBandCells(19) - 1); // RA wraps
    for (int32_t c = 1; c <= kAstapCells; ++c) {
        const std::string n = AstapTileName(c);
        const int32_t b = std::stoi(n.substr(0, 2)), j = std::stoi(n.substr(2));
        ASSERT_EQ(AstapFirstCell(b) + j - 1, c) << n;
    }
}

TEST(StarDbGridTest, CellsInCircle) {
    TAstapCellSet sel;
    // Near the pole the RA window is the whole circle: every cell of each band it reaches.
    CellsInCircle(0.3, 89.9 * kDeg, 1 * kDeg, sel);
    EXPECT_TRUE(sel[1476]);
    EXPECT_FALSE(sel[size_t(AstapFirstCell(35))]); // band 35 ends at 87.43 degrees
    CellsInCircle(0.3, 89.9 * kDeg, 3 * kDeg, sel);
    for (int32_t b : {35, 36})
        for (int32_t j = 0; j < AstapBandCells(b); ++j)
            EXPECT_TRUE(sel[size_t(AstapFirstCell(b) + j)]);
    EXPECT_FALSE(sel[size_t(AstapFirstCell(34))]);
    // A circle straddling RA 0 selects both ends of each band it touches.
    CellsInCircle(0.001, 0.01, 1 * kDeg, sel);
    for (int32_t b : {18, 19}) {
        EXPECT_TRUE(sel[size_t(AstapFirstCell(b))]);
        EXPECT_TRUE(sel[size_t(AstapFirstCell(b) + AstapBandCells(b) - 1)]);
        EXPECT_FALSE(sel[size_t(AstapFirstCell(b) + AstapBandCells(b) / 2)]);
    }
    // Every cell that holds a point of the circle is selected.
    for (double ra = 0; ra < 2 * kPi; ra += 0.37)
        for (double dec = -1.5; dec < 1.5; dec += 0.29) {
            CellsInCircle(NormalizeAngle(ra), dec, 3 * kDeg, sel);
            for (double a = 0; a < 2 * kPi; a += 0.1) {
                // d2 and r2 are the point reached from the centre in direction a. The distance is
                // 99.9% of the radius, so rounding cannot push the point outside the circle. r2
                // may leave the range 0 to 2 pi, and AstapCellOf wraps it.
                const double d2 = std::asin(std::sin(dec) * std::cos(3 * kDeg * 0.999) +
                                            std::cos(dec) * std::sin(3 * kDeg * 0.999) * std::cos(a));
                const double r2 = ra + std::atan2(std::sin(a) * std::sin(3 * kDeg * 0.999) * std::cos(dec),
                                                  std::cos(3 * kDeg * 0.999) - std::sin(dec) * std::sin(d2));
                ASSERT_TRUE(sel[size_t(AstapCellOf(r2, d2))]) << ra << " " << dec << " " << a;
            }
        }
}

TEST(StarDbGridTest, DecodesRecords) {
    int32_t H = 0, M10 = 0;
    TZorvDbStar s;
    const uint8_t star[6] = {0x00, 0x00, 0x80, 0x10, 0x20, 0xF6};
    // RA is the first three bytes, low byte first: 0x800000 of 16777215 is half a turn. The next
    // two give the low part of Dec, 0x2010 = 8208, about 0.088 degrees. The size passed is 5, so
    // the sixth byte is not read as a colour.
    ASSERT_TRUE(AstapDecodeRecord(star, 5, 1, H, M10, s)); // before any header: H 0, magnitude 0
    EXPECT_NEAR(s.RA, double(0x800000) * 2 * kPi / 16777215.0, 1e-15);
    EXPECT_NEAR(s.Dec, (0x20 * 256 + 0x10) * (kPi / 2) / 8388607.0, 1e-15);
    EXPECT_EQ(s.Mag, 0);
    EXPECT_TRUE(std::isnan(s.Color));
    // Three 0xFF bytes mark a header in place of a star. Its fourth byte less 128 is the high part
    // of Dec, and the fifth less 16 is ten times the magnitude. The call returns false, but H and
    // M10 stay in force for the stars after it, so records must be decoded in file order.
    const uint8_t hdr[6] = {0xFF, 0xFF, 0xFF, 128 - 3, 16 + 95, 0};
    EXPECT_FALSE(AstapDecodeRecord(hdr, 6, 2, H, M10, s));
    EXPECT_EQ(H, -3);
    EXPECT_EQ(M10, 95);
    ASSERT_TRUE(AstapDecodeRecord(star, 6, 2, H, M10, s));
    EXPECT_FLOAT_EQ(s.Mag, 9.5f);
    // The sixth byte is signed: 0xF6 is -10, and in steps of 1/50 that is -0.2.
    EXPECT_FLOAT_EQ(s.Color, -10 / 50.0f);
    // The header's -3 now counts: -3 * 65536 + 8208 = -188400, or about -2.02 degrees.
    EXPECT_NEAR(s.Dec, (-3 * 65536 + 0x20 * 256 + 0x10) * (kPi / 2) / 8388607.0, 1e-15);
    ASSERT_TRUE(AstapDecodeRecord(star, 6, 1, H, M10, s));
    EXPECT_TRUE(std::isnan(s.Color)); // only record type 2 carries colours
}

TEST_F(StarDbTest, QueriesMatchBruteForce) {
    TZorvStarDb db(dir_.path().string(), "");
    ASSERT_TRUE(db.IsOpen());
    EXPECT_EQ(db.Prefix, "d50");
    EXPECT_EQ(db.Folder.back(), '/');
    const std::vector<TZorvDbStar> all = AllStars(dir_.path().string());
    ASSERT_EQ(all.size(), stars_.size());
    // The fields include circles across RA 0, near both poles, a negative RA, and a radius of 2
    // radians, which is more than a hemisphere.
    struct {
        double RA, Dec, R, Mag;
    } fields[] = {{1.0, 0.3, 5 * kDeg, 12},     {0.001, -0.02, 4 * kDeg, 16}, {6.2, 1.55, 3 * kDeg, 14},
                  {3.0, -1.5707, 2 * kDeg, 16}, {2.0, 0.5, 2.0, 8},           {-0.5, 0.1, 10 * kDeg, 13.5},
                  {4.0, -0.7, 0.5 * kDeg, 16}};
    for (const auto& f : fields) {
        SCOPED_TRACE(f.RA);
        TZorvDbStars got;
        const int32_t n = db.QueryField(f.RA, f.Dec, f.R, f.Mag, got);
        EXPECT_TRUE(db.LastComplete);
        EXPECT_EQ(n, int32_t(got.size()));
        // A query radius is capped at a quarter turn, so the 2.0 above acts as 1.5708; the scan
        // must use the same cap.
        const double r = std::min(f.R, kPi / 2);
        std::vector<TZorvDbStar> expect;
        // The scan compares cosines: the larger the cosine of the separation, the closer the star,
        // so inside means at least cos(r).
        for (const auto& s : all)
            if (s.Mag <= f.Mag && std::cos(s.Dec) * std::cos(f.Dec) * std::cos(s.RA - NormalizeAngle(f.RA)) +
                                          std::sin(s.Dec) * std::sin(f.Dec) >=
                                      std::cos(r))
                expect.push_back(s);
        EXPECT_EQ(Keys(got), Keys(expect));
        // Cells ascending, within a cell by rising magnitude.
        for (size_t i = 1; i < got.size(); ++i) {
            const int32_t c0 = AstapCellOf(got[i - 1].RA, got[i - 1].Dec),
                          c1 = AstapCellOf(got[i].RA, got[i].Dec);
            ASSERT_TRUE(c0 < c1 || (c0 == c1 && got[i - 1].Mag <= got[i].Mag));
        }
    }
}

TEST_F(StarDbTest, TilesLoadToTenAndDeeperOnlyWhenAsked) {
    TZorvStarDb db(dir_.path().string(), "");
    TZorvDbStars got;
    // The query asks for magnitude 8 but its tiles are read to 10, so the one for 9.5 is served
    // from memory. Asking for 12 reads the same tiles again from disk, which doubles the count
    // exactly because the circle is unchanged.
    db.QueryField(1.0, 0.3, 2 * kDeg, 8, got);
    const int64_t opens = db.TileOpens;
    EXPECT_GT(opens, 0);
    const int32_t cell = AstapCellOf(1.0, 0.3);
    EXPECT_FLOAT_EQ(db.TileMag[size_t(cell)], 10);
    db.QueryField(1.0, 0.3, 2 * kDeg, 9.5, got);
    EXPECT_EQ(db.TileOpens, opens); // nothing read again
    db.QueryField(1.0, 0.3, 2 * kDeg, 12, got);
    EXPECT_EQ(db.TileOpens, 2 * opens);
    EXPECT_FLOAT_EQ(db.TileMag[size_t(cell)], 12);
}

TEST_F(StarDbTest, DamagedTilesAreSkipped) {
    const int32_t cell = AstapCellOf(1.0, 0.3);
    const std::string tile = dir_.file("d50_" + AstapTileName(cell) + ".1476");
    const std::string good = zorvtest::ReadFileBytes(tile);
    // The header takes 110 bytes and its last one, at index 109, is the record size. The tile must
    // hold some records beyond it for the cases below to mean anything.
    ASSERT_GT(good.size(), 120u);
    TZorvDbStars got;

    zorvtest::WriteFileBytes(tile, good.substr(0, 109)); // shorter than its header
    TZorvStarDb db(dir_.path().string(), "");
    db.QueryField(1.0, 0.3, 0.1 * kDeg, 16, got);
    EXPECT_FALSE(db.LastComplete);
    // A depth of 0 equals not loaded, so the same object reads the tile again and recovers once
    // the file is whole.
    EXPECT_EQ(db.TileMag[size_t(cell)], 0); // tried again next time
    zorvtest::WriteFileBytes(tile, good);
    db.QueryField(1.0, 0.3, 0.1 * kDeg, 16, got);
    EXPECT_TRUE(db.LastComplete);

    std::string seven = good;
    // 7 is no valid record size. Unlike the short file, this tile is marked with depth 1000,
    // beyond any limit asked for, so it is not opened again, though the answer still counts as
    // incomplete.
    seven[109] = 7;
    zorvtest::WriteFileBytes(tile, seven);
    TZorvStarDb db7(dir_.path().string(), "");
    db7.QueryField(1.0, 0.3, 0.1 * kDeg, 16, got);
    EXPECT_FALSE(db7.LastComplete);
    EXPECT_EQ(db7.TileMag[size_t(cell)], 1000);
    const int64_t opens = db7.TileOpens;
    db7.QueryField(1.0, 0.3, 0.1 * kDeg, 16, got);
    EXPECT_EQ(db7.TileOpens, opens); // never read again

    // A trailing partial record is ignored.
    zorvtest::WriteFileBytes(tile, good + std::string(3, '\x01'));
    // The tile must be loaded here, before the intact file is written back, and a new object is
    // needed each time because an object keeps the tiles it has read.
    TZorvStarDb dbp(dir_.path().string(), "");
    ASSERT_TRUE(dbp.LoadTile(cell, 16));
    TZorvStarDb dbg(dir_.path().string(), "");
    zorvtest::WriteFileBytes(tile, good);
    ASSERT_TRUE(dbg.LoadTile(cell, 16));
    EXPECT_EQ(dbp.Tiles[size_t(cell)].size(), dbg.Tiles[size_t(cell)].size());

    // A missing tile fails at once, without the retries meant for a shortage of handles.
    std::filesystem::remove(tile);
    TZorvStarDb dbm(dir_.path().string(), "");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(dbm.LoadTile(cell, 16));
    // The failed attempt counts as an open, so 1 proves that there was no second try.
    EXPECT_EQ(dbm.TileOpens, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
}

TEST_F(StarDbTest, SixByteRecordsCarryColours) {
    zorvtest::TempDir six;
    zorvtest::WriteAstapDb(six.path().string(), "d80", stars_, 6, 2);
    TZorvStarDb db(six.path().string(), "");
    EXPECT_EQ(db.Prefix, "d80");
    TZorvDbStars got;
    // More than ten stars are required, or the colour checks in the loop could pass without
    // testing anything.
    ASSERT_GT(db.QueryField(1.0, 0.3, 5 * kDeg, 16, got), 10);
    for (const auto& s : got) {
        ASSERT_FALSE(std::isnan(s.Color));
        // Colours are stored in steps of 0.02, so the bounds allow one step beyond -0.5 and 1.5.
        ASSERT_GE(s.Color, -0.52f);
        ASSERT_LE(s.Color, 1.52f);
    }
}

TEST_F(StarDbTest, FindsTheDatabase) {
    EXPECT_EQ(DetectAstapDbPrefix(dir_.path().string()), "d50");
    EXPECT_EQ(DetectAstapDbPrefix(dir_.path().string() + "/"), "d50");
    // A path to a tile gives its folder with a slash added, while a folder comes back just as it
    // was passed.
    EXPECT_EQ(FindAstapDbFolder(dir_.file("d50_0101.1476")), dir_.path().string() + "/");
    EXPECT_EQ(FindAstapDbFolder(dir_.path().string()), dir_.path().string());
    zorvtest::TempDir empty;
    EXPECT_EQ(FindAstapDbFolder(empty.path().string()), "");
    TZorvStarDb none(empty.path().string(), "");
    TZorvDbStars got;
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(none.QueryField(1, 0, 0.1, 16, got), 0);
    // The incomplete flag separates no database from a field that truly has no stars, as both
    // return 0.
    EXPECT_FALSE(none.LastComplete);
    // The function returns a reference to one shared list, so a copy is kept and written back.
    // With no folder requested, the first default that holds a database wins, and the empty one
    // before it is passed over.
    const auto saved = AstapDbDefaultFolders();
    AstapDbDefaultFolders() = {empty.path().string(), dir_.path().string()};
    EXPECT_EQ(FindAstapDbFolder(""), dir_.path().string());
    AstapDbDefaultFolders() = saved;
}

// A database written from real Tycho-2 stars (astrometry.net's index), in both record sizes.
TEST(StarDbInterop, Tycho2StarsAnswerLikeBruteForce) {
    const std::string index = "/usr/share/astrometry/index-tycho2-12.littleendian.fits";
    ZORV_REQUIRE_PROGRAM(index);
    const auto r =
        zorvtest::RunProgram({"query-starkd", "-r", "83.8", "-d", "-5.4", "-R", "20", "-T", index});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::vector<zorvtest::TDbStarIn> stars;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        double ra, dec, mag;
        if (line.empty() || line[0] == '#' ||
            std::sscanf(line.c_str(), "%lf, %lf, %lf", &ra, &dec, &mag) != 3)
            continue;
        // The query prints no colour, so all stars get the same one; the test later asks whether a
        // colour is present, not what it is.
        stars.push_back({ra * kDeg, dec * kDeg, mag, 0.65});
    }
    ASSERT_GT(stars.size(), 1000u);
    for (int size : {5, 6}) {
        SCOPED_TRACE(size);
        zorvtest::TempDir dir;
        zorvtest::WriteAstapDb(dir.path().string(), "d05", stars, size, 2);
        const std::vector<TZorvDbStar> all = AllStars(dir.path().string());
        ASSERT_EQ(all.size(), stars.size());
        TZorvStarDb db(dir.path().string(), "");
        // Even the largest circle, 12 degrees around a centre close to that of the 20-degree
        // sample, stays inside it.
        for (double radius : {1.0, 5.0, 12.0}) {
            TZorvDbStars got;
            db.QueryField(84.0 * kDeg, -6.0 * kDeg, radius * kDeg, 9.5, got);
            EXPECT_TRUE(db.LastComplete);
            std::vector<TZorvDbStar> expect;
            for (const auto& s : all)
                if (s.Mag <= 9.5 && std::cos(s.Dec) * std::cos(-6.0 * kDeg) * std::cos(s.RA - 84.0 * kDeg) +
                                            std::sin(s.Dec) * std::sin(-6.0 * kDeg) >=
                                        std::cos(radius * kDeg))
                    expect.push_back(s);
            EXPECT_EQ(Keys(got), Keys(expect));
            EXPECT_GT(got.size(), 0u);
            for (const auto& s : got) {
                ASSERT_EQ(std::isnan(s.Color), size == 5);
                // Positions survive the 24-bit records to better than 0.1".
                double best = 1;
                // One step of the stored values is 0.077" in RA and 0.039" in Dec, so even an
                // error of a full step in both is about 0.086". The field is far from RA 0, so the
                // difference in RA needs no wrapping.
                for (const auto& t : stars)
                    best = std::min(best, std::hypot((t.RA - s.RA) * std::cos(t.Dec), t.Dec - s.Dec));
                ASSERT_LT(best / kDeg * 3600, 0.1);
            }
        }
    }
}
