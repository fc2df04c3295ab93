/*
 * Runs the window's device commands on up to three worker threads, one per row, so that the
 * calling thread does not wait for the hardware. Post and Release put items into a row's queue,
 * Execute takes them out one at a time, and TakeFailures hands over the collected error texts. One
 * mutex guards the three queues, the running flags, the stop flag and the failures, and one
 * condition variable wakes the rows. No device call is made while that mutex is held.
 */
#include "RidAroDeviceCalls.h"

#include <algorithm>

#include "uTranslate.h"

TRidAroDeviceCalls::TRidAroDeviceCalls(TRidAroServer& Server) : FServer(Server) {}

TRidAroDeviceCalls::~TRidAroDeviceCalls() {
    {
        std::lock_guard<std::mutex> hold(FLock);
        // The flag is set under the lock so that a row between its test and its wait cannot miss
        // the wake-up.
        FStop = true;
    }
    FChanged.notify_all();
    for (TRow& r : FRows)
        if (r.Thread.joinable()) r.Thread.join();
}

const void* TRidAroDeviceCalls::BoundDevice(int32_t Kind) {
    // Read on the window's thread, the only one that binds and unbinds devices.
    switch (Kind) {
    case 0:
        return static_cast<TAstroDevice*>(FServer.ExtMount.get());
    case 1:
        return static_cast<TAstroDevice*>(FServer.ExtFocuser.get());
    default:
        return static_cast<TAstroDevice*>(FServer.ExtWheel.get());
    }
}

void TRidAroDeviceCalls::Enqueue(int32_t Kind, TItem Item) {
    TRow& r = FRows[std::clamp(Kind, 0, 2)];
    {
        std::lock_guard<std::mutex> hold(FLock);
        r.Queue.push_back(std::move(Item));
        // The thread starts with the row's first item. Starting it under FLock keeps two callers
        // from both doing so; the new thread waits at that lock until this block ends.
        if (!r.Thread.joinable()) r.Thread = std::thread([this, Kind] { Execute(std::clamp(Kind, 0, 2)); });
    }
    FChanged.notify_all();
}

bool TRidAroDeviceCalls::Post(int32_t Kind, std::function<void()> Action, bool Report) {
    {
        std::lock_guard<std::mutex> hold(FLock);
        const TRow& r = FRows[std::clamp(Kind, 0, 2)];
        if (r.Queue.size() >= kMaxQueued) return false;
    }
    TItem item;
    item.Action = std::move(Action);
    // The pointer is kept for comparison in Execute and is not used to reach the device.
    item.Device = BoundDevice(Kind);
    item.Report = Report;
    Enqueue(Kind, std::move(item));
    return true;
}

void TRidAroDeviceCalls::Release(int32_t Kind, std::shared_ptr<void> Object) {
    if (!Object) return;
    TItem item;
    item.Release = std::move(Object);
    // No queue limit applies here, because a refused item would free the object on the caller's
    // thread.
    Enqueue(Kind, std::move(item));
}

std::vector<TRidAroDeviceCalls::TFailure> TRidAroDeviceCalls::TakeFailures() {
    std::lock_guard<std::mutex> hold(FLock);
    std::vector<TFailure> out;
    out.swap(FFailures);
    return out;
}

size_t TRidAroDeviceCalls::Pending(int32_t Kind) {
    std::lock_guard<std::mutex> hold(FLock);
    const TRow& r = FRows[std::clamp(Kind, 0, 2)];
    return r.Queue.size() + (r.Running ? 1 : 0);
}

void TRidAroDeviceCalls::Execute(int32_t Kind) {
    TRow& r = FRows[Kind];
    std::unique_lock<std::mutex> hold(FLock);
    for (;;) {
        FChanged.wait(hold, [&] { return FStop || !r.Queue.empty(); });
        // Queued commands are dropped at the end; what an unbound device holds is still freed here.
        if (FStop && r.Queue.empty()) return;
        TItem item = std::move(r.Queue.front());
        r.Queue.pop_front();
        // After the stop, commands are skipped and the loop goes on until the remaining releases
        // are done.
        if (FStop && item.Action) continue;
        r.Running = true;
        hold.unlock();
        std::string failure;
        if (item.Action) {
            try {
                FServer.WithServedDevice(Kind, false, [&] {
                    TAstroDevice* now = Kind == 0   ? static_cast<TAstroDevice*>(FServer.ExtMountNow())
                                        : Kind == 1 ? static_cast<TAstroDevice*>(FServer.ExtFocuserNow())
                                                    : static_cast<TAstroDevice*>(FServer.ExtWheelNow());
                    // The device the command was given for is gone: the command goes with it.
                    if (now != item.Device) return;
                    item.Action();
                });
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = Translate("unknown error");
            }
        }
        const bool report = item.Report;
        item = TItem{}; // an unbound device is freed here, outside the lock
        hold.lock();
        r.Running = false;
        if (!failure.empty()) FFailures.push_back(TFailure{Kind, report, failure});
    }
}
