// What the sky camera's tests share: a clock and generator of their own, a star source over a
// table of stars, and the simulation state put back after each test.
#pragma once

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RidAroCatalogs.h"
#include "RidAroSimCamera.h"
#include "RidAroSimState.h"
#include "uAstroMath.h"

// A millisecond tick the test moves, a fixed UTC time and, when Quiet, a generator without
// randomness (uniform 0.5, normal 0), so that positions are exact.
class TTestSeam : public ridaro::TSimCameraSeam {
public:
    std::atomic<uint64_t> Now{1000000};
    std::atomic<bool> Quiet{false};
    TDateTime Utc = 47000.0; // 2028-09-05

    uint64_t Tick() override { return Now.load(); }
    TDateTime NowUtc() override { return Utc; }
    double Uniform() override { return Quiet ? 0.5 : TSimCameraSeam::Uniform(); }
    double Normal() override { return Quiet ? 0.0 : TSimCameraSeam::Normal(); }
};

// Every star of the table within the circle and the magnitude limit, in table order.
class TTableSource : public TSkyStarSource {
public:
    TZorvDbStars Table;
    int32_t Queries = 0;
    bool Throw = false;
    bool ReportComplete = true;

    bool IsReady() const override { return true; }
    int32_t QueryStars(double RA, double Dec, double Radius, double MagLimit, TZorvDbStars& Stars) override {
        ++Queries;
        if (Throw) throw std::runtime_error("catalogue unreadable");
        for (const TZorvDbStar& s : Table)
            if (s.Mag <= MagLimit && SkySeparation(RA, Dec, s.RA, s.Dec) <= Radius) Stars.push_back(s);
        Complete = ReportComplete;
        return int32_t(Stars.size());
    }
};

// The simulation values the tests change, restored when the test ends.
class TSimStateRestore {
public:
    TSimStateRestore() { Defaults(); }
    ~TSimStateRestore() {
        Defaults();
        SimTickSource.store(nullptr);
    }
    static void Defaults() {
        SimPointingOn = false;
        SimRA = 0.0;
        SimDec = 0.0;
        SimPierFlip = false;
        SimRotationDeg = 0.0;
        SimPointingTick = 0;
        SimDefocus = 0.0;
        SimDefocusSigned = 0.0;
        SimFilterBand = -1;
        SimFocalMm = 0.0;
        SimPADeg = 0.0;
        SimMagLimit = 18.0;
        SimApertureMm = 0.0;
        SimSqm = 20.5;
        SimExtinction = 0.2;
        SimRealSunMoon = false;
        SimVignette = 0.12;
        SimDust = 2;
        SimSeeing = 2.5;
        SimSatRate = 0.5;
        SimShowDso = true;
        SimShowBodies = true;
        SimHotFraction = 0.0002;
        SimCosmicRate = 0.02;
        SimBits = 16;
        SimAmpGlow = 0.0;
        SimWidth = 1936;
        SimHeight = 1096;
        SimPixelUm = 2.9;
        SetSimPtcFile("");
        SetSimAstapPath("");
        SetSimStarCatalog(0, "");
        ResetSimPointingHandOver();
    }
};

// A connected camera of the given size pointing at the zenith of the site (50 N, 15 E) at the
// seam's time, with the table source in place of a catalogue; only stars, no extras.
struct TSkyRig {
    TSimStateRestore Restore;
    std::shared_ptr<TTestSeam> Seam = std::make_shared<TTestSeam>();
    std::unique_ptr<ridaro::TSimCamera> Camera;
    TTableSource* Source = nullptr;
    double RA0 = 0, Dec0 = 50.0; // of date

    explicit TSkyRig(int32_t Width = 320, int32_t Height = 240, bool Color = false, bool Quiet = true) {
        SimWidth = Width;
        SimHeight = Height;
        SimShowDso = false;
        SimShowBodies = false;
        SimSatRate = 0.0;
        RA0 = LocalSiderealTime(Seam->Utc, 15.0);
        SimRA = RA0;
        SimDec = Dec0;
        SimPointingOn = true;
        SetSimStarCatalog(2, "test-table");
        Camera = std::make_unique<ridaro::TSimCamera>(Color, Seam);
        Camera->Connect();
        Seam->Quiet = Quiet;
        auto source = std::make_unique<TTableSource>();
        Source = source.get();
        Camera->Source = std::move(source);
        Camera->SourceKey = "2|test-table";
    }

    // A star Dx, Dy pixels (binned, x right, y down at PA 0) from the frame centre.
    void AddStarAt(double Dx, double Dy, double Mag, double BV = 0.65) {
        const TZorvSkyView v = Camera->CurrentView();
        const double scale = PlateScale(v) * kRadPerArcsec;
        // At PA 0 north is up and east left: y down is south, x right is west.
        TZorvDbStar s;
        s.Dec = v.Dec - Dy * scale;
        s.RA = v.RA - Dx * scale / std::cos(s.Dec);
        s.Mag = float(Mag);
        s.Color = float(BV);
        Source->Table.push_back(s);
    }

    // Starts an exposure and lets it end on the test clock.
    void Expose(double Seconds) {
        Camera->StartExposure(Seconds, true);
        Seam->Now += uint64_t(std::ceil(Seconds * 1000));
        Camera->ImageReady();
    }
};
