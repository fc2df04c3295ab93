// libFuzzer target: the sky's file readers on arbitrary bytes. The first byte picks the reader:
// ASTAP's result file, a Cartes du Ciel header with its nebula records, an ASTAP star tile, the
// deep_sky.csv name list (both readers) or an OpenNGC list. None may crash, hang or allocate
// more than the file's own size suggests.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ZorvCdcCat.h"
#include "ZorvSkyDso.h"
#include "ZorvStarDb.h"
#include "uObjectCatalog.h"
#include "uPlateSolve.h"

namespace {

const std::string& Folder() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        const std::string d =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/zorv-fuzz-sky-" + std::to_string(::getpid()) + "/";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

void Write(const std::string& Name, const uint8_t* Data, size_t Size) {
    if (FILE* f = std::fopen(Name.c_str(), "wb")) {
        std::fwrite(Data, 1, Size, f);
        std::fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    const uint8_t kind = Data[0] % 5;
    ++Data;
    --Size;
    const std::string& dir = Folder();
    switch (kind) {
    case 0: {
        Write(dir + "r.ini", Data, Size);
        TSolveResult r;
        ReadAstapResult(dir + "r.ini", 1936, 1096, r);
        if (r.Solved) {
            double ra, dec, x, y;
            SolutionPixelToSky(r, 10, 20, ra, dec);
            SolutionSkyToPixel(r, ra, dec, x, y);
        }
        break;
    }
    case 1: {
        const size_t head = Size < size_t(kCdcHeaderSize) ? Size : size_t(kCdcHeaderSize);
        Write(dir + "neb.hdr", Data, head);
        Write(dir + "neb.dat", Data + head, Size - head);
        TZorvCdcHeader h;
        if (ReadCdcHeader(dir + "neb.hdr", h) && Size > head) {
            const uint8_t* rec = Data + head;
            if (Size - head >= size_t(h.RecLen))
                for (int32_t i = 1; i <= 40; ++i) {
                    CdcFieldText(h, rec, i);
                    CdcFieldMag(h, rec, i);
                    CdcFieldSingle(h, rec, i);
                }
        }
        TZorvDsos list;
        std::string err;
        ReadCdcNebulae(dir + "neb.hdr", list, err, false);
        FindCdcNebulaHeader(dir);
        break;
    }
    case 2: {
        Write(dir + "d50_0101.1476", Data, Size);
        TZorvStarDb db(dir, "d50");
        db.LoadTile(1, 16);
        TZorvDbStars stars;
        db.QueryField(0, -1.5707, 0.01, 12, stars);
        break;
    }
    case 3: {
        Write(dir + "deep_sky.csv", Data, Size);
        TObjectCatalog cat;
        try {
            cat.Load(dir + "deep_sky.csv");
        } catch (const Exception&) {
            // a file that cannot be read, as documented; anything else is a finding
        }
        cat.Search("M31", 5);
        cat.Search("ngc 7 / m", 5);
        TZorvDsos list;
        std::string err;
        LoadAstapDeepSkyCsv(dir + "deep_sky.csv", list, err);
        for (const auto& d : list)
            DsoKindOfNames(d.Name);
        break;
    }
    default: {
        Write(dir + "NGC.csv", Data, Size);
        TZorvDsos list;
        std::string err;
        LoadOpenNgcCsv(dir + "NGC.csv", list, err, false);
        DsosNear(list, 1, 0.5, 0.1);
        break;
    }
    }
    return 0;
}
