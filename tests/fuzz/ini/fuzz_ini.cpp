// libFuzzer target: an ini file read, written back and read again must give the same sections,
// keys and values; reading numbers and dates out of every value must not misbehave.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../../core/IniContent.h"
#include "uIniFiles.h"

namespace {

// Writes its content back even when nothing was changed.
class TRewrite : public TQxMemIniFile {
public:
    using TQxMemIniFile::TQxMemIniFile;
    void Rewrite() {
        FModified = true;
        UpdateFile();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const std::string name = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/zorv-fuzz-ini-" + std::to_string(::getpid()) +
               ".cfg";
    }();
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
        std::fwrite(Data, 1, Size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    try {
        std::vector<std::string> first;
        {
            TRewrite ini(name);
            first = IniContent(ini);
            for (const std::string& s : ini.ReadSections())
                for (const std::string& k : ini.ReadSection(s)) {
                    (void)ini.ReadInteger(s, k, 0);
                    (void)ini.ReadInt64(s, k, 0);
                    (void)ini.ReadFloat(s, k, 0);
                    (void)ini.ReadBool(s, k, false);
                    (void)ini.ReadDateTime(s, k, 0);
                    (void)ini.ReadTime(s, k, 0);
                }
            ini.Rewrite();
        }
        TQxMemIniFile again(name);
        if (IniContent(again) != first) __builtin_trap(); // the rewrite moved or lost a key
    } catch (const EIniFileError&) {
    }
    std::remove(name.c_str());
    return 0;
}
