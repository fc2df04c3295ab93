/*
 * Keeps one optional pump function per thread and cuts a wait on an event into short slices,
 * running that pump between them.
 */
#include "uCoreUtils.h"

#include <algorithm>

#include "uCommon.h"
#include "uWorkerThread.h"

namespace {
thread_local TMessagePump ThreadPump;
}

void SetThreadMessagePump(TMessagePump Pump) {
    ThreadPump = std::move(Pump);
}

void PumpMessages() {
    if (ThreadPump) ThreadPump();
}

void WaitPumpingMessages(TEvent& Event, int32_t TimeoutMs, bool Pump) {
    if (!Pump) {
        Event.WaitFor(std::max(TimeoutMs, 0));
        return;
    }
    const int64_t deadline = TickCount64() + TimeoutMs;
    for (;;) {
        // Pumping before the time check serves the queue once even with a timeout of 0.
        PumpMessages();
        const int64_t remaining = deadline - TickCount64();
        if (remaining < 1) return;
        if (Event.WaitFor(int32_t(std::min<int64_t>(remaining, 10)))) {
            PumpMessages();
            return;
        }
    }
}
