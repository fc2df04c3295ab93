/*
 * Runs the Execute of a derived class on a pthread and gives its owner the means to signal, time
 * and end it. Start creates the thread, ThreadMain runs Execute and raises FFinished, and the
 * owner then joins through WaitFor or WaitFinished, or lets go with Detach. FJoinable is a plain
 * flag for the owning side, while FFinished and FTerminated are atomic so that both sides may
 * touch them.
 */
#include "uWorkerThread.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "uCommon.h"
#include "uCoreUtils.h"
#include "uTranslate.h"

void TEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FSet = true;
    }
    if (FManual)
        FCond.notify_all();
    else
        FCond.notify_one();
}

void TEvent::Reset() {
    std::lock_guard<std::mutex> lock(FLock);
    FSet = false;
}

bool TEvent::WaitFor(int32_t TimeoutMs) {
    std::unique_lock<std::mutex> lock(FLock);
    // Testing the flag catches a Set made before the wait began and ignores spurious wake-ups.
    const auto ready = [this] { return FSet; };
    bool ok;
    if (TimeoutMs < 0) {
        FCond.wait(lock, ready);
        ok = true;
    } else {
        ok = FCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), ready);
    }
    // Cleared under the same lock that saw it set, so one Set lets only one wait through.
    if (ok && !FManual) FSet = false;
    return ok;
}

int64_t TWorkerClock::Tick() {
    return TickCount64();
}

void TWorkerClock::WaitEvent(TEvent& Event, int32_t Ms, bool Pump) {
    WaitPumpingMessages(Event, Ms, Pump);
}

void TWorkerClock::Sleep(int32_t Ms) {
    if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

std::shared_ptr<TWorkerClock> TWorkerClock::Real() {
    static const std::shared_ptr<TWorkerClock> clock = std::make_shared<TWorkerClock>();
    return clock;
}

TWorkerThread::~TWorkerThread() {
    // A derived class should have joined already; joining here at least never leaves a running
    // thread behind a freed object.
    if (FJoinable) {
        Terminate();
        WaitFor();
    }
}

void* TWorkerThread::ThreadMain(void* Self) {
    auto* thread = static_cast<TWorkerThread*>(Self);
    try {
        thread->Execute();
    } catch (...) {
        // Nothing may leave a thread function.
    }
    thread->FFinished.store(true);
    return nullptr;
}

void TWorkerThread::Start() {
    if (FJoinable) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, FStackSize);
    // Cleared before the creation, since a short Execute may end and set it before pthread_create
    // returns.
    FFinished.store(false);
    const int rc = pthread_create(&FThread, &attr, &TWorkerThread::ThreadMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        FFinished.store(true);
        throw Exception(Translate("cannot create a thread: ") + std::strerror(rc));
    }
    FJoinable = true;
}

void TWorkerThread::WaitFor() {
    if (!FJoinable) return;
    pthread_join(FThread, nullptr);
    FJoinable = false;
}

void TWorkerThread::Detach() {
    if (!FJoinable) return;
    pthread_detach(FThread);
    FJoinable = false;
}

bool TWorkerThread::WaitFinished(TWorkerClock& Clock, int32_t TimeoutMs) {
    const int64_t start = Clock.Tick();
    while (!Finished() && Clock.Tick() - start < TimeoutMs)
        Clock.Sleep(10);
    if (!Finished()) return false;
    // Execute has returned by now, so this join takes next to no time.
    WaitFor();
    return true;
}
