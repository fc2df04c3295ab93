// A bounded stack of state texts with time coalescing: a burst of pushes closer together than
// the interval keeps only the first state, so one undo step reverts the whole burst.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TZorvUndo {
public:
    explicit TZorvUndo(int MaxDepth); // depth below 1 becomes 1
    // Now is the tick count in ms (the system's monotonic clock by default).
    void Push(const std::string& State, int64_t IntervalMs);
    void Push(const std::string& State, int64_t IntervalMs, int64_t Now);
    bool CanUndo() const { return !Items.empty(); }
    // The newest state, removed; "" when empty.
    std::string Pop();
    int MaxDepth() const { return FMaxDepth; }
    int64_t LastTime() const { return FLastTime; }

    std::vector<std::string> Items; // oldest first

private:
    int FMaxDepth;
    int64_t FLastTime = 0;
};
