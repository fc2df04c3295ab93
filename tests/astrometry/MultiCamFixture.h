// Scripted Alpaca cameras for the synchronised runs: each test server holds one camera whose
// image's first sample names the server.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AlpacaTestServer.h"
#include "uMultiCam.h"

namespace multicamtest {

// Each server has its single camera at device number 0, so cameras are told apart by port and not
// by number.
inline std::string Cam(const std::string& Member) {
    return zorvtest::TAlpacaTestServer::Path("camera", 0, Member);
}

// The samples of camera Index: the first one is 1000 + Index, the rest a ramp.
inline std::vector<double> CameraImage(int Index, int W, int H) {
    std::vector<double> v(size_t(W) * H);
    // The modulo keeps the ramp below 4000 and so under the scripted maxadu of 4095. For Index 1
    // the image begins 1001, 48, 85, which shows at once whose frame a file holds.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = double((i * 37 + Index * 11) % 4000);
    v[0] = 1000 + Index;
    return v;
}

// Sets the answers for a camera whose image is ready at once. A test that needs a fault calls this
// through TServers first and then overwrites single members.
inline void ScriptCamera(zorvtest::TAlpacaTestServer& s, int Index, int W = 6, int H = 4) {
    s.SetValue(Cam("name"), "Cam" + std::to_string(Index));
    s.SetValue(Cam("cameraxsize"), W);
    s.SetValue(Cam("cameraysize"), H);
    s.SetValue(Cam("pixelsizex"), 3.76);
    s.SetValue(Cam("pixelsizey"), 3.76);
    s.SetValue(Cam("sensortype"), 0);
    s.SetValue(Cam("maxadu"), 4095);
    s.SetValue(Cam("maxbinx"), 2);
    s.SetValue(Cam("maxbiny"), 2);
    s.SetValue(Cam("exposuremin"), 0.0);
    s.SetValue(Cam("exposuremax"), 3600.0);
    s.SetValue(Cam("canabortexposure"), true);
    s.SetValue(Cam("imageready"), true);
    s.SetRaw(Cam("imagearray"), zorvtest::MakeImageBytes(W, H, 1, 8, CameraImage(Index, W, H)),
             "application/imagebytes");
}

struct TServers {
    // Held by pointer so that one server can be destroyed alone by resetting its slot. After that
    // neither operator[] on that slot nor SpecText may be used, as both dereference it.
    std::vector<std::unique_ptr<zorvtest::TAlpacaTestServer>> List;
    explicit TServers(int N) {
        for (int i = 0; i < N; ++i) {
            List.push_back(std::make_unique<zorvtest::TAlpacaTestServer>());
            ScriptCamera(*List.back(), i);
        }
    }
    zorvtest::TAlpacaTestServer& operator[](int i) { return *List[size_t(i)]; }
    // "A=127.0.0.1:port/0;B=..."
    std::string SpecText() const {
        // Each entry ends with a semicolon, also the last; the empty piece behind it is no error
        // for the parser. IDs run from 'A', the letter following the index.
        std::string t;
        for (size_t i = 0; i < List.size(); ++i)
            t += std::string(1, char('A' + i)) + "=127.0.0.1:" + std::to_string(List[i]->Port()) + "/0;";
        return t;
    }
    TMultiCamSpecs Specs() const {
        TMultiCamSpecs s;
        std::string err;
        ParseMultiCamSpecs(SpecText(), s, err);
        return s;
    }
};

// Collects the run's log lines.
struct TLog {
    // Guards Lines, as the run may log from other threads while the test reads.
    std::mutex Lock;
    std::vector<std::string> Lines;
    // The callback captures this TLog, so the log has to outlive the logging of the run.
    void Attach(TMultiCamRun& Run) {
        Run.OnLog = [this](const std::string& t) {
            std::lock_guard<std::mutex> l(Lock);
            Lines.push_back(t);
        };
    }
    bool Has(const std::string& Part) {
        std::lock_guard<std::mutex> l(Lock);
        for (const auto& s : Lines)
            if (s.find(Part) != std::string::npos) return true;
        return false;
    }
    std::string All() {
        std::lock_guard<std::mutex> l(Lock);
        std::string a;
        for (const auto& s : Lines)
            a += s + "\n";
        return a;
    }
};

// Milliseconds a hundred times faster than the real ones: a minute's wait passes in 0.6 s.
class TFastClock : public TWorkerClock {
public:
    // The whole tick is multiplied, so differences between two ticks grow by the same factor and a
    // 15 s limit passes in 0.15 s.
    int64_t Tick() override { return TWorkerClock::Tick() * 100; }
};

} // namespace multicamtest
