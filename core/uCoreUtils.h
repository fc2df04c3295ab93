// Waits that keep serving the calling thread's own messages, for drivers that need their
// thread's message queue answered while the worker waits.
#pragma once

#include <cstdint>
#include <functional>

class TEvent;

// The calling thread's message pump: a function that dispatches every message waiting for this
// thread and returns. Threads have none by default (nothing to dispatch on this platform); a
// driver layer that needs one installs it on its worker thread.
using TMessagePump = std::function<void()>;
void SetThreadMessagePump(TMessagePump Pump);

// Dispatches every message waiting in the calling thread's queue; nothing without a pump.
void PumpMessages();

// With Pump clear, one plain wait on Event of up to TimeoutMs. With Pump set the thread never
// waits longer than 10 ms without pumping, and a set event ends the wait after one more pump.
void WaitPumpingMessages(TEvent& Event, int32_t TimeoutMs, bool Pump);
