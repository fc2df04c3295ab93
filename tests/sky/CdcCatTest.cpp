/*
 * Builds small Cartes du Ciel catalogues on disk and checks what the header reader, the field
 * accessors, the header search and the nebula reader make of them. The tests start from the
 * well-formed description of NebulaSpec, change it where a case needs it, turn it into bytes with
 * CdcHeaderBytes and fill data files with NebulaRecord. The readers work on real files in a
 * temporary folder, so header and data have to be written before a reader is called. Refusals show
 * in the return value and, for ReadCdcNebulae, in the exact error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "CdcWriter.h"
#include "TestSupport.h"
#include "ZorvCdcCat.h"

namespace fs = std::filesystem;
using zorvtest::NebulaRecord;
using zorvtest::TNebRec;

namespace {
constexpr double kDeg = 3.14159265358979323846 / 180.0;
}

TEST(CdcHeaderTest, ReadsAndChecksHeaders) {
    zorvtest::TempDir dir;
    const std::string hdr = dir.file("ngc.hdr");
    zorvtest::WriteBytes(hdr, zorvtest::CdcHeaderBytes(zorvtest::NebulaSpec()));
    TZorvCdcHeader h;
    ASSERT_TRUE(ReadCdcHeader(hdr, h));
    EXPECT_EQ(h.Kind, 4);
    EXPECT_TRUE(h.Version1);
    // Folder keeps its closing slash and Name loses the extension, so a data file's path can be
    // formed by joining the two.
    EXPECT_EQ(h.Folder, dir.path().string() + "/");
    EXPECT_EQ(h.Name, "ngc");
    EXPECT_EQ(h.ShortName, "NGC");
    EXPECT_EQ(h.LongName, "OpenNGC test catalogue");
    EXPECT_EQ(h.RecLen, 48);
    // The field arrays are indexed by the field's number, not by its place in the list, and
    // positions stay 1-based: the name at position 9 starts at byte 8 of the record.
    EXPECT_EQ(h.FieldPos[3], 9);
    EXPECT_EQ(h.FieldLen[3], 12);
    EXPECT_EQ(h.Labels[18], "M");
    // Field 9 is not in the spec, and a length of 0 is how an absent field shows.
    EXPECT_EQ(h.FieldLen[9], 0);

    // Headers that lie: each is refused, or loses the field that would reach past the record.
    struct {
        // Edit is a plain function pointer, which the lambdas convert to because they capture
        // nothing.
        const char* What;
        void (*Edit)(zorvtest::TCdcHeaderSpec&);
        bool Accepted;
    } cases[] = {
        {"length", [](zorvtest::TCdcHeaderSpec& s) { s.HeaderLen = 1250; }, false},
        {"signature", [](zorvtest::TCdcHeaderSpec& s) { s.Signature = "XDCNEB 1"; }, false},
        {"unknown kind", [](zorvtest::TCdcHeaderSpec& s) { s.Signature = "CDCFOO 1"; }, false},
        {"record length 8", [](zorvtest::TCdcHeaderSpec& s) { s.RecLen = 8; }, false},
        {"record length 4096", [](zorvtest::TCdcHeaderSpec& s) { s.RecLen = 4096; }, false},
        {"RA of 3 bytes", [](zorvtest::TCdcHeaderSpec& s) { s.Fields[0].Len = 3; }, false},
        {"Dec past the record", [](zorvtest::TCdcHeaderSpec& s) { s.Fields[1].Pos = 46; }, false},
        {"RA at position 0", [](zorvtest::TCdcHeaderSpec& s) { s.Fields[0].Pos = 0; }, false},
        {"format 2", [](zorvtest::TCdcHeaderSpec& s) { s.Signature = "CDCNEB 2"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // A fresh spec for each case keeps one edit from leaking into the next.
        zorvtest::TCdcHeaderSpec s = zorvtest::NebulaSpec();
        c.Edit(s);
        zorvtest::WriteBytes(hdr, zorvtest::CdcHeaderBytes(s));
        EXPECT_EQ(ReadCdcHeader(hdr, h), c.Accepted);
    }
    // This reads what the last row of the table left in h, so the accepted "format 2" case has to
    // stay last.
    EXPECT_FALSE(h.Version1);
    zorvtest::TCdcHeaderSpec s = zorvtest::NebulaSpec();
    // Position 9 plus 100 bytes reaches far past 48. RA and Dec are required, so a bad one sinks
    // the header, while a bad name field only gets length 0 and the header is still accepted.
    s.Fields[2].Len = 100; // the name would run past the 48-byte record
    zorvtest::WriteBytes(hdr, zorvtest::CdcHeaderBytes(s));
    ASSERT_TRUE(ReadCdcHeader(hdr, h));
    EXPECT_EQ(h.FieldLen[3], 0);
    // The length stored inside still says 1251, but only 1000 bytes are there, so the file's real
    // size has to be checked too.
    zorvtest::WriteBytes(hdr, zorvtest::CdcHeaderBytes(zorvtest::NebulaSpec()).substr(0, 1000));
    EXPECT_FALSE(ReadCdcHeader(hdr, h));
    EXPECT_FALSE(ReadCdcHeader(dir.file("missing.hdr"), h));
}

TEST(CdcHeaderTest, FieldAccess) {
    zorvtest::TCdcHeaderSpec s = zorvtest::NebulaSpec();
    // Position 46 is the first byte the standard layout leaves free, so the extra field overlaps
    // nothing.
    s.Fields.push_back({20, 46, 1, "B"});
    zorvtest::TempDir dir;
    zorvtest::WriteBytes(dir.file("x.hdr"), zorvtest::CdcHeaderBytes(s));
    TZorvCdcHeader h;
    ASSERT_TRUE(ReadCdcHeader(dir.file("x.hdr"), h));
    TNebRec r = zorvtest::Neb(10.5, -20.25, " NGC 1  ", 3);
    r.Mag = 32767; // over 32 mag: missing
    std::string rec = NebulaRecord(r);
    // The top bit is set on purpose: read as a signed byte this would be -16, while the accessors
    // must give 240.
    rec[45] = char(0xF0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(rec.data());
    EXPECT_EQ(CdcFieldInt(h, p, 1), uint32_t(10.5 * 3600000));
    // Blanks at both ends go, as does the zero padding up to 12 bytes, but the blank inside the
    // name stays.
    EXPECT_EQ(CdcFieldText(h, p, 3), "NGC 1");
    EXPECT_EQ(CdcFieldInt(h, p, 20), 0xF0u); // shorter fields are zero-extended
    EXPECT_EQ(CdcFieldInt16(h, p, 20), 0xF0);
    EXPECT_TRUE(std::isnan(CdcFieldMag(h, p, 5)));
    // Magnitudes are stored in thousandths: the default surface brightness of 13000 reads as 13.0.
    EXPECT_DOUBLE_EQ(CdcFieldMag(h, p, 6), 13.0);
    EXPECT_FLOAT_EQ(CdcFieldSingle(h, p, 7), 10.0f);
    EXPECT_EQ(CdcFieldInt(h, p, 9), 0u); // absent
    EXPECT_EQ(CdcFieldText(h, p, 9), "");
    EXPECT_TRUE(std::isnan(CdcFieldMag(h, p, 9)));
}

// Covers the way from a folder to a header and on to the object list, with records that must be
// passed over mixed in.
TEST(CdcNebulaTest, FindsAndReadsCatalogues) {
    zorvtest::TempDir dir;
    const fs::path folder = dir.path() / "cat" / "openngc";
    fs::create_directories(folder);
    zorvtest::WriteBytes((folder / "ngc.hdr").string(), zorvtest::CdcHeaderBytes(zorvtest::NebulaSpec()));
    // A file with the right extension but no valid header must not stop the search or be returned
    // by it.
    zorvtest::WriteBytes((folder / "star.hdr").string(), "not a header");
    std::vector<TNebRec> recs = {
        {10.68, 41.27, "NGC224", 1, 3400, 13500, 178, 63, 35, "Sb", "31"},
        {250.42, 36.46, "NGC6205", 3, 5800, 12000, 20, 0, 32767, "", "13"},
        {83.8, -5.4, "NGC1976", 5, 4000, 13000, 90, 60, 0, "E", ""},
        {1.0, 1.0, "NGC0001", 1, 13000, 13000, 2, 1, 10, "S0-a", ""},
        {2.0, 2.0, "NGC0002", 1, 13000, 13000, 2, 1, 10, "E3", ""},
        {3.0, 3.0, "", 1, 13000, 13000, 2, 1, 10, "", ""},        // no name: passed over
        {4.0, 4.0, "NGC0004", 9, 13000, 13000, 2, 1, 10, "", ""}, // unknown type: passed over
        {5.0, 5.0, "NGC0005", -1, 13000, 13000, -2, 1, 10, "", ""},
    };
    std::string data;
    for (const auto& r : recs)
        data += NebulaRecord(r);
    // 20 bytes are less than the 48 of a record, so the reader must stop there and not make an
    // object of them.
    data += std::string(20, '\x01'); // a partial record at the end
    zorvtest::WriteBytes((folder / "ngc.dat").string(), data);

    const std::string hdr = (folder / "ngc.hdr").string();
    // The header lies two folders below the path given, so the search has to descend.
    EXPECT_EQ(FindCdcNebulaHeader(dir.path().string()), hdr);
    EXPECT_EQ(FindCdcNebulaHeader(" " + hdr + " "), hdr);
    // The copy is made only after the folder search above, which expects a single usable header.
    // It shows that the extension is matched in either case.
    fs::copy_file(hdr, folder / "UPPER.HDR");
    EXPECT_EQ(FindCdcNebulaHeader((folder / "UPPER.HDR").string()), (folder / "UPPER.HDR").string());
    EXPECT_EQ(FindCdcNebulaHeader((folder / "ngc.dat").string()), "");
    EXPECT_EQ(FindCdcNebulaHeader(""), "");

    TZorvDsos list;
    std::string err;
    ASSERT_TRUE(ReadCdcNebulae(hdr, list, err, false)) << err;
    // Eight whole records less the nameless one and the one of type 9 leave six, so NGC0005 moves
    // up to index 5.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].Name, "NGC224");
    // The field holds only "31"; the leading M comes from the field's label in the header.
    EXPECT_EQ(list[0].Messier, "M31");
    EXPECT_EQ(list[0].Kind, zdkGalaxy);
    // The positions chosen are whole milliarcseconds, so the tolerance can be tighter than one
    // storage step, about 4.8e-9 radians.
    EXPECT_NEAR(list[0].RA, 10.68 * kDeg, 1e-9);
    EXPECT_NEAR(list[0].Dec, 41.27 * kDeg, 1e-9);
    EXPECT_DOUBLE_EQ(list[0].MajAx, 178);
    EXPECT_DOUBLE_EQ(list[0].PosAng, 35);
    EXPECT_DOUBLE_EQ(list[0].Mag, 3.4);
    EXPECT_FALSE(list[0].Smooth); // Sb
    EXPECT_EQ(list[1].Kind, zdkGlobular);
    EXPECT_DOUBLE_EQ(list[1].MinAx, 20); // no minor axis: the major one
    EXPECT_DOUBLE_EQ(list[1].PosAng, 0); // 32767: not given
    EXPECT_EQ(list[2].Kind, zdkNebula);
    EXPECT_FALSE(list[2].Smooth); // class E, but not a galaxy
    EXPECT_TRUE(list[3].Smooth);  // S0-a
    EXPECT_TRUE(list[4].Smooth);  // E3
    EXPECT_EQ(list[5].Kind, zdkOther);
    EXPECT_DOUBLE_EQ(list[5].MajAx, 0); // negative axis
    EXPECT_DOUBLE_EQ(list[5].MinAx, 1);

    // With the last argument true the objects are added to the list already filled: 6 + 6 = 12.
    ASSERT_TRUE(ReadCdcNebulae(hdr, list, err, true));
    EXPECT_EQ(list.size(), 12u);
}

// Checks catalogues split over several region files, then the refusals with their messages, and
// last the header search by kind over the headers written on the way.
TEST(CdcNebulaTest, RegionLayoutsAndRefusals) {
    zorvtest::TempDir dir;
    for (int layout : {50, 184}) {
        SCOPED_TRACE(layout);
        zorvtest::TCdcHeaderSpec s = zorvtest::NebulaSpec();
        s.Layout = layout;
        const std::string hdr = dir.file("reg.hdr");
        zorvtest::WriteBytes(hdr, zorvtest::CdcHeaderBytes(s));
        // Two region files of the layout exist; the others are passed over.
        for (int k : {1, layout}) {
            char name[32];
            // The number is padded to two digits for 50 regions and to three for 184. The files of
            // the first pass stay in the folder, but reg01.dat is not reg001.dat, so the second
            // pass does not pick them up.
            std::snprintf(name, sizeof name, layout == 50 ? "reg%.2d.dat" : "reg%.3d.dat", k);
            zorvtest::WriteBytes(dir.file(name),
                                 NebulaRecord(zorvtest::Neb(double(k), 0, "N" + std::to_string(k), 2)));
        }
        TZorvDsos list;
        std::string err;
        ASSERT_TRUE(ReadCdcNebulae(hdr, list, err, false)) << err;
        ASSERT_EQ(list.size(), 2u);
        // The object of the highest region comes second, so the files are read in rising order up
        // to the last one.
        EXPECT_EQ(list[1].Name, "N" + std::to_string(layout));
        EXPECT_EQ(list[0].Kind, zdkOpenCluster);
    }
    zorvtest::TCdcHeaderSpec s = zorvtest::NebulaSpec();
    s.Layout = 732;
    zorvtest::WriteBytes(dir.file("big.hdr"), zorvtest::CdcHeaderBytes(s));
    TZorvDsos list;
    std::string err;
    // No data file exists for this header, yet the message is about the number of files and not
    // about missing objects.
    EXPECT_FALSE(ReadCdcNebulae(dir.file("big.hdr"), list, err, false));
    EXPECT_EQ(err,
              "OpenNGC test catalogue: 732 files - too large for the simulator (use a smaller catalogue)");
    // The same spec is used again, so the layout goes back to one file; otherwise the file count
    // could be what is refused here.
    s.Layout = 1;
    s.Signature = "CDCSTAR1";
    zorvtest::WriteBytes(dir.file("star.hdr"), zorvtest::CdcHeaderBytes(s));
    EXPECT_FALSE(ReadCdcNebulae(dir.file("star.hdr"), list, err, false));
    EXPECT_EQ(err, "not a nebula catalogue of Cartes du Ciel: " + dir.file("star.hdr"));
    s.Signature = "CDCNEB 1";
    // The header is valid and its data file was never written, which ends as "no object" and not
    // as an empty success.
    zorvtest::WriteBytes(dir.file("void.hdr"), zorvtest::CdcHeaderBytes(s));
    EXPECT_FALSE(ReadCdcNebulae(dir.file("void.hdr"), list, err, false));
    EXPECT_EQ(err, "no object in " + dir.file("void.hdr"));
    EXPECT_EQ(FindCdcHeader(dir.path().string(), 1), dir.file("star.hdr"));
    // big.hdr, reg.hdr and void.hdr are all of kind 4 by now.
    EXPECT_EQ(FindCdcHeader(dir.path().string(), 4), dir.file("big.hdr")); // first by name
    EXPECT_EQ(FindCdcHeader(dir.file("nothing"), 4), "");
}
