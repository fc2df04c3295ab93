#include "uParallel.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "uCommon.h"

std::atomic<int32_t> ActiveParallelCalls{0};

int32_t ParallelWorkersFor(int32_t Processors) {
    return std::clamp(Processors - 1, 1, 16);
}

int32_t ParallelWorkerCount() {
    static const int32_t workers = [] {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        return ParallelWorkersFor(n > 0 ? int32_t(std::min(n, 4096L)) : 1);
    }();
    return workers;
}

int32_t ParallelBandCount(int64_t Count, int32_t MinPerBand, int32_t Workers, int32_t Active) {
    if (MinPerBand < 1) MinPerBand = 1;
    int64_t bands = Workers / std::max(Active, 1);
    bands = std::min(bands, Count / MinPerBand);
    return int32_t(std::max<int64_t>(bands, 0));
}

void ParallelBandRange(int32_t First, int64_t Count, int32_t Bands, int32_t I, int32_t& BandFirst,
                       int32_t& BandLast) {
    BandFirst = int32_t(First + Count * I / Bands);
    BandLast = int32_t(First + Count * (I + 1) / Bands - 1);
}

namespace {

std::string ClassName(const std::type_info& Type) {
    int status = 0;
    char* name = abi::__cxa_demangle(Type.name(), nullptr, nullptr, &status);
    std::string result = (status == 0 && name) ? name : Type.name();
    std::free(name);
    return result;
}

// Decrements the call counter however ParallelFor ends.
struct TActiveCallGuard {
    int32_t Active = ActiveParallelCalls.fetch_add(1) + 1;
    ~TActiveCallGuard() { ActiveParallelCalls.fetch_sub(1); }
};

// Waits until Counter differs from Seen. The wait itself spins briefly before it sleeps on the
// counter; spinning any longer made calls slower on a busy machine, where the spinning threads
// take the processors that the bands' threads need.
void WaitForChange(const std::atomic<uint32_t>& Counter, uint32_t Seen) {
    while (Counter.load(std::memory_order_acquire) == Seen)
        Counter.wait(Seen, std::memory_order_acquire);
}

// The band threads of the process. Its memory is never freed (a call from a thread that runs
// on during exit must still find it); its threads end at exit through TBandPoolEnd.
class TBandPool {
public:
    static TBandPool& Instance();

    // Takes up to Wanted idle threads into Out; returns how many. None once the pool has ended.
    int32_t Take(TBandThread** Out, int32_t Wanted) {
        std::lock_guard<std::mutex> lock(FLock);
        if (FEnded) return 0;
        int32_t n = 0;
        while (n < Wanted && !FIdle.empty()) {
            Out[n++] = FIdle.back();
            FIdle.pop_back();
        }
        return n;
    }

    // Gives threads back after their bands have run; after the end they are freed instead.
    void Give(TBandThread* const* In, int32_t Count) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (!FEnded) {
                for (int32_t i = 0; i < Count; ++i)
                    FIdle.push_back(In[i]); // never grows past the reserved size
                return;
            }
        }
        for (int32_t i = 0; i < Count; ++i)
            delete In[i];
    }

    // Ends and frees every idle thread; threads busy now are freed when they are given back.
    void End() {
        std::vector<TBandThread*> idle;
        {
            std::lock_guard<std::mutex> lock(FLock);
            FEnded = true;
            idle.swap(FIdle);
        }
        for (TBandThread* t : idle)
            delete t;
    }

private:
    TBandPool() {
        const int32_t wanted = ParallelWorkerCount() - 1; // the caller runs a band as well
        FIdle.reserve(size_t(std::max(wanted, 0)));
        for (int32_t i = 0; i < wanted; ++i) {
            auto thread = std::make_unique<TBandThread>();
            try {
                thread->Start();
            } catch (const Exception&) {
                break; // no thread left in the system: the calls run more bands in the caller
            }
            FIdle.push_back(thread.release());
        }
    }

    std::mutex FLock;
    std::vector<TBandThread*> FIdle;
    bool FEnded = false;
};

