// The stack-from-files job on its own thread, polled as the dialog polls it: loading a batch,
// stopping while darks are averaged or in the middle of a stack, and freeing a running job.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FilesFixtures.h"
#include "TestSupport.h"
#include "files/uColorFilesJob.h"

using namespace filestacktest;

namespace {

// Writes Count files named Prefix0.fits, Prefix1.fits and so on, and returns their names in that
// order. Frame i is shifted by (2i, -1.5i), so frame 3 lies at (6, -4.5) and a stack has real
// alignment to do. With Stars false the frames are rendered blank, which is how the tests get
// their darks.
std::vector<std::string> WriteFrames(const zorvtest::TempDir& Dir, const std::string& Prefix, int32_t Count,
                                     bool Stars) {
    // Static, so the star field is the same in each call and frames of separate batches can be
    // aligned with one another.
    static const std::vector<TFieldStar> field = MakeField(120, 3);
    TFastSimCamera cam;
    TQXFrame f;
    std::vector<std::string> names;
    for (int32_t i = 0; i < Count; ++i) {
        RenderFrame(cam, field, 2.0 * i, -1.5 * i, f, !Stars);
        names.push_back(Dir.file(Prefix + std::to_string(i) + ".fits"));
        WriteFrame(names.back(), f, "L", 30, i);
    }
    return names;
}

// Polls until the job has finished, up to a generous limit.
bool WaitJob(TColorFilesJob& Job) {
    // 12000 waits of 10 ms allow at least two minutes; a finished job ends the loop at the next
    // check.
    for (int i = 0; i < 12000 && !Job.IsFinished(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked again rather than assumed, so that a job finishing during the last sleep still counts
    // and a timeout returns false.
    return Job.IsFinished();
}

// Runs a measuring job to its end, replaces Infos with the records it made and returns its log.
// The tests that stack need these records first, since CreateStack takes records and not file
// names.
std::vector<std::string> LoadAll(const std::vector<std::string>& Names, TColorFileInfos& Infos) {
    auto job = TColorFilesJob::CreateMeasure(Names, 8, 1);
    // EXPECT and not ASSERT: a fatal assertion needs a function returning void, and this one
    // returns the log.
    EXPECT_TRUE(WaitJob(*job));
    Infos.clear();
    for (int32_t i = 0; i < job->GetMeasuredCount(); ++i)
        Infos.push_back(job->GetInfo(i));
    std::vector<std::string> log;
    job->TakeLog(log);
    return log;
}

} // namespace

TEST(ColorFilesJob, LoadPhaseMeasuresEveryFile) {
    zorvtest::TempDir dir;
    std::vector<std::string> names = WriteFrames(dir, "m", 3, true);
    names.push_back(dir.file("broken.fits"));
    // A FITS header comes in blocks of 2880 bytes, so these few bytes begin like one but cannot be
    // read as a file.
    zorvtest::WriteFileBytes(names.back(), "SIMPLE  = T");
    TColorFileInfos infos;
    // The log stays empty even with the broken file: its trouble is told in the Note of its own
    // record, checked below.
    EXPECT_TRUE(LoadAll(names, infos).empty());
    ASSERT_EQ(infos.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(infos[size_t(i)].Measured);
        EXPECT_GE(infos[size_t(i)].Stars, 50);
        EXPECT_FALSE(std::isnan(infos[size_t(i)].Fwhm));
        EXPECT_TRUE(infos[size_t(i)].Use);
    }
    EXPECT_FALSE(infos[3].Note.empty());
    EXPECT_FALSE(infos[3].Use);
}

TEST(ColorFilesJob, StopWhileDarksAreAveragedStacksNothing) {
    zorvtest::TempDir dir;
    // The lights must be measured before the stack job is made; the 40 darks are handed over as
    // bare names and are read by the job itself.
    const std::vector<std::string> lights = WriteFrames(dir, "l", 3, true);
    const std::vector<std::string> darks = WriteFrames(dir, "d", 40, false);
    TColorFileInfos infos;
    LoadAll(lights, infos);
    auto job = TColorFilesJob::CreateStack(infos, TLiveStackSettings{}, TColorStackOptions{}, false, nullptr,
                                           darks, {}, 1);
    // Reading 40 darks takes far longer than this call: the stop always lands among them.
    job->RequestStop();
    ASSERT_TRUE(WaitJob(*job));
    std::vector<std::string> log;
    job->TakeLog(log);
    ASSERT_FALSE(log.empty());
    // The interruption must be the first line, so nothing about stacked frames may come before it.
    EXPECT_EQ(log[0], "Interrupted while loading dark / flat.");
    TQXFrame result;
    EXPECT_FALSE(job->TakeResult(result));
    int32_t done = 0, total = 0;
    // Starts as "x" so that the check for an empty text fails if GetProgress leaves it untouched.
    std::string text = "x";
    job->GetProgress(done, total, text);
    // An interrupted job must also end with its progress complete and the text cleared, or the
    // dialog would show a half-filled bar.
    EXPECT_EQ(done, total);
    EXPECT_EQ(text, "");
}

TEST(ColorFilesJob, StopMidStackKeepsTheAcceptedFrames) {
    zorvtest::TempDir dir;
    // Enough frames that the stack is still running long after the fourth.
    const std::vector<std::string> lights = WriteFrames(dir, "s", 30, true);
    const std::vector<std::string> darks = WriteFrames(dir, "d", 2, false);
    TColorFileInfos infos;
    LoadAll(lights, infos);
    auto job = TColorFilesJob::CreateStack(infos, TLiveStackSettings{}, TColorStackOptions{}, false, nullptr,
                                           darks, {}, 1);
    std::vector<std::string> log;
    int32_t done = 0, total = 0;
    std::string text;
    // Waits until the stack is well under way. The limit is 12000 waits of 2 ms, at least 24 s,
    // after which the stop is requested anyway and the checks below decide.
    for (int i = 0; i < 12000; ++i) {
        job->TakeLog(log); // published in blocks while the job runs
        job->GetProgress(done, total, text);
        // The total must match the 30 lights, so a count reported before the stack began is not
        // mistaken for stacked frames.
        if (total == 30 && done >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    job->RequestStop();
    ASSERT_TRUE(WaitJob(*job));
    job->TakeLog(log);
    TQXFrame result;
    // Unlike a stop among the darks, a stop here leaves a result made of the frames accepted so
    // far.
    ASSERT_TRUE(job->TakeResult(result));
    EXPECT_EQ(result.Width, kW);
    EXPECT_EQ(job->FilterText(), "L");
    std::string all;
    for (const auto& l : log)
        all += l + "\n";
    // The same vector went into each TakeLog call, so this early line must survive the later
    // calls.
    EXPECT_NE(all.find("Dark: average of 2 frames (1000 × 800)"), std::string::npos) << all;
    EXPECT_NE(all.find("Interrupted after "), std::string::npos) << all;
    EXPECT_NE(all.find(" of 30 files"), std::string::npos) << all;
    // The calibration that the job built describes itself at the end.
    EXPECT_NE(all.find("d0.fits"), std::string::npos) << all;
}

TEST(ColorFilesJob, FreeingARunningJobStopsIt) {
    zorvtest::TempDir dir;
    const std::vector<std::string> lights = WriteFrames(dir, "f", 20, true);
    // The 20 files are listed 20 times over: 400 entries give a long job without rendering 400
    // frames.
    std::vector<std::string> many;
    for (int k = 0; k < 20; ++k)
        many.insert(many.end(), lights.begin(), lights.end());
    auto load = TColorFilesJob::CreateMeasure(many, 8, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    // Destroys the job without RequestStop, so the destructor has to stop the work itself. The 20
    // s limit catches a destructor that waits for the whole batch.
    load.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));

    // The records are filled by hand with just a name and a tick, so the stack job starts from
    // unmeasured files.
    TColorFileInfos infos(many.size());
    for (size_t i = 0; i < many.size(); ++i) {
        infos[i].FileName = many[i];
        infos[i].Use = true;
    }
    auto stack = TColorFilesJob::CreateStack(infos, TLiveStackSettings{}, TColorStackOptions{}, false,
                                             nullptr, {}, {}, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The same for a stacking job; here it is enough that the call returns.
    stack.reset();
}

TEST(ColorFilesJob, UnreadableDarkEndsTheStackWithItsMessage) {
    zorvtest::TempDir dir;
    const std::vector<std::string> lights = WriteFrames(dir, "u", 2, true);
    TColorFileInfos infos;
    LoadAll(lights, infos);
    zorvtest::WriteFileBytes(dir.file("bad_dark.fits"), "SIMPLE  =");
    // The flat is a readable light frame, so the dark is the input that has to fail.
    auto job = TColorFilesJob::CreateStack(infos, TLiveStackSettings{}, TColorStackOptions{}, false, nullptr,
                                           {dir.file("bad_dark.fits")}, {lights[0]}, 1);
    ASSERT_TRUE(WaitJob(*job));
    std::vector<std::string> log;
    job->TakeLog(log);
    ASSERT_EQ(log.size(), 1u);
    // rfind with position 0 tests for a prefix. The next check wants more text after it, since the
    // reason is what the user needs.
    EXPECT_EQ(log[0].rfind("Stack from files: ", 0), 0u) << log[0];
    EXPECT_GT(log[0].size(), std::string("Stack from files: ").size());
    TQXFrame result;
    EXPECT_FALSE(job->TakeResult(result));
}
