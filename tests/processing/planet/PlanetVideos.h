// Writing the same planetary frames into the containers the stacker reads: SER through our own
// writer, uncompressed AVI and MP4 through Debian's ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "uFitsWriter.h"
#include "uFrame.h"
#include "uSerWriter.h"

namespace planettest {

using TFrames = std::vector<std::unique_ptr<TQXFrame>>;

inline void WriteSer(const std::string& Path, const TFrames& Frames) {
    TSerWriter w(Path, *Frames[0], "", "", "");
    for (const auto& f : Frames)
        w.AddFrame(*f);
    w.Finish();
}

// 8-bit mono frames through ffmpeg: "avi" keeps them uncompressed, "mp4" encodes them lossless.
inline void WriteWithFfmpeg(const std::string& Path, const TFrames& Frames, const std::string& Kind) {
    std::string raw;
    for (const auto& f : Frames)
        for (int64_t i = 0; i < f->SampleCount(); ++i)
            raw.push_back(char(uint8_t(std::min<int>(f->Data[size_t(i)], 255))));
    const std::string rawName = Path + ".raw";
    zorvtest::WriteFileBytes(rawName, raw);
    const std::string size = std::to_string(Frames[0]->Width) + "x" + std::to_string(Frames[0]->Height);
    std::vector<std::string> argv = {
        "/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
        "-pix_fmt",        "gray",     "-s",           size,        "-r",    "25", "-i", rawName};
    if (Kind == "avi")
        argv.insert(argv.end(), {"-c:v", "rawvideo", "-pix_fmt", "gray"});
    else
        // Full range, or the decoder reads the grey levels as video levels 16..235.
        argv.insert(argv.end(), {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "gray", "-color_range", "pc"});
    argv.push_back(Path);
    const zorvtest::ProcessResult r = zorvtest::RunProgram(argv);
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

} // namespace planettest
