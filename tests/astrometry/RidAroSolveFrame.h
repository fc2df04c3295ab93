// A frame of real sky for the solver tests, rendered by ZorvRidAro's camera: the Tycho-2 stars
// of astrometry.net's index around a pointing (make_field.py) imported into an own star file,
// which the camera takes as its catalogue.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "../ridaro/model/SimCameraSupport.h"
#include "RidAroConfig.h"
#include "TestSupport.h"
#include "uFrame.h"

namespace ridarosolve {

const std::string kIndex12 = "/usr/share/astrometry/index-tycho2-12.littleendian.fits";
constexpr int32_t kW = 1936, kH = 1096;
constexpr double kPixelUm = 2.9, kScale = 6.0;
const double kFocalMm = 206.264806 * kPixelUm / kScale;

// ZorvRidAro's camera pointed at (RaDeg, DecDeg) over an own star file of the Tycho-2 stars of
// astrometry.net's index around it.
inline bool RenderRidAroFrame(const zorvtest::TempDir& Dir, double RaDeg, double DecDeg, TQXFrame& Frame,
                       std::string& Error) {
    const auto field = zorvtest::RunProgram({zorvtest::kDebianPython, ZORV_SOURCE_DIR "/tests/astrometry/make_field.py",
                                             std::to_string(RaDeg), std::to_string(DecDeg), "0", "-1",
                                             std::to_string(kW * 1.4), std::to_string(kH * 1.8),
                                             std::to_string(kScale), kIndex12});
    if (field.exitCode != 0) {
        Error = field.output;
        return false;
    }
    std::ofstream csv(Dir.file("tycho.csv"));
    std::istringstream in(field.output);
    std::string tag, rest;
    int stars = 0;
    while (in >> tag) {
        if (tag == "star") {
            double x, y, mag, ra, dec;
            in >> x >> y >> mag >> ra >> dec;
            csv << fmt::format("{:.9f} {:.9f} {:.3f}\n", ra, dec, mag);
            ++stars;
        } else {
            std::getline(in, rest);
        }
    }
    csv.close();
    TStarCsvSpec spec;
    spec.Sep = 0;
    int32_t written = 0, skipped = 0;
    const std::string starFile = Dir.file("tycho.zorvstars");
    if (stars < 20 || !ImportStarCsv(Dir.file("tycho.csv"), starFile, spec, written, skipped, Error)) {
        Error += fmt::format(" ({} stars)", stars);
        return false;
    }
    auto seam = std::make_shared<TTestSeam>();
    SimWidth = kW;
    SimHeight = kH;
    SimPixelUm = kPixelUm;
    SimFocalMm = kFocalMm;
    SimApertureMm = 50.0;
    SimShowDso = false;
    SimShowBodies = false;
    SimSatRate = 0.0;
    SimHotFraction = 0.0;
    SimCosmicRate = 0.0;
    SimRA = RaDeg / 15;
    SimDec = DecDeg;
    SimPointingOn = true;
    SetSimStarCatalog(2, starFile);
    ridaro::TSimCamera camera(false, seam);
    camera.Connect();
    camera.SetGain(0);
    camera.StartExposure(2.0, true);
    seam->Now += 2000;
    if (!camera.ImageReady()) {
        Error = "the simulated camera did not finish";
        return false;
    }
    camera.DownloadFrame(Frame);
    return Frame.Width == kW && Frame.Height == kH;
}

// The frame that ZorvRidAro shows with its default settings, the night sky at Utc and the Tycho-2
// star file that the build made beside the programs as its catalogue: the sensor's default hot
// pixels, cosmic rays and satellites included. The caller holds a TSimStateRestore.
inline bool RenderDefaultRidAroFrame(double RaDeg, double DecDeg, TDateTime Utc, double ExposureS,
                                     TQXFrame& Frame, double& FocalMm, std::string& Error) {
    const std::string saved = SuiteProgramFolder();
    struct TRestore {
        std::string Folder;
        ~TRestore() { SuiteProgramFolder() = Folder; }
    } restore{saved};
    SuiteProgramFolder() = ZORV_BINARY_DIR "/programs/";
    TRidAroConfig config;
    DefaultSimConfig(config);
    if (!UsesBuiltStarFile(config)) {
        Error = "ZorvRidAro does not take the built star file " + BuiltStarFile();
        return false;
    }
    ApplySimConfig(config);
    FocalMm = config.FocalMm;
    SimRA = RaDeg / 15;
    SimDec = DecDeg;
    SimPointingOn = true;
    auto seam = std::make_shared<TTestSeam>();
    seam->Utc = Utc;
    ridaro::TSimCamera camera(false, seam);
    camera.Connect();
    camera.StartExposure(ExposureS, true);
    seam->Now += uint64_t(ExposureS * 1000);
    if (!camera.ImageReady()) {
        Error = "the simulated camera did not finish";
        return false;
    }
    camera.DownloadFrame(Frame);
    return Frame.Width == config.Width && Frame.Height == config.Height;
}

} // namespace ridarosolve
