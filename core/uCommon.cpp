/*
 * Implements the shared clock, calendar and text helpers. The current time is read from the system
 * clock and converted through Unix time, while TickCount64 uses the steady clock, whose values
 * suit intervals and say nothing about the date. Calendar conversions go through a whole number of
 * days since 1970-01-01, with two functions that are each other's inverse. The case helpers change
 * ASCII letters alone, so UTF-8 text keeps its other bytes.
 */
#include "uCommon.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace {

// Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from 1 March, which puts the leap day at its end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the March-based year, from 0. For 1 May the month index is 2 and (153 * 2 + 2) / 5 =
    // 61, the days of March and April.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Leap days are taken out before dividing. Day 1460 of an era gives 1459 / 365 = 3, and day
    // 365 of that year is 29 February.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yy + (m <= 2));
}

} // namespace

TDateTime NowUTC() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return DateTimeFromUnix(double(us) / 1e6);
}

TDateTime NowLocal() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const std::time_t secs = std::time_t(us / 1000000);
    std::tm local{};
    localtime_r(&secs, &local);
    // tm_gmtoff is the local offset east of UTC in seconds at this moment, daylight saving
    // included.
    return DateTimeFromUnix(double(us) / 1e6 + double(local.tm_gmtoff));
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    const int64_t days = DaysFromCivil(year, unsigned(month), unsigned(day));
    return kUnixEpochAsDateTime + double(days) +
           (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / 86400000.0;
}

void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond) {
    // Work in whole milliseconds so that a time just below midnight does not round into a
    // 24:00:00 of the same day.
    const int64_t totalMs = int64_t(std::llround((t - kUnixEpochAsDateTime) * 86400000.0));
    int64_t days = totalMs / 86400000;
    int64_t msOfDay = totalMs % 86400000;
    // Integer division truncates towards zero, so times before 1970 leave a negative remainder.
    // One millisecond before the epoch becomes day -1 with 86399999 ms, which is 23:59:59.999.
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    CivilFromDays(days, year, month, day);
    hour = int(msOfDay / 3600000);
    minute = int(msOfDay / 60000 % 60);
    second = int(msOfDay / 1000 % 60);
    millisecond = int(msOfDay % 1000);
}

int64_t TickCount64() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void NewDoubleImage(TDoubleImage& Img, int32_t Width, int32_t Height, double Value) {
    Img.clear();
    // Negative sizes count as 0. A width of 0 still gives Height empty rows.
    if (Width < 0) Width = 0;
    if (Height < 0) Height = 0;
    Img.assign(size_t(Height), std::vector<double>(size_t(Width), Value));
}

bool AsciiSameText(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        char a = A[i], b = B[i];
        if (a >= 'A' && a <= 'Z') a = char(a + 32);
        if (b >= 'A' && b <= 'Z') b = char(b + 32);
        if (a != b) return false;
    }
    return true;
}

std::string AsciiLowerCase(std::string S) {
    for (char& c : S)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return S;
}

std::string AsciiUpperCase(std::string S) {
    for (char& c : S)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return S;
}

std::string TrimText(const std::string& S) {
    size_t b = 0, e = S.size();
    while (b < e && (unsigned char)S[b] <= ' ') ++b;
    while (e > b && (unsigned char)S[e - 1] <= ' ') --e;
    return S.substr(b, e - b);
}
