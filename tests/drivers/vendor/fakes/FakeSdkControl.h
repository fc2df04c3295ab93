// The set-up and inspection functions that the fake vendor libraries export beside the vendor
// functions. Tests reach them with dlsym on the loaded fake.
#pragma once

extern "C" {
// ZWO ASI fake
typedef void (*FakeAsi_Reset_t)();
// Bins end with 0, formats with -1.
typedef int (*FakeAsi_AddCamera_t)(const char* name, int id, long width, long height, int color, int bayer,
                                   const int* bins, const int* formats, double pixel, int cooler,
                                   float eperadu);
typedef void (*FakeAsi_AddControl_t)(int camera, int type, long min, long max, long def, int writable);
typedef void (*FakeAsi_SetControlValue_t)(int camera, int type, long value);
typedef void (*FakeAsi_SetExpStatus_t)(int result, int status);
typedef void (*FakeAsi_SetVideoResult_t)(int result);
typedef const char* (*FakeAsi_Log_t)();
typedef void (*FakeAsi_ClearLog_t)();

// QHY fake
typedef void (*FakeQhy_Reset_t)();
typedef int (*FakeQhy_AddCamera_t)(const char* id, const char* model, unsigned width, unsigned height,
                                   unsigned bits);
typedef void (*FakeQhy_SetControl_t)(int camera, int control, int available, double value, double min,
                                     double max);
typedef void (*FakeQhy_SetColor_t)(int camera, unsigned code);
typedef void (*FakeQhy_AddReadMode_t)(int camera, const char* name, unsigned width, unsigned height);
typedef void (*FakeQhy_SetOpenFailures_t)(int count);
// Start code of ExpQHYCCDSingleFrame; extra readout time in ms; a failing readout.
typedef void (*FakeQhy_SetExposure_t)(unsigned startCode, int readoutMs, int readFails);
typedef void (*FakeQhy_SetLiveFrames_t)(int count);
typedef void (*FakeQhy_SetCfw_t)(int plugged, const char* status);
typedef void (*FakeQhy_SetInitResult_t)(unsigned result);
typedef const char* (*FakeQhy_Log_t)();
typedef void (*FakeQhy_ClearLog_t)();
}
