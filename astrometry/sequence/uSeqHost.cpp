#include "sequence/uSeqHost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "uTranslate.h"

TSeqHost::TSeqHost(std::shared_ptr<TWorkerClock> Clock)
    : FClock(Clock ? std::move(Clock) : TWorkerClock::Real()) {
    FTick0 = FClock->Tick();
    FUtc0 = ::NowUTC();
}

int64_t TSeqHost::NowMs() {
    return std::max<int64_t>(FClock->Tick(), 1);
}

std::string TSeqHost::GetCaptureSessionProblem(TFrameSink&) {
    return {};
}

TDateTime TSeqHost::NowUtc() {
    return FUtc0 + double(FClock->Tick() - FTick0) / 86400000.0;
}

TDateTime TSeqHost::NowLocal() {
    // The zone offset of the moment, so a change to summer time shows in the clock-time rules.
    return NowUtc() + (::NowLocal() - ::NowUTC());
}

bool TSeqHost::StartGuiding(std::string& Error) {
    Error = Translate("guiding is not available");
    return false;
}

bool TSeqHost::Dither(double, double, std::string& Error) {
    Error = Translate("guiding is not available");
    return false;
}

bool TSeqHost::GetSettleResult(std::string& Error) {
    Error.clear();
    return false;
}

double FrameLevel(const TQXFrame& Frame) {
    const int64_t n = Frame.SampleCount();
    if (n < 1 || Frame.MaxADU < 1 || int64_t(Frame.Data.size()) < n)
        return std::numeric_limits<double>::quiet_NaN();
    int64_t stride = std::max<int64_t>(n / 200000, 1);
    if (stride >= 2 && stride % 2 == 0) ++stride; // an odd stride does not sit on one Bayer colour
    // Samples are 16 bits: bins above 65535 would stay empty.
    const int32_t top = std::min<int32_t>(Frame.MaxADU, 65535);
    std::vector<int64_t> hist(size_t(top) + 1, 0);
    const uint16_t* d = Frame.Data.data();
    int64_t taken = 0;
    for (int64_t i = 0; i < n; i += stride) {
        ++hist[std::min<int32_t>(d[i], top)];
        ++taken;
    }
    int64_t sum = 0;
    for (int32_t i = 0; i <= top; ++i) {
        sum += hist[size_t(i)];
        if (sum > taken / 2) return double(i) / double(Frame.MaxADU);
    }
    return double(top) / double(Frame.MaxADU);
}

TSeqSink::TSeqSink(std::shared_ptr<TWorkerClock> Clock) : FClock(std::move(Clock)) {}

void TSeqSink::Arm(TFrameSink* Session, bool MeasureOnly, int64_t MinStartTick, bool MeasureLevel) {
    std::lock_guard lock(FLock);
    FSession = Session;
    FMeasureOnly = MeasureOnly;
    FMinStartTick = MinStartTick;
    FMeasureLevel = MeasureLevel;
    FArrived = false;
    FArmed = true;
}

void TSeqSink::Disarm() {
    std::lock_guard lock(FLock);
    FArmed = false;
    FArrived = false;
    FSession = nullptr;
}

bool TSeqSink::TakeResult(double& Level, double& Exposure) {
    std::lock_guard lock(FLock);
    if (!FArrived) return false;
    Level = FLevel;
    Exposure = FExposure;
    FArrived = false;
    return true;
}

bool TSeqSink::Consume(TQXFrame& Frame) {
    std::lock_guard lock(FLock);
    if (!FArmed) return true;
    if (Frame.StartTick != 0 && Frame.StartTick < FMinStartTick) return true;
    if (Frame.StartTick == 0) {
        // Without a start stamp, a frame counts only when it cannot have begun before the arming:
        // one that arrives sooner was exposed during the slew, dither or filter move before it.
        const double since = double(FClock->Tick() - FMinStartTick);
        if (since < std::max(Frame.Exposure, 0.0) * 1000.0 + 300.0) return true;
    }
    FArmed = false;
    FExposure = Frame.Exposure;
    if (FMeasureOnly) {
        FLevel = FrameLevel(Frame);
    } else {
        FLevel = FMeasureLevel ? FrameLevel(Frame) : std::numeric_limits<double>::quiet_NaN();
        if (FSession) FSession->Consume(Frame);
    }
    FArrived = true;
    return true;
}
