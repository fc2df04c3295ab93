#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>

#include "uCommon.h"
#include "uCoreUtils.h"
#include "uWorkerThread.h"

namespace {

class TProbeThread : public TWorkerThread {
public:
    explicit TProbeThread(size_t Size) : TWorkerThread(Size) {}
    ~TProbeThread() override { WaitFor(); }
    std::atomic<size_t> SeenStack{0};

protected:
    void Execute() override {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        SeenStack = size;
        throw std::runtime_error("escapes no thread");
    }
};

} // namespace

TEST(WorkerThread, RunsWithTheRequestedStackAndSwallowsExceptions) {
    // Twice the system default, so the size seen proves the attribute was applied (the C library
    // may hand out a cached stack larger than asked for).
    TProbeThread t(16u << 20);
    EXPECT_TRUE(t.Finished());
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    EXPECT_GE(t.SeenStack.load(), size_t(16u << 20));
    EXPECT_EQ(TWorkerThread::kDefaultStackSize, 4194304u);
}

TEST(WorkerThread, AutoAndManualResetEvents) {
    TEvent autoReset;
    EXPECT_FALSE(autoReset.WaitFor(0));
    autoReset.Set();
    EXPECT_TRUE(autoReset.WaitFor(0));
    EXPECT_FALSE(autoReset.WaitFor(0)); // cleared by the wait
    TEvent manual(true);
    manual.Set();
    EXPECT_TRUE(manual.WaitFor(0));
    EXPECT_TRUE(manual.WaitFor(0));
    manual.Reset();
    EXPECT_FALSE(manual.WaitFor(1));
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        autoReset.Set();
    });
    EXPECT_TRUE(autoReset.WaitFor(5000));
    setter.join();
}

TEST(WorkerThread, PumpingWaitServesTheThreadsMessages) {
    int pumps = 0;
    SetThreadMessagePump([&] { ++pumps; });
    TEvent e;
    WaitPumpingMessages(e, 0, true); // pumps once, does not wait
    EXPECT_EQ(pumps, 1);
    pumps = 0;
    const int64_t start = TickCount64();
    WaitPumpingMessages(e, 100, true);
    EXPECT_GE(TickCount64() - start, 99); // the whole time when nothing sets the event
    EXPECT_GE(pumps, 2);
    // The messages are served while it waits, not only before and after: the eighth message
    // sets the event and ends a wait of a minute at once. (Counting pumps over 100 ms counted
    // the machine's speed: a loaded one wakes from a 10 ms wait late.)
    pumps = 0;
    SetThreadMessagePump([&] {
        if (++pumps == 8) e.Set();
    });
    const int64_t begin = TickCount64();
    WaitPumpingMessages(e, 60000, true);
    EXPECT_EQ(pumps, 9); // the set event ends the wait after one more pump
    EXPECT_LT(TickCount64() - begin, 30000) << "the wait did not serve the messages while it waited";
    e.Reset();
    SetThreadMessagePump([&] { ++pumps; });
    pumps = 0;
    e.Set();
    WaitPumpingMessages(e, 5000, true); // the set event ends the wait after one more pump
    EXPECT_EQ(pumps, 2);
    pumps = 0;
    WaitPumpingMessages(e, 1, false);
    EXPECT_EQ(pumps, 0);
    SetThreadMessagePump(nullptr);
    PumpMessages(); // nothing installed: nothing happens
}
