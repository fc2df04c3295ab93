// libFuzzer target: ParsePo on arbitrary catalogue bytes. Every translation it keeps must carry
// the printf conversions of its English text (a format call would otherwise read the wrong
// arguments) and be keyed by the text's line-feed form.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "uTranslate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(Data), Size));
    TStringHash table, reverse;
    ParsePo(in, table, &reverse);
    for (const auto& [id, str] : table) {
        if (id.empty() || str.empty()) __builtin_trap();
        if (id.find("\r\n") != std::string::npos) __builtin_trap();
        if (PrintfConversions(id) != PrintfConversions(str)) __builtin_trap();
    }
    for (const auto& [str, id] : reverse)
        if (str.empty() || id.empty()) __builtin_trap();
    return 0;
}