// Ends the pool's threads when the program exits.
struct TBandPoolEnd {
    TBandPool* Pool;
    ~TBandPoolEnd() { Pool->End(); }
};

TBandPool& TBandPool::Instance() {
    static TBandPool* const pool = new TBandPool();
    static const TBandPoolEnd end{pool};
    return *pool;
}

// The pool threads one call has taken: given back once all their bands have run, however the
// call ends.
class TTakenThreads {
public:
    explicit TTakenThreads(int32_t Wanted) : Count(TBandPool::Instance().Take(Threads, Wanted)) {}
    ~TTakenThreads() {
        for (int32_t i = 0; i < Count; ++i)
            if (Posted[i]) Threads[i]->WaitBand();
        TBandPool::Instance().Give(Threads, Count);
    }
    TTakenThreads(const TTakenThreads&) = delete;
    TTakenThreads& operator=(const TTakenThreads&) = delete;

    static constexpr int32_t kMax = 16;
    TBandThread* Threads[kMax] = {};
    bool Posted[kMax] = {};
    const int32_t Count;
};

} // namespace

std::string DescribeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return ClassName(typeid(e)) + ": " + e.what();
    } catch (...) {
        return "unknown exception";
    }
}

TBandThread::~TBandThread() {
    FStop.store(true, std::memory_order_relaxed);
    FPosted.fetch_add(1, std::memory_order_release);
    FPosted.notify_one();
    WaitFor();
}

void TBandThread::Post() {
    ErrorText.clear();
    FPosted.fetch_add(1, std::memory_order_release);
    FPosted.notify_one();
}

void TBandThread::WaitBand() {
    const uint32_t posted = FPosted.load(std::memory_order_relaxed);
    for (uint32_t done = FDone.load(std::memory_order_acquire); done != posted;
         done = FDone.load(std::memory_order_acquire))
        WaitForChange(FDone, done);
}

void TBandThread::Execute() {
    uint32_t seen = 0;
    for (;;) {
        WaitForChange(FPosted, seen);
        seen = FPosted.load(std::memory_order_acquire);
        if (FStop.load(std::memory_order_relaxed)) return;
        try {
            (*Proc)(First, Last, Band);
        } catch (...) {
            ErrorText = DescribeCurrentException();
        }
        FDone.store(seen, std::memory_order_release);
        FDone.notify_one();
    }
}

void ParallelFor(int32_t First, int32_t Last, const TBandProc& Body, int32_t MinPerBand) {
    const int64_t count = int64_t(Last) - First + 1;
    if (count <= 0) return;
    const TActiveCallGuard guard;
    const int32_t bands = ParallelBandCount(count, MinPerBand, ParallelWorkerCount(), guard.Active);
    if (bands <= 1) {
        Body(First, Last, 0);
        return;
    }

    std::string errorText, callerBandsError;
    {
        // Bands 1.. go to the pool threads this call gets; the caller runs band 0 and then, in
        // order, every band no thread was free for.
        TTakenThreads taken(std::min(bands - 1, TTakenThreads::kMax));
        for (int32_t i = 0; i < taken.Count; ++i) {
            TBandThread& thread = *taken.Threads[i];
            thread.Proc = &Body;
            thread.Band = i + 1;
            ParallelBandRange(First, count, bands, thread.Band, thread.First, thread.Last);
            thread.Post();
            taken.Posted[i] = true;
        }
        for (int32_t band = 0; band < bands; band = band == 0 ? taken.Count + 1 : band + 1) {
            int32_t first, last;
            ParallelBandRange(First, count, bands, band, first, last);
            try {
                Body(first, last, band);
            } catch (...) {
                std::string& into = band == 0 ? errorText : callerBandsError;
                if (into.empty()) into = DescribeCurrentException();
            }
        }
        for (int32_t i = 0; i < taken.Count; ++i) {
            TBandThread& thread = *taken.Threads[i];
            thread.WaitBand();
            taken.Posted[i] = false;
            if (errorText.empty() && !thread.ErrorText.empty()) errorText = thread.ErrorText;
        }
    }
    if (errorText.empty()) errorText.swap(callerBandsError);
    if (!errorText.empty()) throw Exception(errorText);
}
