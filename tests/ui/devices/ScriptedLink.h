// A device worker stand-in for the panel models: state, statuses and log lines set by the test,
// commands recorded in order; and a clock the test moves by hand.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "uDeviceLink.h"

namespace zorvtest {

// Stands in for a device worker so that panel tests need no device and no real waiting. A test
// writes the public fields to set what the getters report, and reads Commands to see what a model
// queued. The two sides are not joined: a queued move or pulse changes no status. The clock works
// the same way, as a wait or sleep adds its whole time to Now and returns at once, without looking
// at the event. TScriptedFactory hands out such links and keeps a pointer to the newest.
class TFakeClock : public TWorkerClock {
public:
    int64_t Now = 1000000;
    int64_t Tick() override { return Now; }
    void WaitEvent(TEvent&, int32_t Ms, bool) override { Now += Ms; }
    void Sleep(int32_t Ms) override { Now += Ms; }
};

// Fields a command does not use keep their zero defaults, so switching tracking on is recorded as
// {dcTracking, 0, 0, 0, 0, true}.
struct TRecorded {
    int32_t Kind;
    int32_t Int1 = 0, Int2 = 0;
    double Value1 = 0, Value2 = 0;
    bool Flag = false;
};

class TScriptedLink : public TDeviceLink {
public:
    explicit TScriptedLink(std::unique_ptr<TAstroDevice> ADevice) : FDevice(std::move(ADevice)) {}

    TWorkerState State = wsConnecting;
    TMountStatus Mount;
    TFocuserStatus Focus;
    int32_t FilterPos = -1, FilterTarget = -1;
    bool ReadOk = true, Pulsing = false, Stopped = false;
    std::vector<std::string> PendingLog;
    std::vector<TRecorded> Commands;

    TAstroDevice* Device() override { return FDevice.get(); }
    TWorkerState GetState() override { return State; }
    // Appends to what the caller already holds, then clears the source, so a pending line is
    // handed over once.
    void DrainLog(std::vector<std::string>& Lines) override {
        Lines.insert(Lines.end(), PendingLog.begin(), PendingLog.end());
        PendingLog.clear();
    }
    void StopAndWait() override { Stopped = true; }
    void QueueCommand(int32_t Kind) override { Commands.push_back({Kind}); }
    bool QueueGoTo(double RA, double Dec) override { return Coords(dcGoTo, RA, Dec); }
    bool QueueSync(double RA, double Dec) override { return Coords(dcSync, RA, Dec); }
    void QueueMoveAxis(int32_t D, bool On, int32_t R) override {
        Commands.push_back({dcMoveAxis, D, R, 0, 0, On});
    }
    bool QueuePulseGuide(int32_t D, int32_t Ms) override {
        Commands.push_back({dcPulseGuide, D, Ms});
        return true;
    }
    void QueueTracking(bool On) override { Commands.push_back({dcTracking, 0, 0, 0, 0, On}); }
    void QueueTrackingRate(int32_t I) override { Commands.push_back({dcTrackingRate, I}); }
    void QueueFilter(int32_t Slot) override { Commands.push_back({dcFilterPosition, Slot}); }
    void QueueFocuserMove(int32_t P) override { Commands.push_back({dcFocuserMove, P}); }
    void QueueTempComp(bool On) override { Commands.push_back({dcTempComp, 0, 0, 0, 0, On}); }
    void GetMountStatus(TMountStatus& S) override { S = Mount; }
    bool StatusReadOk() override { return ReadOk; }
    bool PulseGuiding() override { return Pulsing; }
    int32_t GetFilterPosition(int32_t& T) override {
        T = FilterTarget;
        return FilterPos;
    }
    void GetFocuserStatus(TFocuserStatus& S) override { S = Focus; }

    int Count(int32_t Kind) const {
        int n = 0;
        for (const auto& c : Commands)
            n += c.Kind == Kind;
        return n;
    }
    // Searches from the newest command back. The pointer leads into Commands, so use it before
    // another command is queued: growth of the vector can move the elements.
    const TRecorded* Last(int32_t Kind) const {
        for (auto it = Commands.rbegin(); it != Commands.rend(); ++it)
            if (it->Kind == Kind) return &*it;
        return nullptr;
    }

private:
    bool Coords(int32_t Kind, double RA, double Dec) {
        // The finite checks are needed because NaN > 90 is false and would pass. Dec 90 is
        // recorded, 90.5 is refused with nothing recorded, and RA has no range limit.
        if (!std::isfinite(RA) || !std::isfinite(Dec) || std::fabs(Dec) > 90) return false;
        Commands.push_back({Kind, 0, 0, RA, Dec});
        return true;
    }
    std::unique_ptr<TAstroDevice> FDevice;
};

// A factory whose links the test can reach.
struct TScriptedFactory {
    // Not an owner: the link belongs to whoever called the factory function, and this pointer
    // dangles once that owner destroys it.
    TScriptedLink* Last = nullptr;
    int Made = 0;
    TDeviceLinkFactory Make() {
        // The function captures this, so the factory object must outlive it and stay in place.
        return [this](std::unique_ptr<TAstroDevice> D) -> std::unique_ptr<TDeviceLink> {
            auto l = std::make_unique<TScriptedLink>(std::move(D));
            Last = l.get();
            ++Made;
            return l;
        };
    }
};

} // namespace zorvtest
