// libFuzzer target: ZorvRidAro's start-up values as a user can hand them over: a settings file
// (part 1), the command line, one argument per line (part 2), a sensor-analysis CSV that
// "-simsensor" may name (part 3) and the exposure time (first byte of part 4). They are loaded,
// merged and applied as the window does, then one frame is exposed by the sky camera. Paths of
// the settings other than the CSV are cleared (the catalogues have targets of their own) and the
// sensor is kept small (the camera keeps the size it had when it first connected), so that an
// input costs milliseconds.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "RidAroCmdLine.h"
#include "RidAroConfig.h"
#include "SimCameraSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::vector<std::string> parts = zorvfuzz::Parts(Data, Size, 4);
    TSimStateRestore restore;
    TRidAroConfig file;
    LoadSimConfig(file, zorvfuzz::WriteFile("ZorvRidAro.cfg", parts[0]));
    std::vector<std::string> args = zorvfuzz::Lines(parts[1]);
    const std::string csv = zorvfuzz::WriteFile("ptc.csv", parts[2]);
    for (std::string& a : args)
        if (a == "@csv") a = csv; // the seeds name the CSV so
    TRidAroConfig start = file;
    TRidAroOverrides over;
    ApplyCommandLine(args, start, &over);
    // What the window would save after a user changed nothing, then the values in use.
    SaveSimConfig(MergeSimConfig(start, start, file, over), zorvfuzz::Folder() + "Saved.cfg");
    // Saving what was read and reading it again is a fixed point: the second save writes the
    // same text (numbers keep their 15 digits, every value its limits).
    {
        const std::string a = zorvfuzz::Folder() + "A.cfg", b = zorvfuzz::Folder() + "B.cfg";
        std::remove(a.c_str());
        std::remove(b.c_str());
        SaveSimConfig(start, a);
        TRidAroConfig back;
        LoadSimConfig(back, a);
        SaveSimConfig(back, b);
        const auto text = [](const std::string& F) {
            std::ifstream in(F, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        if (text(a) != text(b)) __builtin_trap();
    }
    TRidAroConfig cfg = start;
    if (cfg.PtcFile != csv) cfg.PtcFile.clear();
    for (std::string* p : {&cfg.AstapPath, &cfg.DsoPath, &cfg.StellariumPath, &cfg.OwnCatalog, &cfg.CdcPath,
                           &cfg.CatalogFolder})
        p->clear();
    cfg.Width = std::min(cfg.Width, 96);
    cfg.Height = std::min(cfg.Height, 64);
    ApplySimConfig(cfg);

    // One camera of each kind for the whole run: connecting builds its noise tables, which
    // would take most of each input's time. The values above reach it with every frame.
    static auto seam = std::make_shared<TTestSeam>();
    static std::unique_ptr<ridaro::TSimCamera> cameras[2];
    SimRA = LocalSiderealTime(seam->Utc, 15.0);
    SimDec = 50.0;
    SimPointingOn = true;
    SetSimStarCatalog(2, "test-table");
    std::unique_ptr<ridaro::TSimCamera>& slot = cameras[cfg.Color ? 1 : 0];
    if (!slot) {
        slot = std::make_unique<ridaro::TSimCamera>(cfg.Color, seam);
        slot->Connect();
        auto source = std::make_unique<TTableSource>();
        const TZorvSkyView view = slot->CurrentView();
        for (int i = 0; i < 5; ++i) {
            TZorvDbStar s;
            s.RA = view.RA + 0.0004 * i;
            s.Dec = view.Dec - 0.0003 * i;
            s.Mag = float(6 + 2 * i);
            source->Table.push_back(s);
        }
        slot->Source = std::move(source);
    }
    ridaro::TSimCamera& camera = *slot;
    camera.SourceKey = "2|test-table";
    const double seconds = 0.001 * std::pow(2.0, zorvfuzz::Byte(parts[3], 0) % 14);
    camera.StartExposure(seconds, true);
    seam->Now += uint64_t(std::ceil(seconds * 1000));
    camera.ImageReady();
    TQXFrame frame;
    try {
        camera.DownloadFrame(frame);
    } catch (const ECameraError&) {
        // a camera error is an answer, not a fault
    }
    return 0;
}
