// The enhancement of one large stack result at a time on a background thread, so that the main
// window stays responsive. The GUI thread submits a frame with its settings and a sequence number,
// polls until the job is done and then takes or discards the result; the sequence number comes
// back unchanged, so the caller can drop results of outdated requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "enhance/uEnhance.h"
#include "uWorkerThread.h"

class TEnhanceJob;

class TEnhanceThread : public TWorkerThread {
public:
    static constexpr size_t kStackSize = 4194304;
    explicit TEnhanceThread(TEnhanceJob& Job) : TWorkerThread(kStackSize), FJob(Job) {}
    ~TEnhanceThread() override { WaitFor(); }

protected:
    void Execute() override;

private:
    TEnhanceJob& FJob;
};

// The slot is idle (neither flag), busy (Pending, from the submission until the enhancement has
// ended) or done (Done, until TakeResult or Discard); never both.
class TEnhanceJob {
public:
    // The enhancement the thread runs; tests hold it or make it fail. May raise.
    using TEnhancer = std::function<void(TEnhanceInfo& Info, const TQXFrame& Src, TQXFrame& Dst,
                                         const TEnhanceSettings& S)>;

    TEnhanceJob();
    explicit TEnhanceJob(TEnhancer Enhancer);
    // Waits for a running enhancement to end.
    ~TEnhanceJob();
    TEnhanceJob(const TEnhanceJob&) = delete;
    TEnhanceJob& operator=(const TEnhanceJob&) = delete;

    // Refused (false, nothing changed) while busy or done; otherwise Frame is copied in the
    // caller's thread, so the caller may reuse it at once.
    bool Submit(const TQXFrame& Frame, const TEnhanceSettings& Settings, int32_t Seq);
    bool IsBusy();
    // Seq is the stored sequence number, also when not done.
    bool IsDone(int32_t& Seq);
    // True when a finished job succeeded: Frame and the result exchange their contents. Info and
    // Error are those of the finished job; a finished job is cleared either way. False with
    // Frame untouched when nothing is done.
    bool TakeResult(TQXFrame& Frame, TEnhanceInfo& Info, std::string& Error);
    void Discard();

private:
    friend class TEnhanceThread;
    void ThreadLoop(TEnhanceThread& Thread);

    TEnhancer FEnhancer;
    std::mutex FLock; // guards every field below
    TEvent FEvent{false, false};
    TQXFrame FSource; // untouched by others while Pending is set
    TQXFrame FResult;
    TEnhanceSettings FSettings;
    int32_t FSeq = 0;
    bool FPending = false;
    bool FDone = false;
    TEnhanceInfo FInfo;
    std::string FError;
    std::unique_ptr<TEnhanceThread> FThread; // last, so it starts after and stops before the rest
};
