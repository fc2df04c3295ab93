// Threads of their own with a chosen stack size, the wake-up event they wait on, and the clock
// through which worker threads measure time (tests replace it with a faster one).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// An event that is set and waited for; an auto-reset event lets one wait through and clears
// itself, a manual-reset one stays set until Reset.
class TEvent {
public:
    explicit TEvent(bool ManualReset = false, bool InitialState = false)
        : FManual(ManualReset), FSet(InitialState) {}
    void Set();
    void Reset();
    // True when the event was set within TimeoutMs (0 only tests it, below 0 waits for ever).
    bool WaitFor(int32_t TimeoutMs);

private:
    std::mutex FLock;
    std::condition_variable FCond;
    const bool FManual;
    bool FSet;
};

// State of a worker thread that owns a driver.
enum TWorkerState : int32_t {
    wsConnecting = 0, // thread started, not yet connected
    wsConnected = 1,
    wsFailed = 2,       // initialisation or connection failed
    wsDisconnected = 3, // the loop ended and the device was disconnected
};

// Milliseconds and waits as a worker thread sees them. The real clock is the system tick
// counter; tests pass one that runs faster so that minute-long timeouts take milliseconds.
class TWorkerClock {
public:
    virtual ~TWorkerClock() = default;
    virtual int64_t Tick();
    // Waits on the event up to Ms, serving the thread's messages when Pump is set.
    virtual void WaitEvent(TEvent& Event, int32_t Ms, bool Pump);
    virtual void Sleep(int32_t Ms);
    // The clock of the system, shared by everybody who passes none.
    static std::shared_ptr<TWorkerClock> Real();
};

// A joinable thread that runs Execute. The stack size is set through pthread attributes, which
// std::thread cannot do. Derived classes call Start at the end of their constructor and must
// have stopped the thread (Terminate + WaitFor) before their own members go away.
class TWorkerThread {
public:
    static constexpr size_t kDefaultStackSize = 4194304;

    explicit TWorkerThread(size_t StackSize = kDefaultStackSize) : FStackSize(StackSize) {}
    virtual ~TWorkerThread();
    TWorkerThread(const TWorkerThread&) = delete;
    TWorkerThread& operator=(const TWorkerThread&) = delete;

    // Raises Exception when the system refuses to create the thread.
    void Start();
    void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }
    // True once Execute has returned (or the thread never started).
    bool Finished() const { return FFinished.load(); }
    // Joins the thread; returns at once when it was never started or already joined.
    void WaitFor();
    // Polls every 10 ms of Clock for up to TimeoutMs; joins and answers true once finished.
    bool WaitFinished(TWorkerClock& Clock, int32_t TimeoutMs);
    // Lets a thread that does not end in time run on by itself; it is never joined.
    void Detach();
    size_t StackSize() const { return FStackSize; }

protected:
    // Runs on the new thread; exceptions that escape it are swallowed.
    virtual void Execute() = 0;

private:
    static void* ThreadMain(void* Self);
    const size_t FStackSize;
    pthread_t FThread{};
    bool FJoinable = false;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{true};
};

// A thread-safe list of objects whose thread did not end in time. It takes them over and never
// frees them: their threads may still run and finish on their own whenever their driver returns.
template <class T> class TParkedList {
public:
    void Add(std::unique_ptr<T> Item) {
        std::lock_guard<std::mutex> lock(FLock);
        FItems.push_back(Item.release());
    }
    bool Contains(const T* Item) {
        std::lock_guard<std::mutex> lock(FLock);
        for (const T* p : FItems)
            if (p == Item) return true;
        return false;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(FLock);
        return FItems.size();
    }

private:
    std::mutex FLock;
    std::vector<T*> FItems;
};
