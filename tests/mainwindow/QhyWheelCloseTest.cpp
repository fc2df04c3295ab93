// Closing a QHY camera whose filter wheel hangs on the camera's CFW port: the controller over the
// real camera worker and the fake QHY library of the driver tests, the wheel in a real filter
// panel model with its own device worker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "../drivers/vendor/VendorFakes.h"
#include "../ui/dialogs/RecordingPrompts.h"
#include "MainTestSupport.h"
#include "TestSupport.h"
#include "sim/uSimFocuser.h"
#include "uFilterModel.h"
#include "uMainController.h"
#include "vendor/uQhyCamera.h"

using maintest::TickUntil;

namespace {

// The wheel panel as the controller sees it; notes whether the camera was still there when the
// wheel was disconnected.
class TWheelLink : public TDevicePanelLink {
public:
    TWheelLink(TFilterModel& M, TMainController*& C) : Model(M), Ctl(C) {}
    bool HasWorker() override { return Model.Worker != nullptr; }
    bool IsConnected() override { return Model.IsConnected(); }
    void AttachDevice(std::unique_ptr<TAstroDevice> D) override { Model.AttachDevice(std::move(D)); }
    void Disconnect() override {
        ++Disconnects;
        CameraThereAtDisconnect = Ctl && Ctl->FCamWorker != nullptr;
        Model.Disconnect();
    }
    void Poll() override { Model.Poll(); }
    TAstroDevice* WorkerDevice() override { return Model.Worker ? Model.Worker->Device() : nullptr; }

    TFilterModel& Model;
    TMainController*& Ctl;
    int Disconnects = 0;
    bool CameraThereAtDisconnect = false;
};

struct QhyRig {
    zorvtest::TempDir dir;
    maintest::TRecordingView view;
    TWorkerCameraLinkFactory links;
    zorvtest::TRecordingPrompts prompts;
    TFilterModel wheel{prompts};
    TMainController* ctl = nullptr;
    TWheelLink wheelLink{wheel, ctl};
    std::unique_ptr<TMainController> c;

    QhyRig() {
        setenv("ZORV_CONFIG_DIR", dir.path().c_str(), 1);
        zorvtest::UseFakeSdk("qhy");
        auto fn = []<class F>(F*, const char* Name) {
            return zorvtest::FakeFn<F*>("qhy", kQhyLibraryName, Name);
        };
        fn(FakeQhy_Reset_t(), "FakeQhy_Reset")();
        const int cam =
            fn(FakeQhy_AddCamera_t(), "FakeQhy_AddCamera")("QHY268M-1234", "QHY268M", 640, 480, 16);
        auto control = fn(FakeQhy_SetControl_t(), "FakeQhy_SetControl");
        control(cam, 8, 1, 1000, 1, 3600e6); // exposure
        control(cam, 44, 1, 5, 0, 16);       // five slots on the CFW port
        fn(FakeQhy_SetCfw_t(), "FakeQhy_SetCfw")(1, "");
        wheel.OnLog = [this](const std::vector<std::string>& Lines) {
            if (c) c->DeviceLog(Lines);
        };
        c = std::make_unique<TMainController>(view, links, dir.file("ZorvCapture.cfg"),
                                              std::vector<std::string>{});
        ctl = c.get();
        c->Seams.Wheel = &wheelLink;
        c->FormCreate();
    }
    ~QhyRig() {
        c.reset();
        ctl = nullptr;
        unsetenv("QX_SDK_DIR");
    }
};

} // namespace

TEST(QhyWheelClose, TheCameraPortWheelIsDisconnectedBeforeTheCamera) {
    QhyRig r;
    r.c->AttachCamera(std::make_unique<TQhyCamera>(""));
    ASSERT_TRUE(TickUntil(
        *r.c, [&] { return r.c->FCamConnected && r.wheel.IsConnected(); }, 60000))
        << r.view.All();
    EXPECT_NE(dynamic_cast<TQhyFilterWheel*>(r.wheelLink.WorkerDevice()), nullptr);
    EXPECT_GE(r.view.LineOf("QHY: connecting the filter wheel on the camera CFW port"), 0);

    r.c->DisconnectCamera();
    EXPECT_EQ(r.c->FCamWorker, nullptr);
    EXPECT_EQ(r.wheelLink.Disconnects, 1);
    EXPECT_TRUE(r.wheelLink.CameraThereAtDisconnect);
    EXPECT_EQ(r.wheel.Worker, nullptr);
    const int line = r.view.LineOf("QHY: disconnecting the filter wheel on the camera CFW port");
    ASSERT_GE(line, 0) << r.view.All();
    EXPECT_LT(line, r.view.LineOf("Camera disconnected")) << r.view.All();
}

TEST(QhyWheelClose, AnotherWheelStaysConnected) {
    QhyRig r;
    r.wheel.AttachDevice(std::make_unique<capture::TSimFilterWheel>());
    r.c->AttachCamera(std::make_unique<TQhyCamera>(""));
    ASSERT_TRUE(TickUntil(
        *r.c, [&] { return r.c->FCamConnected && r.wheel.IsConnected(); }, 60000))
        << r.view.All();
    // The port's wheel is not offered while the panel has a wheel of its own.
    EXPECT_GE(r.view.LineOf("QHY: the camera has a filter wheel on its CFW port"), 0);

    r.c->CloseCamera();
    EXPECT_EQ(r.c->FCamWorker, nullptr);
    EXPECT_EQ(r.wheelLink.Disconnects, 0);
    EXPECT_TRUE(r.wheel.IsConnected());
    EXPECT_EQ(r.view.LineOf("QHY: disconnecting the filter wheel"), -1);
}
