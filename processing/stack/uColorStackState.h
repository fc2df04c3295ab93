// The colour-stack state: a small text file "QXCOLORSTK1" (lines ending in CR LF) that lists the
// saved channels, and beside it one live-stack state file per channel, named by ChannelFileName.
// TColorStacker::SaveState and LoadState are defined in this unit.
#pragma once

#include <string>

#include "stack/uColorStack.h"

constexpr const char* kColorStateMagic = "QXCOLORSTK1";

// The list text for the saved channels (CR LF after every line).
std::string BuildColorStateList(TColorChannelSet Channels);
// Parses a list text; lines may end in LF alone and letters may be lower case. False with a text
// for people when it is no colour-stack state or names a channel twice or one that does not exist.
bool ParseColorStateList(const std::string& Text, TColorChannelSet& Channels, std::string& ErrorText);
// The checks of the live-stack reader that need no more than the header: magic, header fields and
// a length that holds the arrays. False with the reader's text.
bool CheckStackStateFile(const std::string& FileName, std::string& ErrorText);
