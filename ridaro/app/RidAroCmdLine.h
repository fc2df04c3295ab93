// ZorvRidAro's command line and the two requests with which a start finds and instructs a
// simulator that already serves the same port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RidAroConfig.h"

// The program's arguments without the program path; set once by the main block.
void SetRidAroArguments(int argc, const char* const* argv);
const std::vector<std::string>& RidAroArguments();

// An argument equals Option (ASCII letter case ignored).
bool HasParam(const std::string& Option);
bool HasParam(const std::vector<std::string>& Args, const std::string& Option);

// Applies the options in their order; Overrides (when given) collects the keys of the fields
// an option set.
void ApplyCommandLine(TRidAroConfig& Config, TRidAroOverrides* Overrides = nullptr);
void ApplyCommandLine(const std::vector<std::string>& Args, TRidAroConfig& Config,
                      TRidAroOverrides* Overrides = nullptr);

constexpr int32_t kProbeConnectTimeoutMs = 2000;
constexpr int32_t kProbeIoTimeoutMs = 1500;

// GET /zorvridaro/status on 127.0.0.1: a simulator answers with "ZorvRidAro" in its reply.
bool ProbeSimServer(int32_t Port);
// PUT /zorvridaro/<Command> on 127.0.0.1; true on HTTP 200.
bool SendSimCommand(int32_t Port, const std::string& Command);
