#include "uParallel.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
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

void TBandThread::Execute() {
    try {
        (*Proc)(First, Last, Band);
    } catch (...) {
        ErrorText = DescribeCurrentException();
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

    std::vector<std::unique_ptr<TBandThread>> threads;
    std::vector<bool> started;
    threads.reserve(size_t(bands - 1));
    for (int32_t i = 1; i < bands; ++i) {
        auto thread = std::make_unique<TBandThread>();
        thread->Proc = &Body;
        ParallelBandRange(First, count, bands, i, thread->First, thread->Last);
        thread->Band = i;
        bool ok = true;
        try {
            thread->Start();
        } catch (const Exception&) {
            ok = false; // no thread left in the system: this band runs in the caller below
        }
        threads.push_back(std::move(thread));
        started.push_back(ok);
    }

    std::string errorText;
    int32_t first0, last0;
    ParallelBandRange(First, count, bands, 0, first0, last0);
    try {
        Body(first0, last0, 0);
    } catch (...) {
        errorText = DescribeCurrentException();
    }
    for (size_t i = 0; i < threads.size(); ++i) {
        TBandThread& thread = *threads[i];
        if (started[i]) {
            thread.WaitFor();
        } else {
            try {
                Body(thread.First, thread.Last, thread.Band);
            } catch (...) {
                thread.ErrorText = DescribeCurrentException();
            }
        }
        if (errorText.empty() && !thread.ErrorText.empty()) errorText = thread.ErrorText;
    }
    threads.clear();
    if (!errorText.empty()) throw Exception(errorText);
}
