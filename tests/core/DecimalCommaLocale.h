// Runs a test under a locale whose decimal separator is a comma (de_DE.UTF-8), restoring "C"
// when the scope ends, so that number texts can be shown not to follow the user's locale.
#pragma once

#include <clocale>
#include <locale>
#include <string>

#include "TestSupport.h"

class DecimalCommaLocale {
public:
    DecimalCommaLocale() {
        ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        if (ok_) std::locale::global(std::locale("de_DE.UTF-8"));
    }
    ~DecimalCommaLocale() {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
    }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Skips (or, under ./test.sh, fails) when the machine lacks the locale.
#define REQUIRE_DECIMAL_COMMA(loc)                                                                 \
    do {                                                                                           \
        if (!(loc).ok()) {                                                                         \
            if (::zorvtest::OraclesRequired()) FAIL() << "locale de_DE.UTF-8 is missing";          \
            GTEST_SKIP() << "locale de_DE.UTF-8 is missing (run ./test.sh, which creates it)";     \
        }                                                                                          \
        ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");                             \
    } while (0)
