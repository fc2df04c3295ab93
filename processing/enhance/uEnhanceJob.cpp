/*
 * Runs enhancements one at a time on a worker thread that lives as long as the job, passing frames
 * through a single slot guarded by FLock. Submit fills the slot and sets the event; the worker
 * enhances with the lock released, then turns Pending into Done, and TakeResult or Discard frees
 * the slot for the next Submit.
 */
#include "enhance/uEnhanceJob.h"

#include <exception>

#include "uTranslate.h"

void TEnhanceThread::Execute() {
    FJob.ThreadLoop(*this);
}

TEnhanceJob::TEnhanceJob() : TEnhanceJob(EnhanceFrame) {}

TEnhanceJob::TEnhanceJob(TEnhancer Enhancer) : FEnhancer(std::move(Enhancer)) {
    FThread = std::make_unique<TEnhanceThread>(*this);
    FThread->Start();
}

TEnhanceJob::~TEnhanceJob() {
    // Terminate must precede Set: a worker woken first could see no termination and nothing
    // pending, and go back to waiting for good.
    FThread->Terminate();
    FEvent.Set();
    FThread->WaitFor();
    FThread.reset();
}

bool TEnhanceJob::Submit(const TQXFrame& Frame, const TEnhanceSettings& Settings, int32_t Seq) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FPending || FDone) return false;
        FSource.Assign(Frame);
        FSettings = Settings;
        FSeq = Seq;
        FPending = true;
    }
    FEvent.Set();
    return true;
}

bool TEnhanceJob::IsBusy() {
    std::lock_guard<std::mutex> lock(FLock);
    return FPending;
}

bool TEnhanceJob::IsDone(int32_t& Seq) {
    std::lock_guard<std::mutex> lock(FLock);
    Seq = FSeq;
    return FDone;
}

bool TEnhanceJob::TakeResult(TQXFrame& Frame, TEnhanceInfo& Info, std::string& Error) {
    std::lock_guard<std::mutex> lock(FLock);
    Info = FInfo;
    Error = FError;
    if (!FDone) return false;
    const bool ok = FError.empty();
    if (ok) Frame.Swap(FResult);
    FResult.SetSize(0, 0, 1);
    FDone = false;
    return ok;
}

void TEnhanceJob::Discard() {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FDone) return;
    FResult.SetSize(0, 0, 1);
    FDone = false;
}

void TEnhanceJob::ThreadLoop(TEnhanceThread& Thread) {
    while (!Thread.Terminated()) {
        FEvent.WaitFor(-1);
        if (Thread.Terminated()) break;
        TEnhanceSettings settings;
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (!FPending) continue;
            settings = FSettings;
        }
        TEnhanceInfo info;
        std::string error;
        try {
            // Runs without the lock so that IsBusy and IsDone answer at once. Pending keeps Submit
            // away from FSource, and TakeResult and Discard leave FResult alone until Done is set.
            FEnhancer(info, FSource, FResult, settings);
        } catch (const std::exception& e) {
            // A failure must never pass for a success, which an empty text would signal.
            error = *e.what() ? e.what() : Translate("enhancement failed");
        } catch (...) {
            error = Translate("enhancement failed");
        }
        // Still outside the lock, which is possible because Pending stays set until the block
        // below.
        FSource.SetSize(0, 0, 1);
        std::lock_guard<std::mutex> lock(FLock);
        FInfo = info;
        FError = error;
        FPending = false;
        FDone = true;
    }
}
