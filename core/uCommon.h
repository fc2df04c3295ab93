// Types and helpers that every unit of the suite shares: the base exception, the date-time
// type and the floating-point image plane.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Base of every failure the suite raises; the message is the user text.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// Days since 1899-12-30 00:00, the fractional part being the time of day.
using TDateTime = double;

// Unix time (seconds since 1970-01-01 UTC) <-> TDateTime.
constexpr double kUnixEpochAsDateTime = 25569.0;
inline TDateTime DateTimeFromUnix(double unixSeconds) { return kUnixEpochAsDateTime + unixSeconds / 86400.0; }
inline double UnixFromDateTime(TDateTime t) { return (t - kUnixEpochAsDateTime) * 86400.0; }

// The current UTC time and the current local time.
TDateTime NowUTC();
TDateTime NowLocal();

// Calendar date and time of day -> TDateTime (proleptic Gregorian); no range check beyond the
// calendar arithmetic itself.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);
// TDateTime -> calendar parts; milliseconds rounded to the nearest.
void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond);

// Milliseconds of a monotonic clock, the system's "tick counter".
int64_t TickCount64();

// A floating-point image plane: rows of Doubles indexed [row][column].
using TDoubleImage = std::vector<std::vector<double>>;

// Empties Img, then gives it Height rows of Width Doubles all equal to Value.
void NewDoubleImage(TDoubleImage& Img, int32_t Width, int32_t Height, double Value);
// Length of the first row; 0 without rows.
inline int32_t DoubleImageWidth(const TDoubleImage& Img) { return Img.empty() ? 0 : int32_t(Img[0].size()); }
inline int32_t DoubleImageHeight(const TDoubleImage& Img) { return int32_t(Img.size()); }

// Text helpers for the suite's conventions: device paths, settings keys and codes are compared
// without regard to ASCII letter case; TrimText removes every character up to the blank at both ends.
bool AsciiSameText(std::string_view A, std::string_view B);
std::string AsciiLowerCase(std::string S);
std::string AsciiUpperCase(std::string S);
std::string TrimText(const std::string& S);
