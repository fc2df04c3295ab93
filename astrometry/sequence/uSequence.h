// A capture sequence as the observer plans it for a night: exposure steps, an optional target
// list and one record of options; its storage as ini sections (sequence files and the section
// "Sequence" of the settings file); the flat plan of blocks the engine works through, its totals,
// the local horizon and the clock-time rules shared by the editor and the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uCommon.h"

class TQxCustomIniFile;

enum TSeqFrameType : int32_t { sfLight = 0, sfDark = 1, sfFlat = 2, sfBias = 3 };
enum TSeqOrder : int32_t { soByStep = 0, soRotate = 1 };
enum TSeqDitherMode : int32_t { dmAuto = 0, dmGoto = 1, dmPulse = 2 };

// The editor's limits; a file asking for more reads as these.
inline constexpr int32_t kSeqMaxCount = 100000;
inline constexpr double kSeqMaxExposure = 36000.0;
// A plan of more blocks than this is refused before anything is allocated.
inline constexpr int64_t kSeqMaxPlanBlocks = 1000000;
// Sequence files are small; anything larger is not read at all.
inline constexpr int64_t kSeqMaxFileBytes = 16 * 1024 * 1024;

struct TSeqStep {
    bool Enabled = true;
    TSeqFrameType Type = sfLight;
    std::string Filter;   // name or 1-based number; blank = leave the wheel alone
    double Exposure = 60; // seconds
    int32_t Count = 10;   // frames per repeat
    int32_t Gain = -1;    // -1 = keep
    int32_t Offset = -1;  // -1 = keep
    int32_t Bin = 0;      // 0 = keep
};

struct TSeqTarget {
    bool Enabled = true;
    std::string Name;
    std::string CoordRA;  // J2000, sexagesimal hours
    std::string CoordDec; // J2000, sexagesimal degrees
    double MinAlt = 30;
    bool FromOn = false;
    TDateTime From = 22.0 / 24.0; // time of day
    bool TillOn = false;
    TDateTime Till = 4.0 / 24.0;
};

struct TSeqOptions {
    std::string Target;
    std::string FileTemplate = "{target}_{type}_{filter}_{exp}";
    int32_t Repeats = 1;
    TSeqOrder Order = soByStep;
    bool ConfirmTypeChange = true;
    bool CenterAtStart = false;
    double RecenterMin = 0;
    int32_t DitherEvery = 0;
    double DitherPx = 10;
    TSeqDitherMode DitherMode = dmAuto;
    double SettleSec = 5;
    bool AfAtStart = false;
    bool AfOnFilter = false;
    double AfEveryMin = 0;
    double AfTempDelta = 0;
    double AuxExposure = 2;
    bool FlatAuto = true;
    double FlatTarget = 0.5;
    bool FlatSky = false;
    double FlatSkyMaxExp = 30;
    double FlatSkyWaitMin = 30;
    bool AfOnTarget = false;
    bool SolveFrames = false;
    bool GuideOn = false;
    bool HorizonOn = false;
    std::string Horizon;
    bool StartAtOn = false;
    TDateTime StartAt = 22.0 / 24.0;
    bool StartSunOn = false;
    double StartSunAlt = -12;
    bool StartTgtOn = false;
    double StartTgtAlt = 30;
    bool StopAtOn = false;
    TDateTime StopAt = 4.0 / 24.0;
    bool StopSunOn = false;
    double StopSunAlt = -12;
    bool StopTgtOn = false;
    double StopTgtAlt = 25;
    bool ParkAtEnd = false;
    bool CoolerOffAtEnd = false;
    bool CoolOn = false;
    double CoolTemp = -10;
    double CoolWaitMin = 20;
    bool FlipOn = false;
    double FlipOffsetMin = 5;
    bool FlipRecenter = true;
    bool FlipAf = false;
};

using TSeqSteps = std::vector<TSeqStep>;
using TSeqTargets = std::vector<TSeqTarget>;

// Take n frames of step s in set r of target t (-1 = no target).
struct TSeqBlock {
    int32_t StepIndex = 0;
    int32_t Count = 0;
    int32_t Repeat = 0;
    int32_t TargetIndex = -1;
};
using TSeqPlan = std::vector<TSeqBlock>;

struct THorizonPoint {
    double Azimuth = 0;  // degrees from north through east
    double Altitude = 0; // degrees
};
using THorizon = std::vector<THorizonPoint>; // sorted by azimuth

TSeqStep DefaultStep();
TSeqTarget DefaultTarget();
TSeqOptions DefaultOptions();

class TSequence {
public:
    TSequence() = default;

    TSeqSteps Steps;
    TSeqTargets Targets;
    TSeqOptions Options;

    void Assign(const TSequence& Source) { *this = Source; }
    int32_t AddStep(const TSeqStep& Step);
    void DeleteStep(int32_t Index);
    int32_t MoveStep(int32_t Index, int32_t Delta);

    // Blocks the plan has, counted without building it (64 bits: the editor's limits allow far
    // more than memory holds).
    int64_t PlanBlockCount() const;
    // The plan; false and an empty plan when it would exceed kSeqMaxPlanBlocks.
    bool BuildPlan(TSeqPlan& Plan) const;
    // Frames and seconds of exposure of the plan, computed without building it.
    int64_t TotalFrames() const;
    double TotalExposure() const;

    void SaveToIni(TQxCustomIniFile& Ini, const std::string& Section) const;
    void LoadFromIni(const TQxCustomIniFile& Ini, const std::string& Section);
    // Raises Exception on a write failure.
    void SaveToFile(const std::string& FileName) const;
    // Raises EFileNotFound or Exception; this object is changed only when the load succeeds.
    void LoadFromFile(const std::string& FileName);
};

class EFileNotFound : public Exception {
public:
    using Exception::Exception;
};

std::string TypeName(TSeqFrameType Type);
std::string SeqFrameTypeImageTyp(TSeqFrameType Type);
bool ParseFrameType(const std::string& Text, TSeqFrameType& Type);
bool StepIsActive(const TSeqStep& Step);
bool HasCoords(const TSeqTarget& Target);
bool TargetIsUsable(const TSeqTarget& Target);
bool ParseCoords(const TSeqTarget& Target, double& RA, double& Dec);
std::string TargetLabel(const TSeqTarget& Target);
// The frame type followed by the step's filter, without a filter when it is blank: "Light R",
// "Dark".
std::string StepLabel(const TSeqStep& Step);
TDateTime ParseHHNN(const std::string& Text, TDateTime Default);
// "hh:nn" of a date-time's time of day.
std::string FormatHHNN(TDateTime Time);
std::string DurationText(double Seconds);
// DurationText of a total exposure, except that a total above 0 and under a second (a few bias
// frames) shows its fraction, "0.05 s", rather than "0 s".
std::string ExposureTotalText(double Seconds);
// "0.###"-style number: up to Decimals places, trailing zeros dropped, '.' as separator.
std::string FormatPlain(double Value, int Decimals);

bool ParseHorizon(const std::string& Text, THorizon& Points, std::string& Error);
double HorizonAltitude(const THorizon& Points, double Azimuth);

TDateTime NextOccurrence(TDateTime From, TDateTime TimeOfDay);
TDateTime NextTimeOrNow(TDateTime Now, TDateTime TimeOfDay);
