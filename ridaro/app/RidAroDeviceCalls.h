// The window's commands to forwarded devices. A real mount, focuser or wheel may take up to the
// forwarding time-out to answer, or not answer at all; the window must never wait for it. Each
// device row gets a thread of its own that runs the row's commands in the order they were
// given (a pad press before its release), and the status tick collects what failed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RidAroAlpaca.h"

class TRidAroDeviceCalls {
public:
    // Commands a row keeps waiting behind one that hangs; more are refused.
    static constexpr size_t kMaxQueued = 16;

    // A command that did not succeed, in the order the commands were given.
    struct TFailure {
        int32_t Kind = 0;    // 0 mount, 1 focuser, 2 filter wheel
        bool Report = false; // shown as an error message rather than in the status bar
        std::string Message;
    };

    explicit TRidAroDeviceCalls(TRidAroServer& Server);
    // Waits for the command each row is running (a real device's call ends within its time-out).
    ~TRidAroDeviceCalls();
    TRidAroDeviceCalls(const TRidAroDeviceCalls&) = delete;
    TRidAroDeviceCalls& operator=(const TRidAroDeviceCalls&) = delete;

    // Queues Action for the forwarded device of Kind that is bound now; it runs as a client's
    // request does (WithServedDevice), and not at all when that device was unbound meanwhile.
    // False when the row already holds kMaxQueued commands.
    bool Post(int32_t Kind, std::function<void()> Action, bool Report = false);
    // Frees a device (or anything else) on the row's thread: an unbound real device may still
    // be waiting for its driver.
    void Release(int32_t Kind, std::shared_ptr<void> Object);
    std::vector<TFailure> TakeFailures();
    // Commands of a row not yet finished.
    size_t Pending(int32_t Kind);

private:
    struct TItem {
        std::function<void()> Action;
        const void* Device = nullptr;
        bool Report = false;
        std::shared_ptr<void> Release;
    };
    struct TRow {
        std::deque<TItem> Queue;
        bool Running = false;
        std::thread Thread;
    };

    TRidAroServer& FServer;
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FStop = false;
    TRow FRows[3];
    std::vector<TFailure> FFailures;

    const void* BoundDevice(int32_t Kind);
    void Enqueue(int32_t Kind, TItem Item);
    void Execute(int32_t Kind);
};
