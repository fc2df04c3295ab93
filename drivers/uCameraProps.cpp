/*
 * Asks a device for its standard properties through the abstract reader and stores the answers in
 * the camera object, putting defaults where the device has none and replacing unusable values. The
 * sensor size alone is mandatory: a failed read there raises and leaves everything after it
 * unread. The sensor type decides whether Bayer offsets are asked for, and gain and offset go
 * through one shared rule that picks between named values and a numeric range. Current settings
 * are read last within each group, since they depend on what the device turned out to support.
 */
#include "uCameraProps.h"

#include <algorithm>
#include <cmath>
#include <limits>

void ReadStandardCameraProperties(TAstroCamera& Cam, TCameraPropertyReader& R,
                                  const std::string& DefaultName) {
    constexpr int32_t kNoValue = std::numeric_limits<int32_t>::max();
    TCameraInfo& Info = Cam.Info;
    TCameraCaps& Caps = Cam.Caps;
    Info.Name = R.Str("Name", DefaultName);
    Info.Description = R.Str("Description", "");
    Info.DriverInfo = R.Str("DriverInfo", "");
    Info.DriverVersion = R.Str("DriverVersion", "");
    Info.InterfaceVersion = R.Int("InterfaceVersion", 1);
    Info.SensorName = R.Str("SensorName", "");

    Info.Width = R.RequiredInt("CameraXSize");
    Info.Height = R.RequiredInt("CameraYSize");
    Info.PixelSizeX = R.Float("PixelSizeX", 0);
    Info.PixelSizeY = R.Float("PixelSizeY", 0);

    Info.SensorType = R.Int("SensorType", 0);
    // An unknown type counts as mono, so the Bayer offsets below are read for types 2 to 5 and
    // otherwise keep their previous values.
    if (Info.SensorType < 0 || Info.SensorType > 5) Info.SensorType = 0;
    if (Info.SensorType >= 2) {
        Info.BayerOffsetX = R.Int("BayerOffsetX", 0);
        Info.BayerOffsetY = R.Int("BayerOffsetY", 0);
    }

    Info.MaxADU = R.Int("MaxADU", 65535);
    if (Info.MaxADU < 1) Info.MaxADU = 65535;
    Info.ElectronsPerADU = R.Float("ElectronsPerADU", 0);
    Info.FullWellCapacity = R.Float("FullWellCapacity", 0);

    Caps.CanAbortExposure = R.Bool("CanAbortExposure", false);
    Caps.CanStopExposure = R.Bool("CanStopExposure", false);
    Caps.CanAsymmetricBin = R.Bool("CanAsymmetricBin", false);
    Caps.MaxBinX = std::max(R.Int("MaxBinX", 1), 1);
    Caps.MaxBinY = std::max(R.Int("MaxBinY", 1), 1);

    Caps.ExposureMin = R.Float("ExposureMin", 0.0001);
    Caps.ExposureMax = R.Float("ExposureMax", 3600);
    // The negated comparison also catches NaN at either end. A range of 5 .. 5 s becomes 5 .. 3600
    // s.
    if (!(Caps.ExposureMax > Caps.ExposureMin)) Caps.ExposureMax = 3600;

    // Gain and offset: named values make the setting an index into the names; otherwise a range,
    // known only when the device reports both ends. A device that answers only one end has no
    // usable range: the "no value" marker must not stay in the caps, or it would be sent to the
    // camera as a gain.
    auto readSetting = [&R](const char* ListName, const char* MinName, const char* MaxName,
                            const char* ValueName, std::vector<std::string>& List, bool& Has, bool& IsIndex,
                            int32_t& Min, int32_t& Max, int32_t& Value) {
        List = R.Strings(ListName);
        if (List.empty()) {
            Min = R.Int(MinName, kNoValue);
            Max = R.Int(MaxName, kNoValue);
            Has = Min != kNoValue && Max != kNoValue;
            IsIndex = false;
            if (!Has) Min = Max = 0;
        } else {
            Has = true;
            IsIndex = true;
            Min = 0;
            // Three names give the range 0..2.
            Max = int32_t(List.size()) - 1;
        }
        // A setting the device lacks leaves the camera's value untouched; one it has but cannot
        // read back starts at Min.
        if (Has) Value = R.Int(ValueName, Min);
    };
    readSetting("Gains", "GainMin", "GainMax", "Gain", Caps.Gains, Caps.HasGain, Caps.GainIsIndex,
                Caps.GainMin, Caps.GainMax, Cam.Gain);
    readSetting("Offsets", "OffsetMin", "OffsetMax", "Offset", Caps.Offsets, Caps.HasOffset,
                Caps.OffsetIsIndex, Caps.OffsetMin, Caps.OffsetMax, Cam.Offset);

    Caps.ReadoutModes = R.Strings("ReadoutModes");
    if (!Caps.ReadoutModes.empty()) Cam.ReadoutMode = R.Int("ReadoutMode", 0);

    Caps.CanSetTemperature = R.Bool("CanSetCCDTemperature", false);
    Caps.CanGetCoolerPower = R.Bool("CanGetCoolerPower", false);
    // NaN as the default tells a device that gives no reading from one that really reads 0
    // degrees.
    Caps.HasTemperature = !std::isnan(R.Float("CCDTemperature", std::numeric_limits<double>::quiet_NaN()));
}
