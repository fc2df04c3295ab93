// links: zorv_mainwindow
// The toolbar layout (the default list plus 20 menu-command buttons) at 40 widths, beside the time
// of one 60 Hz frame; and saving the window's keys into a file of 50 profiles beside writing the
// same bytes with fwrite and rename.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "uMainController.h"
#include "shell/uMainMenu.h"
#include "shell/uMainSettingsFile.h"
#include "shell/uToolbarLayout.h"

namespace {

// Splits the comma-separated default list, then appends words such as "m7" for tags from 1 to 72
// that have a menu caption, leaving out the panels and profiles tags. It stops at 20 additions, or
// earlier if the tags run out.
std::vector<std::string> ToolbarWords() {
    std::vector<std::string> words;
    std::stringstream s(TMainController::kDefaultToolbar);
    for (std::string w; std::getline(s, w, ',');)
        words.push_back(w);
    int added = 0;
    for (int tag = 1; tag <= 72 && added < 20; ++tag)
        if (tag != kPanelsTag && tag != kProfilesTag && !MenuCaptionOf(tag).empty()) {
            words.push_back("m" + std::to_string(tag));
            ++added;
        }
    return words;
}

// Toolbar words keep their own index, menu words become 100 plus their tag (tag 5 gives 105), and
// -1 marks a word that is neither. Tag 0 counts as no menu command.
int32_t Resolve(const std::string& W) {
    const int32_t i = ToolbarWordIndex(W);
    if (i >= 0) return i;
    const int32_t tag = MenuWordTag(W);
    return tag ? 100 + tag : -1;
}

void BM_ToolbarLayout40Widths(benchmark::State& State) {
    const auto words = ToolbarWords();
    for (auto _ : State) {
        for (int i = 0; i < 40; ++i) {
            // Words are resolved again for each width, so one iteration times 40 lookups plus
            // layouts, from 400 up to 1960 wide.
            const auto entries = ResolveToolbarItems(words, Resolve);
            const std::vector<int32_t> widths(entries.size(), 44);
            benchmark::DoNotOptimize(LayoutToolbarItems(entries, widths, 400 + 40 * i, 28, {}));
        }
    }
}
BENCHMARK(BM_ToolbarLayout40Widths)->Unit(benchmark::kMicrosecond);

// The baseline: one 60 Hz frame.
void BM_Frame60Hz(benchmark::State& State) {
    for (auto _ : State)
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
}
// Compare by wall-clock time, since a sleeping thread uses hardly any CPU time.
BENCHMARK(BM_Frame60Hz)->Unit(benchmark::kMicrosecond)->Iterations(20);

std::string FileWith50Profiles() {
    const std::string file = (std::filesystem::temp_directory_path() / "bench_shell.cfg").string();
    std::ofstream f(file);
    for (int p = 0; p < 50; ++p) {
        f << "[Profile.P" << p << "]\n";
        for (int k = 0; k < 40; ++k)
            f << "Key" << k << "=" << k * 1.5 << "\n";
    }
    // The stream's destructor flushes and closes the file on return, before a caller reads or
    // replaces it.
    return file;
}

void BM_SaveShellSettings(benchmark::State& State) {
    const std::string file = FileWith50Profiles();
    TShellSettings s;
    s.Toolbar = ToolbarWords();
    int n = 0;
    for (auto _ : State) {
        // The value cycles through 0.01 to 0.99 and then 0, so two successive saves never carry
        // the same one.
        s.ReticleX = (++n % 100) / 100.0; // a change every time, so that the file is written
        benchmark::DoNotOptimize(SaveShellSettings(file, s, true));
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_SaveShellSettings)->Unit(benchmark::kMicrosecond);

void BM_FwriteRenameSameBytes(benchmark::State& State) {
    const std::string file = FileWith50Profiles();
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    // The temporary file sits in the same folder, so the rename replaces the target without
    // copying data across file systems.
    const std::string tmp = file + ".tmp";
    for (auto _ : State) {
        FILE* f = std::fopen(tmp.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        // Closing flushes the buffered bytes, which must happen before the rename; nothing here
        // forces them to disk.
        std::fclose(f);
        std::rename(tmp.c_str(), file.c_str());
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_FwriteRenameSameBytes)->Unit(benchmark::kMicrosecond);

} // namespace
