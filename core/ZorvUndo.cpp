/*
 * Stores a state only if it differs from the newest one and comes late enough after the previous
 * push, dropping the oldest beyond the depth limit.
 */
#include "ZorvUndo.h"

#include "uCommon.h"

TZorvUndo::TZorvUndo(int MaxDepth) : FMaxDepth(MaxDepth < 1 ? 1 : MaxDepth) {}

void TZorvUndo::Push(const std::string& State, int64_t IntervalMs) {
    Push(State, IntervalMs, TickCount64());
}

void TZorvUndo::Push(const std::string& State, int64_t IntervalMs, int64_t Now) {
    if (Items.empty() || Items.back() != State) {
        if (Items.empty() || IntervalMs < 1 || Now - FLastTime >= IntervalMs) {
            Items.push_back(State);
            if (int(Items.size()) > FMaxDepth) Items.erase(Items.begin(), Items.end() - FMaxDepth);
        }
    }
    // Skipped pushes count too: with a 500 ms interval, pushes at 1000, 1400 and 1800 keep one
    // state.
    FLastTime = Now;
}

std::string TZorvUndo::Pop() {
    if (Items.empty()) return "";
    std::string s = std::move(Items.back());
    Items.pop_back();
    FLastTime = 0;
    return s;
}
