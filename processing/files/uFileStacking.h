// Colour and mono stacks of a measured file list: the files are fed one at a time into the live
// machinery (a colour stacker or one live stacker), each waited for, so the log can say per file
// whether it was taken and why not. The sharpest file, or the sequence holding it, goes first and
// becomes the reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/uColorFiles.h"
#include "stack/uColorStack.h"
#include "stack/uLiveStack.h"
#include "uCalibration.h"

// File a comes after file b in capture order: by DATE-OBS text, then by file name (byte-wise).
bool CaptureOrderAfter(const TColorFileInfo& A, const TColorFileInfo& B);
// The trimmed filter, or the channel letter when there is no filter text but a channel.
std::string FilterKey(const TColorFileInfo& Info);
// Polls every 5 ms; false once more than Ms milliseconds passed without the stacker going idle.
bool WaitStackerIdle(TLiveStacker& Stacker, int32_t Ms);

// The frame size most of the listed files have (files of unknown size, 0, do not count; the
// size met first wins a tie); false when no file's size is known.
bool CommonFrameSize(const TColorFileInfos& Infos, const std::vector<int32_t>& List, int32_t& Width,
                     int32_t& Height);

// The channel set of the candidates and the feeding order by complete sequences (one file of each
// channel of the set, same exposure, in capture order), the sequence with the sharpest frame first.
bool BuildSequences(const TColorFileInfos& Infos, const std::vector<int32_t>& Candidates,
                    TColorChannelSet& ChannelSet, std::vector<int32_t>& Order, std::vector<std::string>& Log);

// True when a composite at least one pixel wide was copied into Result. Progress and Calibration
// may be empty.
bool ColorStackFromFiles(const TColorFileInfos& Infos, const TLiveStackSettings& Settings,
                         const TColorStackOptions& Options, bool BySequences, TQXFrame& Result,
                         std::vector<std::string>& Log, const TFileStackProgress& Progress,
                         TCalibration* Calibration, TFileStackTotals* Totals = nullptr);
// True when a stack at least one pixel wide was copied into Result; FilterText is the common
// filter of the stacked files, empty when they differ.
bool MonoStackFromFiles(const TColorFileInfos& Infos, const TLiveStackSettings& Settings, TQXFrame& Result,
                        std::vector<std::string>& Log, std::string& FilterText,
                        const TFileStackProgress& Progress, TCalibration* Calibration,
                        TFileStackTotals* Totals = nullptr);
