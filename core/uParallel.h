// A loop over a range of indices (typically image rows) split into contiguous bands that run on
// several threads at once: band 0 in the caller, every other band on a thread of the process's
// band pool. The pool is created on the first call that splits, sized to the processors, and
// ended at exit; a call that finds fewer idle pool threads than it has bands (a nested call, or
// calls from several threads at once) runs the remaining bands in the caller, one after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "uWorkerThread.h"

// The work of one band: indices First to Last inclusive. Band is 0 for the band run by the caller,
// 1 and up for the threads. A body only touches data of its own band or data that no band writes.
using TBandProc = std::function<void(int32_t First, int32_t Last, int32_t Band)>;

// How many ParallelFor calls run at this moment, in the whole process. Nested calls and calls
// from several threads share the worker budget through it.
extern std::atomic<int32_t> ActiveParallelCalls;

// The band budget of one call on a machine with Processors logical processors: one fewer (the
// caller works too), clamped to 1..16.
int32_t ParallelWorkersFor(int32_t Processors);
// The budget of this machine, read once.
int32_t ParallelWorkerCount();

// Bands of a call over Count indices when Active calls run (this one included) and each band
// should get at least MinPerBand indices; 1 or less means the caller does everything.
int32_t ParallelBandCount(int64_t Count, int32_t MinPerBand, int32_t Workers, int32_t Active);
// The indices of band I when Count indices from First are split into Bands bands (in 64 bits, so
// even the whole Int32 range splits without overflow).
void ParallelBandRange(int32_t First, int64_t Count, int32_t Bands, int32_t I, int32_t& BandFirst,
                       int32_t& BandLast);

// "<class name>: <message>" of the exception being handled; call it inside a catch block only.
std::string DescribeCurrentException();

// A thread of the band pool with a 4 MiB stack. It waits for a band, runs Proc(First, Last, Band)
// and waits for the next one, until it is freed. It never lets an exception escape: a failure is
// kept in ErrorText as "<class name>: <message>".
class TBandThread : public TWorkerThread {
public:
    static constexpr size_t kStackSize = 4194304;

    TBandThread() : TWorkerThread(kStackSize) {}
    // Ends the thread's loop and joins it; the thread must not be running a band.
    ~TBandThread() override;

    const TBandProc* Proc = nullptr; // the caller's body, which outlives the band
    int32_t First = 0;
    int32_t Last = 0;
    int32_t Band = 0;
    std::string ErrorText;

    // Hands the band set in the fields above to the thread; WaitBand returns once it has run.
    void Post();
    void WaitBand();

protected:
    void Execute() override;

private:
    std::atomic<uint32_t> FPosted{0}; // bands handed over, the stop request counts as one
    std::atomic<uint32_t> FDone{0};   // bands run
    std::atomic<bool> FStop{false};
};

// Runs Body over First..Last, every index exactly once, and returns when all bands are done.
// Nothing runs when Last < First. With a single band the body runs in the caller and its own
// exception reaches the caller unchanged; otherwise every band runs to its end and the failure of
// the lowest-numbered failing band is raised as an Exception "<class name>: <message>".
void ParallelFor(int32_t First, int32_t Last, const TBandProc& Body, int32_t MinPerBand);
