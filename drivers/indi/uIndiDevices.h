// Mount, filter wheel and focuser devices of an INDI server, each over one client connection
// and the standard INDI property names of its kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "indi/uIndiClient.h"
#include "uDeviceIntf.h"

// Connects Client and brings the device up; answers whether it switched the device on.
// KindWord is the translated "mount", "filter wheel" or "focuser". Raises EDeviceError.
bool IndiDeviceConnect(TIndiClient& Client, const std::string& Host, int32_t Port, const std::string& Device,
                       const std::string& KindWord, bool LoadConfig, const std::vector<std::string>& Candidates);

// The fields and operations the three drivers share.
struct TIndiDeviceLink {
    std::string Host;
    int32_t Port = 7624;
    std::string Device;
    std::unique_ptr<TIndiClient> Client;
    bool IsConnected = false;
    bool LoadConfig = true;

    std::string Description() const;
    void Close();
    void TakeLog(std::vector<std::string>& Lines);
    // Raises EDeviceError when the connection or the device is gone.
    void CheckAlive();
    // Creates a fresh client and connects it (IndiDeviceConnect), then fills Info's driver texts.
    void Open(const std::string& KindWord, const std::vector<std::string>& Candidates, TDeviceInfo& Info);
    double NumberOr(const std::string& Prop, const std::string& Elem, double Default) const;
    bool SwitchOn(const std::string& Prop, const std::string& Elem) const;
};

class TIndiMount : public TAstroMount {
public:
    TIndiDeviceLink Link;
    std::string CoordProp;
    std::string HomeElem;
    bool HasLst = false;

    TIndiMount(const std::string& Host, int32_t Port, const std::string& Device);
    ~TIndiMount() override;

    std::string GetDescription() override { return Link.Description(); }
    void Connect() override;
    void Disconnect() override { Link.Close(); }
    bool Connected() override { return Link.IsConnected; }
    void FetchLog(std::vector<std::string>& Lines) override { Link.TakeLog(Lines); }

    void GetStatus(TMountStatus& Status) override;
    void SlewTo(double RA, double Dec) override;
    void SyncTo(double RA, double Dec) override;
    void AbortSlew() override;
    void MoveAxis(int32_t Direction, bool On, int32_t RateIndex) override;
    void PulseGuide(int32_t Direction, int32_t DurationMs) override;
    void SetTracking(bool On) override;
    void SetTrackingRate(int32_t Index) override;
    void Park() override;
    void Unpark() override;
    void FindHome() override;

private:
    void SendCoords(double RA, double Dec);
};

class TIndiFilterWheel : public TAstroFilterWheel {
public:
    TIndiDeviceLink Link;
    int32_t FirstSlot = 1;

    TIndiFilterWheel(const std::string& Host, int32_t Port, const std::string& Device);
    ~TIndiFilterWheel() override;

    std::string GetDescription() override { return Link.Description(); }
    void Connect() override;
    void Disconnect() override { Link.Close(); }
    bool Connected() override { return Link.IsConnected; }
    void FetchLog(std::vector<std::string>& Lines) override { Link.TakeLog(Lines); }

    int32_t GetPosition() override;
    void SetPosition(int32_t Slot) override;
};

class TIndiFocuser : public TAstroFocuser {
public:
    TIndiDeviceLink Link;

    TIndiFocuser(const std::string& Host, int32_t Port, const std::string& Device);
    ~TIndiFocuser() override;

    std::string GetDescription() override { return Link.Description(); }
    void Connect() override;
    void Disconnect() override { Link.Close(); }
    bool Connected() override { return Link.IsConnected; }
    void FetchLog(std::vector<std::string>& Lines) override { Link.TakeLog(Lines); }

    void Move(int32_t Value) override;
    void GetStatus(TFocuserStatus& Status) override;
    void Halt() override;
    void SetTempComp(bool On) override;
};
