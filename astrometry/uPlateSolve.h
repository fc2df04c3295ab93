// Plate solving through ASTAP, the outside solver, run as a child process: locating it, the
// program's temporary folder, the FITS file ASTAP reads, the solve job on its own thread, the
// result file, the image scale, and the gnomonic (TAN) conversions through a solution. The
// background WCS queue solves saved FITS files one after another and lets ASTAP write the
// solution into each.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "uFrame.h"
#include "uWorkerThread.h"

struct TSolveParams {
    std::string AstapPath;
    double FovDeg = 0; // height of the field; 0 or less: not given
    double RadiusDeg = 0;
    bool HasHint = false;
    double HintRA = 0;  // hours, J2000
    double HintDec = 0; // degrees, J2000
    int32_t Downsample = 0;
    int32_t TimeoutSec = 0; // 0 or less: none
    bool Update = false;    // ASTAP writes the solution into the FITS header
};

struct TSolveResult {
    bool Solved = false;
    std::string Message;
    double RA = std::numeric_limits<double>::quiet_NaN();  // hours, J2000, image centre
    double Dec = std::numeric_limits<double>::quiet_NaN(); // degrees
    double CrPix1 = 0, CrPix2 = 0, CrVal1 = 0, CrVal2 = 0;
    double Cd11 = 0, Cd12 = 0, Cd21 = 0, Cd22 = 0;
    double ArcsecPerPixel = 0;
    double Rotation = 0; // degrees, 0..360
    bool Mirrored = false;
    int32_t Width = 0, Height = 0;
    double Elapsed = 0; // seconds
};

// The fixed places where ASTAP is looked for, in order; tests replace the list.
std::vector<std::string>& AstapCandidates();
// The suite's own solver behind ASTAP's command line, beside the suite's programs; tests
// replace it.
std::string& SuiteSolverFile();
// An ASTAP star database lies beside the program or in ASTAP's standard data folders.
bool AstapHasDatabase(const std::string& Program);
// Every ASTAP installed: the fixed places, then astap_cli and astap along PATH.
std::vector<std::string> InstalledAstaps();
// The first of them that has a star database, leaving out the program Except (the suite's solver
// looking for an ASTAP to hand over to); empty when there is none.
std::string AstapWithDatabase(const std::string& Except);
// The solver to run: the first ASTAP (fixed places, then PATH) that has a star database, else
// the suite's solver, else the first ASTAP found without one; empty when there is none.
std::string LocateAstap();
// ${TMPDIR:-/tmp}/ZorvCapture-<uid>-<hash of the settings folder>/, created 0700 on every call. Raises
// Exception naming the folder when it is not a real folder of this user closed to everybody else.
std::string SolveTempFolder();
void WriteSolveFits(const std::string& FileName, const TQXFrame& Frame, double PixelSizeUm,
                    double FocalLengthMm, bool HasCoords, double RA, double Dec);
double ImageScale(double PixelSizeUm, double FocalLengthMm);
double FieldOfViewDeg(double Pixels, double PixelSizeUm, double FocalLengthMm);
bool ReadAstapResult(const std::string& IniName, int32_t Width, int32_t Height, TSolveResult& Result);
void SolutionPixelToSky(const TSolveResult& Result, double X, double Y, double& RA, double& Dec);
bool SolutionSkyToPixel(const TSolveResult& Result, double RA, double Dec, double& X, double& Y);
// The arguments of one run, without the program itself.
std::vector<std::string> AstapArguments(const TSolveParams& Params, const std::string& FileName,
                                        const std::string& OutBase);
// The lines of a console output: CR, LF or CR LF ends a line.
std::vector<std::string> SplitOutputLines(const std::string& Text);

class TSolveJob : public TWorkerThread {
public:
    TSolveParams Params;
    std::string FileName;
    std::string OutBase;
    int32_t Width = 0, Height = 0;
    std::vector<std::string> AstapOutput;
    TSolveResult Result;
    bool DeleteFiles = false;

    // Starts the thread at once (4 MiB stack).
    TSolveJob(const TSolveParams& AParams, const std::string& AFileName, const std::string& AOutBase,
              int32_t AWidth, int32_t AHeight, bool ADeleteFiles);
    // Interrupts a running job (ASTAP is killed within one polling step) and waits for it.
    ~TSolveJob() override;

protected:
    void Execute() override;
};

class TWcsQueue : public TWorkerThread {
public:
    struct THint {
        double FovDeg = 0;
        double RA = std::numeric_limits<double>::quiet_NaN();
        double Dec = std::numeric_limits<double>::quiet_NaN();
    };

    explicit TWcsQueue(const TSolveParams& AParams);
    // Kills a running solve; files still waiting are dropped.
    ~TWcsQueue() override;

    void Enqueue(const std::string& FileName, double FovDeg, double RA, double Dec);
    void TakeLog(std::vector<std::string>& Dest);
    bool Busy();
    // Files waiting, for the tests.
    size_t Pending();

protected:
    void Execute() override;

private:
    void SolveOne(const std::string& File, const THint& Hint);
    TSolveParams FParams;
    std::mutex FLock; // guards FFiles, FHints, FLogLines, FBusy
    TEvent FWake{false, false};
    std::vector<std::string> FFiles;
    std::vector<THint> FHints;
    std::vector<std::string> FLogLines;
    bool FBusy = false;
    int32_t FRunCounter = 0;
};
