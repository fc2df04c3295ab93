// libFuzzer target over the star-catalogue openers: the first byte picks the reader, the rest is
// the file. A Stellarium file, an own star file (opened and queried), a text star list
// (imported), a Cartes du Ciel catalogue (the first 1251 bytes its header, the rest its record
// file, opened and queried) or a Tycho-2 index with its record file (the text up to the first
// NUL byte the index). Any input must end in a rejected file, skipped lines or an incomplete query, never
// a crash, a hang or a giant allocation. With ZORV_FUZZ_SEED_WRITER it is instead a small program
// that writes an own star file, imported from the star list given, as a seed into a folder.
#include "FuzzSupport.h"
#include "RidAroCatalogs.h"
#include "ZorvCdcStars.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#ifndef ZORV_FUZZ_SEED_WRITER
namespace {

std::string Dir() {
    static const std::string d = [] {
        char t[] = "/tmp/fuzz-starsrc-XXXXXX";
        const char* p = mkdtemp(t);
        const std::string d = p ? p : "/tmp";
        mkdir((d + "/cdc").c_str(), 0700);
        mkdir((d + "/tyc").c_str(), 0700);
        return d;
    }();
    return d;
}

void Write(const std::string& Path, const uint8_t* Data, size_t Size) {
    FILE* f = std::fopen(Path.c_str(), "wb");
    if (!f) return;
    if (Size) std::fwrite(Data, 1, Size, f);
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    const uint8_t kind = Data[0] % 5;
    ++Data;
    --Size;
    const std::string dir = Dir();
    if (kind == 0) {
        const std::string p = dir + "/stars_f.cat";
        Write(p, Data, Size);
        TStelFile f;
        StelFileOpen(p, f);
        TSkyStellariumSource s(dir);
        TZorvDbStars stars;
        if (s.IsReady()) s.QueryStars(1, 0.5, 0.2, 30, stars);
        std::remove(p.c_str());
    } else if (kind == 1) {
        const std::string p = dir + "/f.zorvstars";
        Write(p, Data, Size);
        TSkyZorvSource s(p);
        TZorvDbStars stars;
        s.QueryStars(2, -0.3, 0.4, 30, stars);
        s.QueryStars(0, 1.57, 3.2, 30, stars);
    } else if (kind == 3) {
        const size_t head = Size < 1251 ? Size : 1251;
        Write(dir + "/cdc/star.hdr", Data, head);
        Write(dir + "/cdc/star.dat", Data + head, Size - head);
        TZorvCdcStars cdc(dir + "/cdc");
        TZorvDbStars stars;
        cdc.QueryStars(1, 0.5, 0.3, 30, stars, 2000);
        cdc.QueryStars(0, 1.57, 1.6, 30, stars, 2000);
    } else if (kind == 4) {
        size_t cut = 0;
        while (cut < Size && Data[cut] != 0)
            ++cut;
        Write(dir + "/tyc/tyc2idx.dat", Data, cut);
        Write(dir + "/tyc/tyc2a.dat", Data + (cut < Size ? cut + 1 : Size), cut < Size ? Size - cut - 1 : 0);
        TZorvCdcStars cdc(dir + "/tyc");
        TZorvDbStars stars;
        cdc.QueryStars(2, -0.3, 0.4, 12, stars, 2000);
    } else {
        const std::string p = dir + "/f.csv", out = dir + "/out.zorvstars";
        Write(p, Data, Size);
        TStarCsvSpec spec;
        int32_t w = 0, k = 0;
        std::string err;
        try {
            ImportStarCsv(p, out, spec, w, k, err);
        } catch (const std::runtime_error&) {
            // its file errors, as documented; anything else is a finding
        }
        const std::string text(reinterpret_cast<const char*>(Data), Size);
        const size_t nl = text.find('\n');
        TStarCsvSpec d;
        DetectColumns(text.substr(0, nl), nl == std::string::npos ? "" : text.substr(nl + 1), d);
    }
    return 0;
}
#else
// starsrc_seed <star list: a header line, then ra dec mag bv in degrees> <seed file>
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    TStarCsvSpec spec;
    spec.SkipLines = 1;
    spec.ColorCol = 4;
    int32_t w = 0, k = 0;
    std::string err;
    const std::string own = std::string(argv[2]) + ".zorvstars";
    if (!ImportStarCsv(argv[1], own, spec, w, k, err) || w == 0) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    if (!zorvfuzz::WriteSeed(own, argv[2], 1)) return 1; // 1: the own star file
    std::remove(own.c_str());
    return 0;
}
#endif
