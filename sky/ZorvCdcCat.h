// Cartes du Ciel catalogue files as far as the camera program reads them: the ".hdr" header
// that describes a binary record file, access to the record fields it describes, and the
// nebula catalogue (the OpenNGC-based "openngc" catalogue) read into deep-sky objects.
#pragma once

#include <cstdint>
#include <string>

#include "ZorvSkyDso.h"

constexpr int32_t kCdcHeaderSize = 1251;

struct TZorvCdcHeader {
    std::string FileName;  // the ".hdr" path
    std::string Folder;    // its folder with a trailing '/'
    std::string Name;      // the file name without extension
    int32_t Kind = 0;      // 1 CDCSTAR, 2 CDCVAR, 3 CDCDBL, 4 CDCNEB, 5 CDCLINE, 0 other
    bool Version1 = false; // the format digit is '1'
    std::string ShortName;
    std::string LongName;
    int32_t RecLen = 0;
    int32_t Layout = 0; // number of region files: 1, 50, 184, 732 or 9537
    double Epoch = 0;
    double MagMax = 0;
    int32_t SizeUnit = 0; // nebula sizes: units per degree
    bool PmSingle = false;
    int32_t FieldPos[41] = {}; // [1..40], 1-based byte position within a record
    int32_t FieldLen[41] = {}; // [1..40], 0 = field absent
    std::string Labels[36];    // [1..35]
};

bool ReadCdcHeader(const std::string& FileName, TZorvCdcHeader& Header);
// The first ".hdr" (sorted by name) of Folder accepted with that Kind and format 1.
std::string FindCdcHeader(const std::string& Folder, int32_t Kind);

// Record is RecLen bytes long (callers never pass less).
uint32_t CdcFieldInt(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I);
int16_t CdcFieldInt16(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I);
float CdcFieldSingle(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I);
std::string CdcFieldText(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I);
double CdcFieldMag(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I);

std::string FindCdcNebulaHeader(const std::string& Path);
bool ReadCdcNebulae(const std::string& HdrFile, TZorvDsos& Objects, std::string& ErrorText, bool Append);
