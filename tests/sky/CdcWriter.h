// Writes Cartes du Ciel header (.hdr) and nebula record files for the reader's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zorvtest {

// One field of the record; Index picks the slot it takes in the header's tables of positions,
// lengths and labels.
struct TCdcField {
    int32_t Index; // 1..40
    int32_t Pos;   // 1-based
    int32_t Len;
    std::string Label;
};

struct TCdcHeaderSpec {
    // Only the number stored at the start of the header; CdcHeaderBytes makes 1251 bytes whatever
    // it says, so a test can let the two disagree.
    int32_t HeaderLen = 1251;
    std::string Signature = "CDCNEB 1";
    std::string ShortName = "NGC";
    std::string LongName = "OpenNGC test catalogue";
    int32_t RecLen = 40;
    int32_t Layout = 1;
    double Epoch = 2000;
    double MagMax = 15;
    int32_t SizeUnit = 60;
    std::vector<TCdcField> Fields;
};

// Copies the bytes in the machine's own order. memcpy is needed because offsets such as 66 are not
// multiples of four; B must already hold At + 4 bytes.
inline void Put32(std::string& B, size_t At, int32_t V) {
    std::memcpy(&B[At], &V, 4);
}

inline std::string CdcHeaderBytes(const TCdcHeaderSpec& S) {
    std::string b(1251, '\0');
    Put32(b, 0, S.HeaderLen);
    // Adding zeros and then cutting gives exactly the width of the slot, so the replacement never
    // shifts the bytes behind it: "NGC" becomes three letters and one zero.
    b.replace(4, 8, (S.Signature + std::string(8, '\0')).substr(0, 8));
    b.replace(12, 4, (S.ShortName + std::string(4, '\0')).substr(0, 4));
    b.replace(16, 50, (S.LongName + std::string(50, '\0')).substr(0, 50));
    Put32(b, 66, S.RecLen);
    Put32(b, 70, S.Layout);
    std::memcpy(&b[82], &S.Epoch, 8);
    std::memcpy(&b[90], &S.MagMax, 8);
    Put32(b, 102, S.SizeUnit);
    for (const TCdcField& f : S.Fields) {
        // Field 3 has its position at 206 + 8 = 214 and its length at 426 + 8 = 434.
        Put32(b, 206 + 4 * size_t(f.Index - 1), f.Pos);
        Put32(b, 426 + 4 * size_t(f.Index - 1), f.Len);
        // Labels have room for fields 1 to 35 only, so a higher field gets a position and a length
        // but no label.
        if (f.Index <= 35)
            b.replace(646 + 11 * size_t(f.Index - 1), 11, (f.Label + std::string(11, '\0')).substr(0, 11));
    }
    return b;
}

// The nebula layout the tests use: RA, Dec, name, type, mag, surface brightness, axes, unit,
// PA, class and a Messier field labelled "M".
inline TCdcHeaderSpec NebulaSpec() {
    TCdcHeaderSpec s;
    // The last field ends at byte 45, which leaves three spare bytes for tests that add a field.
    s.RecLen = 48;
    s.Fields = {{1, 1, 4, "RA"},   {2, 5, 4, "DE"},      {3, 9, 12, "Name"}, {4, 21, 1, "Type"},
                {5, 22, 2, "Mag"}, {6, 24, 2, "SBr"},    {7, 26, 4, "Dim1"}, {8, 30, 4, "Dim2"},
                {10, 34, 2, "PA"}, {12, 36, 6, "Class"}, {18, 42, 4, "M"}};
    return s;
}

struct TNebRec {
    double RADeg, DecDeg;
    std::string Name;
    int8_t Type;
    int16_t Mag = 9000, SurfBr = 13000;
    float Dim1 = 10, Dim2 = 5; // size units (60 per degree: arcmin)
    int16_t PA = 30;
    std::string Class;
    std::string Messier;
};

inline TNebRec Neb(double RADeg, double DecDeg, const std::string& Name, int8_t Type) {
    TNebRec r;
    r.RADeg = RADeg;
    r.DecDeg = DecDeg;
    r.Name = Name;
    r.Type = Type;
    return r;
}

inline std::string NebulaRecord(const TNebRec& R) {
    std::string b(48, '\0');
    // Milliarcseconds, rounded by the added half. Declination is counted from the south pole to
    // stay unsigned: -20.25 degrees gives 69.75 * 3600000 = 251100000.
    const uint32_t ra = uint32_t(R.RADeg * 3600000.0 + 0.5), de = uint32_t((R.DecDeg + 90) * 3600000.0 + 0.5);
    std::memcpy(&b[0], &ra, 4);
    std::memcpy(&b[4], &de, 4);
    // Offsets are the positions of NebulaSpec less one, so the two must change together. Texts are
    // not cut: a name may have 12 bytes, a class 6 and a Messier number 4.
    b.replace(8, R.Name.size(), R.Name);
    b[20] = char(R.Type);
    std::memcpy(&b[21], &R.Mag, 2);
    std::memcpy(&b[23], &R.SurfBr, 2);
    std::memcpy(&b[25], &R.Dim1, 4);
    std::memcpy(&b[29], &R.Dim2, 4);
    std::memcpy(&b[33], &R.PA, 2);
    b.replace(35, R.Class.size(), R.Class);
    b.replace(41, R.Messier.size(), R.Messier);
    return b;
}

inline void WriteBytes(const std::string& Path, const std::string& Data) {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // next line reads it.
    std::ofstream(Path, std::ios::binary) << Data;
}

} // namespace zorvtest
