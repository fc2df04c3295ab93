// A PHD2 client connected to the scripted event server, and waits that poll the client's state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Phd2Double.h"
#include "uPhd2Client.h"

namespace phd2test {

inline bool WaitUntil(const std::function<bool()>& Pred, int TimeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Pred();
}

// Collects the client's log; Until waits for a line and keeps everything taken so far.
struct TLogTaker {
    TPhd2Client& Client;
    std::vector<std::string> Lines;
    void Take() { Client.TakeLog(Lines); }
    bool Has(const std::string& Line) const {
        for (const auto& l : Lines)
            if (l == Line) return true;
        return false;
    }
    bool Until(const std::string& Line, int TimeoutMs = 10000) {
        return WaitUntil(
            [&] {
                Take();
                return Has(Line);
            },
            TimeoutMs);
    }
};

struct TPhd2Link {
    zorvtest::TPhd2Double Double;
    std::unique_ptr<TPhd2Client> Client = std::make_unique<TPhd2Client>();
    TLogTaker Log{*Client, {}};

    // Connects and waits for the greeting and the two poll requests.
    void Connect() {
        const size_t before = Double.Received().size();
        Client->Connect("127.0.0.1", Double.Port(), 5000);
        ASSERT_TRUE(Log.Until("PHD2: version 2.6.13"));
        ASSERT_TRUE(Double.WaitReceived(before + 2));
        ASSERT_TRUE(WaitUntil([&] { return Client->Status().AppState == "Stopped"; }));
    }
    // Sends an alert after the bytes and waits until the client logged it, so that everything
    // before it was handled.
    void Sync(const std::string& Tag = "sync") {
        Double.SendEvent("Alert", "\"Type\":\"info\",\"Msg\":\"" + Tag + "\"");
        ASSERT_TRUE(Log.Until("PHD2: info: " + Tag));
    }
    TPhd2Status Status() const { return Client->Status(); }
};

} // namespace phd2test
