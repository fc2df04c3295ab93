/*
 * Speaks the INDI XML protocol over one TCP socket, with a reader thread on one side and calling
 * threads on the other. Received bytes go from ReadLoop through a splitter to HandleElement, which
 * updates the property table, the BLOB queue and the message list; callers query copies of that
 * state or wait for it to change. PropLock guards this shared state, WriteLock keeps outgoing
 * commands whole, LogLock guards the log file and EventLock the wake-up flag. Property commands
 * note the expected values and a busy state before they are sent, so a wait begun afterwards does
 * not see the old state. Connect comes before the commands, and Disconnect ends the reader before
 * the socket is closed.
 */
#include "uIndiClient.h"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "uTcpConnect.h"
#include "uTranslate.h"

// Read by the TIndiClient constructor, so a change affects only clients created afterwards; empty
// means that they start without a log.
std::string IndiProtocolLogPath;

namespace {

// AddMessage drops the oldest lines beyond this number, so the list stays bounded when nobody
// collects the messages.
constexpr int32_t kMaxMessages = 500;
// Limits one recv call, not one element: the splitter joins an element that arrives in several
// pieces.
constexpr size_t kReadChunk = 65536;

// Counts the space and the control characters below it as blank. Without the cast, bytes from 128
// up would be negative where char is signed and would count as blank too, which would damage UTF-8
// text.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) < 33; }

// The quoted attribute of a command line: one blank, the name, "=", the escaped value in quotes.
void AddAttr(std::string& out, const char* name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += IndiEscape(value);
    out += '"';
}

uint64_t NowTick() { return uint64_t(TickCount64()); }

std::string LocalTimeStamp() {
    using namespace std::chrono;
    // Seconds and milliseconds come from this one reading, so they cannot belong to two different
    // seconds.
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Conversions

TIndiState ParseIndiState(std::string_view Text) {
    if (IndiSameText(Text, "Ok")) return ipsOk;
    if (IndiSameText(Text, "Busy")) return ipsBusy;
    if (IndiSameText(Text, "Alert")) return ipsAlert;
    // A missing or unknown state also ends here; ParseSetVector therefore has to check separately
    // whether a state was sent at all.
    return ipsIdle;
}

namespace {
// A plain decimal number with '.' and an optional exponent; 0 when the text is not one.
double ParseDecimal(std::string_view s) {
    // from_chars does not accept a leading plus sign.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must fill the whole text: "12abc" gives 0, not 12.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
    return v;
}
} // namespace

// Accepts a plain decimal or a sexagesimal value whose parts are separated by colons or blanks.
// "-10:30:00" becomes -(10 + 30/60 + 0/3600) = -10.5.
double ParseIndiNumber(std::string_view Text) {
    std::string_view s = IndiTrim(Text);
    bool sexagesimal = false;
    for (const char c : s)
        if (c == ':' || IsBlank(c)) sexagesimal = true;
    if (!sexagesimal) return ParseDecimal(s);
    bool negative = false;
    // The sign is taken off first and applied to the sum, so the minutes and seconds count in the
    // same direction as the degrees. "-0:30" gives -0.5, although its first part alone is just
    // zero.
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    double result = 0, scale = 1;
    size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the last part just
    // as a separator does.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ':' || IsBlank(s[i])) {
            result += ParseDecimal(s.substr(start, i - start)) / scale;
            scale *= 60;
            start = i + 1;
        }
    }
    return negative ? -result : result;
}

// Fifteen significant digits keep a decimal entered by the user readable: 0.1 goes out as 0.1 and
// not with the rounding digits of its binary form.
std::string FormatIndiNumber(double Value) { return fmt::format("{:.15g}", Value); }

namespace {
// Maps a character to its 6-bit value, to -1 when it is to be skipped, or to -2 for the padding
// sign. Both marks are negative, so ORing several entries and testing the sign finds either of
// them in one comparison.
struct TBase64Table {
    int8_t v[256];
    constexpr TBase64Table() : v() {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(a[i])] = int8_t(i);
        v[static_cast<unsigned char>('=')] = -2;
    }
};
constexpr TBase64Table kB64;

#if defined(__x86_64__)
// 32 characters to 24 bytes per step while every character is in the alphabet (the usual case for
// image BLOBs); answers how many characters it consumed. Needs 8 bytes of slack behind the output.
__attribute__((target("avx2"))) size_t DecodeBlocksAvx2(const unsigned char* s, size_t n, uint8_t*& d) {
    // The low and the high half of a character each select a bit set from these two tables. A
    // character is in the alphabet exactly when its two sets have no bit in common, so one test
    // covers 32 characters.
    const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                             -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    // Shifting 32-bit units moves bits of the neighbouring byte into the upper half, and the mask
    // leaves one of them. It does no harm, because the shuffle looks only at bit 7 and the low
    // four bits of an index.
    const __m256i mask2F = _mm256_set1_epi8(0x2f);
    // After the multiplications each 32-bit unit holds three bytes with the first one highest,
    // hence the order 2, 1, 0. The -1 entries put four zero bytes at the end of each 16-byte half.
    const __m256i packShuffle = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                                 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    // The byte shuffle cannot cross the 16-byte halves, so this joins the 12 useful bytes of each
    // half into 24 contiguous ones.
    const __m256i packPermute = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
    size_t i = 0;
    // Each store writes 32 bytes though only 24 count. With 48 characters left there are at least
    // 36 bytes of output still to come, so the surplus stays inside the buffer and is overwritten
    // later.
    while (i + 48 <= n) {
        __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask2F);
        const __m256i loNibbles = _mm256_and_si256(in, mask2F);
        const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
        const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
        // Nothing of this block has been stored and neither i nor d has moved, so the caller can
        // decode the same characters again in smaller steps.
        if (!_mm256_testz_si256(lo, hi)) break; // a character outside the alphabet
        const __m256i eq2F = _mm256_cmpeq_epi8(in, mask2F);
        // '+' and '/' share the high half 2 but need different offsets. The comparison yields -1
        // for '/', which moves it to the neighbouring entry: 47 + 16 = 63, while '+' gets 43 + 19
        // = 62.
        const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
        in = _mm256_add_epi8(in, roll);
        // Two multiply-and-add steps join four 6-bit values into 24 bits: first a * 64 + b, then
        // ab * 4096 + cd. "TWFu" has the values 19, 22, 5, 46, which give 1238 and 366, then
        // 0x4D616E, the bytes of "Man".
        const __m256i ab = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
        __m256i out = _mm256_madd_epi16(ab, _mm256_set1_epi32(0x00011000));
        out = _mm256_shuffle_epi8(out, packShuffle);
        out = _mm256_permutevar8x32_epi32(out, packPermute);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), out);
        d += 24;
        i += 32;
    }
    return i;
}

// The same with 64 characters to 48 bytes per step, where the CPU has byte permutes (VBMI).
struct TBase64Lut128 {
    // Both halves are loaded with aligned 64-byte loads, which fault on an address that is not a
    // multiple of 64.
    alignas(64) int8_t v[128];
    TBase64Lut128() {
        // Skipped characters and padding become one value with bit 7 set, the bit that the mask in
        // DecodeBlocksVbmi collects. Both therefore end the fast run, and the scalar loop tells
        // them apart.
        for (int i = 0; i < 128; ++i) v[i] = kB64.v[i] < 0 ? int8_t(-128) : kB64.v[i];
    }
};

// GCC 12's own intrinsic header trips -Wmaybe-uninitialized on its undefined source operand.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t DecodeBlocksVbmi(const unsigned char* s, size_t n,
                                                                               uint8_t*& d) {
    static const TBase64Lut128 lut;
    // Takes the three useful bytes of each 32-bit unit in reverse order. The 16 entries at the end
    // are mere filler: their bytes do not count and lie where the next output goes.
    alignas(64) static const uint8_t packIndex[64] = {
        2,  1,  0,  6,  5,  4,  10, 9,  8,  14, 13, 12, 18, 17, 16, 22, 21, 20, 26, 25, 24, 30,
        29, 28, 34, 33, 32, 38, 37, 36, 42, 41, 40, 46, 45, 44, 50, 49, 48, 54, 53, 52, 58, 57,
        56, 62, 61, 60, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
    const __m512i lutLo = _mm512_load_si512(lut.v);
    const __m512i lutHi = _mm512_load_si512(lut.v + 64);
    const __m512i pack = _mm512_load_si512(packIndex);
    size_t i = 0;
    // Four blocks at a time make 192 bytes, written as three whole 64-byte stores.
    alignas(64) static const uint8_t join[3][64] = {
        {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 18, 17, 16, 22,
         21, 20, 26, 25, 24, 30, 29, 28, 34, 33, 32, 38, 37, 36, 42, 41,
         40, 46, 45, 44, 50, 49, 48, 54, 53, 52, 58, 57, 56, 62, 61, 60,
         66, 65, 64, 70, 69, 68, 74, 73, 72, 78, 77, 76, 82, 81, 80, 86},
        {21, 20, 26, 25, 24, 30, 29, 28, 34, 33, 32, 38, 37, 36, 42, 41,
         40, 46, 45, 44, 50, 49, 48, 54, 53, 52, 58, 57, 56, 62, 61, 60,
         66, 65, 64, 70, 69, 68, 74, 73, 72, 78, 77, 76, 82, 81, 80, 86,
         85, 84, 90, 89, 88, 94, 93, 92, 98, 97, 96, 102, 101, 100, 106, 105},
        {40, 46, 45, 44, 50, 49, 48, 54, 53, 52, 58, 57, 56, 62, 61, 60,
         66, 65, 64, 70, 69, 68, 74, 73, 72, 78, 77, 76, 82, 81, 80, 86,
         85, 84, 90, 89, 88, 94, 93, 92, 98, 97, 96, 102, 101, 100, 106, 105,
         104, 110, 109, 108, 114, 113, 112, 118, 117, 116, 122, 121, 120, 126, 125, 124}};
    // Indexes from 64 up select from the second source register. The three stores thus take 48 +
    // 16, 32 + 32 and 16 + 48 bytes from neighbouring blocks, together 4 * 48 = 192 without a gap.
    const __m512i j0 = _mm512_load_si512(join[0]);
    const __m512i j1 = _mm512_load_si512(join[1]);
    const __m512i j2 = _mm512_load_si512(join[2]);
    while (i + 288 <= n) {
        __m512i abc[4];
        __mmask64 bad = 0;
        // Faults are collected over the four blocks and tested before the first store. When one is
        // found the whole round is dropped, and the 64-character loop below still takes the good
        // blocks in front of it.
        for (int k = 0; k < 4; ++k) {
            const __m512i in = _mm512_loadu_si512(s + i + 64 * k);
            // The lookup uses only the low seven bits of a character, so a byte from 128 up would
            // pass for an ASCII one. ORing the character itself into the test catches it.
            const __m512i values = _mm512_permutex2var_epi8(lutLo, in, lutHi);
            bad |= _mm512_movepi8_mask(_mm512_or_si512(in, values));
            const __m512i ab = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
            abc[k] = _mm512_madd_epi16(ab, _mm512_set1_epi32(0x00011000));
        }
        if (bad) break;
        _mm512_storeu_si512(d, _mm512_permutex2var_epi8(abc[0], j0, abc[1]));
        _mm512_storeu_si512(d + 64, _mm512_permutex2var_epi8(abc[1], j1, abc[2]));
        _mm512_storeu_si512(d + 128, _mm512_permutex2var_epi8(abc[2], j2, abc[3]));
        d += 192;
        i += 256;
    }
    // One step stores 64 bytes of which 48 count. With 96 characters left there is room for at
    // least 72, so the store cannot pass the end of the output.
    while (i + 96 <= n) {
        const __m512i in = _mm512_loadu_si512(s + i);
        const __m512i values = _mm512_permutex2var_epi8(lutLo, in, lutHi);
        // Bit 7 of the character (not ASCII) or of its value (not in the alphabet) ends the run.
        if (_mm512_movepi8_mask(_mm512_or_si512(in, values))) break;
        const __m512i ab = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
        const __m512i abc = _mm512_madd_epi16(ab, _mm512_set1_epi32(0x00011000));
        _mm512_storeu_si512(d, _mm512_permutexvar_epi8(pack, abc));
        d += 48;
        i += 64;
    }
    return i;
}
#pragma GCC diagnostic pop

// Set during static initialisation. A decode that ran earlier would read false here and take the
// scalar path, with the same result.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
const bool kHasVbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
#endif
} // namespace

// Decodes into Out, replacing its contents, and answers the number of bytes. Whole blocks go
// through the fast paths; the character loop deals with line breaks, padding and the tail and then
// returns to the fast paths. Characters outside the alphabet are skipped, and the first '=' ends
// the text.
int64_t IndiBase64Decode(std::string_view Text, TIndiBytes& Out) {
    const size_t n = Text.size();
    // The extra 3 bytes cover an incomplete last group: 7 characters reserve 1 * 3 + 3 = 6 bytes,
    // of which 5 are used. The buffer is cut to the real length at the end.
    Out.resize(n / 4 * 3 + 3);
    const auto* s = reinterpret_cast<const unsigned char*>(Text.data());
    uint8_t* d = Out.data();
    uint32_t acc = 0;
    int bits = 0;
    size_t i = 0;
    while (i < n) {
        // The fast paths write whole bytes straight to d, so they may start only when no bits are
        // pending in acc. This is the case again after every fourth alphabet character, so a line
        // break costs just a few slow steps.
        if (bits == 0) {
#if defined(__x86_64__)
            // The paths run one after the other, not as alternatives: the narrower one continues
            // at the i and d where the wider one stopped.
            const int level = IndiSimdLevel();
            if (level >= 2 && kHasVbmi) i += DecodeBlocksVbmi(s + i, n - i, d);
            if (level >= 1 && kHasAvx2) i += DecodeBlocksAvx2(s + i, n - i, d);
#endif
            // Whole groups of four alphabet characters, the common case, in one step each.
            while (i + 8 <= n) {
                const int32_t a0 = kB64.v[s[i]], a1 = kB64.v[s[i + 1]], a2 = kB64.v[s[i + 2]],
                              a3 = kB64.v[s[i + 3]], b0 = kB64.v[s[i + 4]], b1 = kB64.v[s[i + 5]],
                              b2 = kB64.v[s[i + 6]], b3 = kB64.v[s[i + 7]];
                // One negative entry makes the OR negative. The group is then left to the
                // character loop, which can tell a blank from padding.
                if ((a0 | a1 | a2 | a3 | b0 | b1 | b2 | b3) < 0) break;
                const uint32_t x = uint32_t(a0) << 18 | uint32_t(a1) << 12 | uint32_t(a2) << 6 | uint32_t(a3);
                const uint32_t y = uint32_t(b0) << 18 | uint32_t(b1) << 12 | uint32_t(b2) << 6 | uint32_t(b3);
                d[0] = uint8_t(x >> 16);
                d[1] = uint8_t(x >> 8);
                d[2] = uint8_t(x);
                d[3] = uint8_t(y >> 16);
                d[4] = uint8_t(y >> 8);
                d[5] = uint8_t(y);
                d += 6;
                i += 8;
            }
            // The fast paths may have used up the text, and the read below would then go past its
            // end.
            if (i >= n) break;
        }
        const int32_t v = kB64.v[s[i++]];
        // Bits still pending are dropped here. "TWE=" brings 18 bits, which give the two bytes
        // "Ma" and leave two bits that belong to no byte.
        if (v == -2) break;
        if (v < 0) continue;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *d++ = uint8_t(acc >> bits);
            // Keeps only the bits that have not been written yet, six at most.
            acc &= (1u << bits) - 1;
        }
    }
    const int64_t count = d - Out.data();
    Out.resize(size_t(count));
    return count;
}

// Tests the beginning only, so a format with a further suffix such as ".stream.z" counts as a
// stream as well.
bool IsIndiStreamFormat(std::string_view Format) {
    return Format.size() >= 7 && IndiSameText(Format.substr(0, 7), ".stream");
}

// Answers the position of the first element with exactly this name, or -1. The same positions are
// used by ElementNames and OnSwitchIndex.
int32_t TIndiProp::IndexOfElement(std::string_view AName) const {
    for (size_t i = 0; i < Elements.size(); ++i)
        if (Elements[i].Name == AName) return int32_t(i);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Life cycle, transport

TIndiClient::TIndiClient() {
    // Opened before there is a connection, so the log also holds the connection attempt.
    if (!IndiProtocolLogPath.empty()) OpenLog(IndiProtocolLogPath);
}

TIndiClient::~TIndiClient() {
    // The reader thread uses the members and writes to the log, so it has to end before the log is
    // closed and the members are destroyed.
    Disconnect();
    OpenLog(std::string());
}

// Call it only when no reader is running: once a descriptor is closed, the system may give its
// number to another file, and a late recv would read from that. The -1 makes a second call
// harmless.
void TIndiClient::CloseSocket() {
    if (Socket >= 0) {
        ::close(Socket);
        Socket = -1;
    }
}

namespace {

// After 10 idle seconds the system probes the peer every 5 seconds. A server that vanished without
// closing the connection thus makes recv fail in the end, which otherwise might not happen while
// nothing is sent. The results are not checked, as the connection also works without probes.
void SetIndiKeepAlive(int fd) {
    int on = 1, idle = 10, interval = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
}

} // namespace

// Ends an earlier session first. Its properties, BLOBs and messages stay in place until they are
// redefined, deleted or taken. A failure is thrown as EIndiError with host and port and leaves the
// client unconnected.
void TIndiClient::Connect(const std::string& AHost, int32_t APort, int32_t TimeoutMs) {
    Disconnect();
    FHost = AHost;
    FPort = APort;
    {
        std::lock_guard<std::mutex> g(PropLock);
        FLastError.clear();
    }
    LogLine("--", fmt::sprintf("connect %s:%d", AHost, APort));
    int fd = -1;
    try {
        fd = ConnectTcp(AHost, APort, TimeoutMs);
    } catch (const std::exception& e) {
        throw EIndiError(fmt::sprintf("INDI %s:%d – %s", AHost, APort, e.what()));
    }
    // With 200 ms timeouts a blocked recv returns often enough for ReadLoop to look at StopReader,
    // and a blocked send returns so that SendXml can apply its own time limit.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SetIndiKeepAlive(fd);
    Socket = fd;
    {
        std::lock_guard<std::mutex> g(PropLock);
        // Has to be set before the thread starts. ReadLoop clears it when it ends, and setting it
        // afterwards could mark a connection as alive that the server has already closed.
        Running = true;
    }
    StopReader = false;
    Reader = std::make_unique<TIndiReader>(this);
    try {
        Reader->Start();
    } catch (const std::exception& e) {
        // Without a running reader nobody would notice a lost connection, so everything is undone
        // before the error goes on.
        Reader.reset();
        CloseSocket();
        std::lock_guard<std::mutex> g(PropLock);
        Running = false;
        throw EIndiError(fmt::sprintf("INDI %s:%d – %s", AHost, APort, e.what()));
    }
}

void TIndiReader::Execute() { Client->ReadLoop(); }

// The order matters: StopReader is set first so that ReadLoop does not record our own shutdown as
// an error, the shutdown wakes it, and the socket is closed only after the thread has ended. It
// waits for the reader thread, so that thread must not call it. Calling it again does nothing.
void TIndiClient::Disconnect() {
    if (Reader) {
        StopReader = true;
        if (Socket >= 0) ::shutdown(Socket, SHUT_RDWR); // wakes a read at once
        Reader->WaitFor();
        Reader.reset();
    }
    CloseSocket();
    std::lock_guard<std::mutex> g(PropLock);
    Running = false;
}

// Tells whether the reader is still running. It turns false when the server closes the connection,
// although the descriptor stays open until Disconnect.
bool TIndiClient::Connected() const {
    std::lock_guard<std::mutex> g(PropLock);
    return Running;
}

std::string TIndiClient::LastError() const {
    std::lock_guard<std::mutex> g(PropLock);
    return FLastError;
}

uint64_t TIndiClient::UpdateCount() const {
    std::lock_guard<std::mutex> g(PropLock);
    return FUpdateCount;
}

std::string TIndiClient::LogPath() const {
    std::lock_guard<std::mutex> g(LogLock);
    return FLogPath;
}

void TIndiClient::RaiseNoConnection() const {
    throw EIndiError(Translate("INDI: no connection to the server ") + LastError());
}

// Sends the whole text or throws. Call it without holding PropLock, because Connected and
// LastError take that mutex and it cannot be locked twice by one thread.
void TIndiClient::SendXml(const std::string& Text) {
    if (Socket < 0 || !Connected()) RaiseNoConnection();
    LogLine("->", Text);
    // Held until the last byte is out, since send may accept only a part and commands from two
    // threads would otherwise be mixed within one element.
    std::lock_guard<std::mutex> g(WriteLock);
    const int64_t start = TickCount64();
    size_t sent = 0;
    while (sent < Text.size()) {
        // MSG_NOSIGNAL turns writing to a closed connection into an error code; by default the
        // signal SIGPIPE would end the process.
        const ssize_t n = ::send(Socket, Text.data() + sent, Text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) RaiseNoConnection();
        // The 10 seconds count from the start of the command, not from the last progress, and are
        // looked at only when a send has accepted nothing.
        if (TickCount64() - start > 10000) throw EIndiError(Translate("INDI: socket write – timeout"));
        if (!Connected()) RaiseNoConnection();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TIndiClient::SignalUpdate() {
    {
        std::lock_guard<std::mutex> g(EventLock);
        // The flag remembers a signal that comes while nobody waits, so an update between a
        // caller's check and its wait is not lost.
        EventSet = true;
    }
    EventCond.notify_all();
}

// Answers true when an update was signalled since the last wait, or is signalled within the time;
// a negative time only polls. The flag is used up by the first thread that sees it, so with
// several waiting threads the others may sleep on. The wait functions below therefore use short
// waits and look at the state again.
bool TIndiClient::WaitForUpdate(int32_t Milliseconds) {
    std::unique_lock<std::mutex> g(EventLock);
    const bool set = EventCond.wait_for(g, std::chrono::milliseconds(std::max(0, Milliseconds)),
                                        [this] { return EventSet; });
    EventSet = false;
    return set;
}

// Body of the reader thread: it receives, splits and handles elements until Disconnect asks it to
// stop, the server closes, or an error ends the stream. On each of these ways it clears Running
// and wakes the waiting threads.
void TIndiClient::ReadLoop() {
    try {
        // Local to the run, so half an element left from an earlier connection cannot be joined to
        // the new stream.
        TIndiXmlSplitter splitter;
        std::vector<char> buf(kReadChunk);
        std::string element;
        while (!StopReader) {
            const ssize_t n = ::recv(Socket, buf.data(), buf.size(), 0);
            if (n > 0) {
                splitter.Append(buf.data(), n);
                // One chunk may complete several elements or none, so the splitter is emptied
                // before more is read.
                while (splitter.NextElement(element)) {
                    try {
                        // A broken element limit goes on to the outer handler and ends the
                        // connection. Other errors concern just this element: they become a
                        // message and the next element is handled.
                        HandleElement(std::move(element), &splitter.LongestRun());
                    } catch (const EIndiXmlLimit&) {
                        throw;
                    } catch (const std::exception& e) {
                        AddMessage(std::string(), Translate("INDI message processing error: ") + e.what());
                    }
                    // The string has been moved from, so its contents are unspecified; the
                    // splitter gets a fresh one.
                    element = std::string();
                }
                continue;
            }
            if (n == 0) {
                // Our own shutdown in Disconnect also makes recv return 0, and that is not an
                // error to report.
                if (!StopReader) {
                    std::lock_guard<std::mutex> g(PropLock);
                    FLastError = Translate("server closed the connection");
                }
                break;
            }
            // Saved at once, because later calls may change errno.
            const int err = errno;
            // A timeout or a signal is no failure; the loop goes round and looks at StopReader
            // again.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == 0) continue;
            if (!StopReader) {
                std::lock_guard<std::mutex> g(PropLock);
                FLastError = Translate("socket read error ") + std::to_string(err);
            }
            break;
        }
    } catch (const std::exception& e) {
        // A stream that breaks the element limits is not INDI: drop the connection.
        LogLine("--", e.what());
        std::lock_guard<std::mutex> g(PropLock);
        FLastError = e.what();
    }
    // Only shuts the connection down. The descriptor is left to Disconnect, because a sender may
    // still be using its number.
    if (!StopReader && Socket >= 0) ::shutdown(Socket, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> g(PropLock);
        // Cleared before the signal below, so a waiting thread that wakes up finds the connection
        // gone instead of going back to sleep.
        Running = false;
    }
    SignalUpdate();
}

void TIndiClient::AddMessage(const std::string& Device, const std::string& Text) {
    std::lock_guard<std::mutex> g(PropLock);
    // Takes PropLock itself, so it must not be called with that lock held. When the list has grown
    // to 501 entries, the oldest one is removed below.
    Messages.push_back(Device.empty() ? Text : Device + ": " + Text);
    if (Messages.size() > size_t(kMaxMessages))
        Messages.erase(Messages.begin(), Messages.begin() + ptrdiff_t(Messages.size() - kMaxMessages));
}

// Appends to Destination without clearing it and empties the list, so each message is delivered
// once.
void TIndiClient::TakeMessages(std::vector<std::string>& Destination) {
    std::lock_guard<std::mutex> g(PropLock);
    for (auto& m : Messages) Destination.push_back(std::move(m));
    Messages.clear();
}

// ---------------------------------------------------------------------------------------------
// Protocol log

void TIndiClient::OpenLog(const std::string& Path) {
    // Closes the current log and opens a new one; an empty path only closes. If the file cannot be
    // opened, logging stays off without an error.
    std::lock_guard<std::mutex> g(LogLock);
    if (LogFile) {
        std::fclose(LogFile);
        LogFile = nullptr;
    }
    LogOpen = false;
    FLogPath = Path;
    if (Path.empty()) return;
    namespace fs = std::filesystem;
    std::string name = Path;
    std::error_code ec;
    // An existing log is kept and a free number is looked for: "indi.log" is followed by
    // "indi-2.log", then "indi-3.log". When the numbers up to 50 are taken, the last name is used
    // and that file is overwritten.
    if (fs::exists(name, ec)) {
        const fs::path p(Path);
        const std::string ext = p.extension().string();
        const std::string stem = Path.substr(0, Path.size() - ext.size());
        for (int n = 2; n <= 50; ++n) {
            name = stem + "-" + std::to_string(n) + ext;
            if (!fs::exists(name, ec)) break;
        }
    }
    LogFile = std::fopen(name.c_str(), "wb");
    if (!LogFile) return;
    // LogPath now reports the numbered name that is really being written.
    FLogPath = name;
    LogOpen = true;
}

void TIndiClient::LogLine(const char* Mark, std::string_view Text) {
    // Leaves before any formatting is done. LogFile is tested again under the lock, because the
    // log may be closed in the meantime.
    if (!LogOpen) return;
    std::string line;
    // An image BLOB can be many megabytes long, so only the text up to the end of its opening tag
    // is logged, followed by the number of characters left out.
    const size_t blob = Text.find("<oneBLOB");
    const size_t gt = blob == std::string_view::npos ? blob : Text.find('>', blob);
    if (gt != std::string_view::npos) {
        line.assign(Text.substr(0, gt + 1));
        line += "..." + fmt::sprintf(Translate("[%d characters]"), int64_t(Text.size() - gt - 1)) +
                "...</oneBLOB></setBLOBVector>";
    } else {
        // Takes one character more than the limit, so the test below can tell a cut text from one
        // of exactly 4000 characters.
        line.assign(Text.substr(0, std::min<size_t>(Text.size(), 4001)));
    }
    if (line.size() > 4000) {
        line.resize(4000);
        line += "...";
    }
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    const std::string stamp = LocalTimeStamp();
    std::lock_guard<std::mutex> g(LogLock);
    if (!LogFile) return;
    std::fprintf(LogFile, "%s %s %s\n", stamp.c_str(), Mark, line.c_str());
    // Written out line by line, so the last lines are in the file even if the program crashes.
    std::fflush(LogFile);
}

// ---------------------------------------------------------------------------------------------
// Received elements

void TIndiClient::HandleElement(std::string&& ElementText, const TIndiTextRun* Known) {
    LogLine("<-", ElementText);
    // A BLOB's base64 text stays in the element text rather than being copied into the tree;
    // the element text is released as soon as it has been decoded (ReceiveBlobs) or handled.
    std::string text = std::move(ElementText);
    std::unique_ptr<TIndiNode> node = ParseIndiXml(text, true, Known);
    // Without a node there is nothing to apply; the update count stays as it is and nobody is
    // woken.
    if (!node) return;
    const std::string& n = node->Name;
    // The position in these two lists is cast to TIndiPropKind, so their order must match that of
    // the enumeration.
    static const char* const kDef[] = {"defNumberVector", "defSwitchVector", "defTextVector", "defLightVector",
                                       "defBLOBVector"};
    static const char* const kSet[] = {"setNumberVector", "setSwitchVector", "setTextVector", "setLightVector",
                                       "setBLOBVector"};
    bool isMessage = false;
    bool handled = false;
    for (int k = 0; k < 5 && !handled; ++k) {
        if (n == kDef[k]) {
            ParseVector(*node, TIndiPropKind(k));
            handled = true;
        } else if (n == kSet[k]) {
            ParseSetVector(*node, TIndiPropKind(k));
            handled = true;
        }
    }
    if (!handled) {
        if (n == "delProperty") {
            DeleteProperty(*node);
        } else if (n == "message") {
            isMessage = true;
            AddMessage(node->Attribute("device"), node->Attribute("message"));
        }
    }
    // Other elements may carry a message text too. A "message" element is left out here because
    // its text has been added above and would appear twice.
    if (!isMessage) {
        const std::string msg = node->Attribute("message");
        if (!msg.empty()) AddMessage(node->Attribute("device"), msg);
    }
    // The tree is released first because its contents may still refer to the element text.
    node.reset();
    text = std::string();
    {
        std::lock_guard<std::mutex> g(PropLock);
        // Raised after the tables have changed, so a caller who sees a new count also finds the
        // change behind it.
        ++FUpdateCount;
    }
    SignalUpdate();
}

void TIndiClient::ParseVector(const TIndiNode& Element, TIndiPropKind Kind) {
    const std::string device = Element.Attribute("device");
    const std::string name = Element.Attribute("name");
    std::vector<TIndiElem> elems;
    // The elements are built without the lock, so callers do not wait for the parsing; only the
    // exchange below is locked.
    for (const auto& c : Element.Children) {
        if (c->Name.compare(0, 3, "def") != 0) continue;
        TIndiElem e;
        e.Name = c->Attribute("name");
        e.Label = c->Attribute("label", e.Name);
        e.Text = std::string(IndiTrim(c->Content()));
        if (Kind == ipkNumber) {
            e.Number = ParseIndiNumber(c->Content());
            e.Min = ParseIndiNumber(c->Attribute("min", "0"));
            e.Max = ParseIndiNumber(c->Attribute("max", "0"));
            e.Step = ParseIndiNumber(c->Attribute("step", "0"));
        }
        elems.push_back(std::move(e));
    }
    std::lock_guard<std::mutex> g(PropLock);
    TIndiProp* p = FindProp(device, name);
    // A property that is defined again is updated in place, so a name does not appear twice for a
    // device. Its old elements are replaced as a whole.
    if (!p) {
        Props.push_back(std::make_unique<TIndiProp>());
        p = Props.back().get();
    }
    p->Device = device;
    p->Name = name;
    p->Label = Element.Attribute("label", name);
    p->Group = Element.Attribute("group");
    // When the server names no permission, the property counts as read-only.
    p->Perm = Element.Attribute("perm", "ro");
    p->Rule = Element.Attribute("rule");
    p->Kind = Kind;
    p->State = ParseIndiState(Element.Attribute("state"));
    p->Elements = std::move(elems);
}

void TIndiClient::ParseSetVector(TIndiNode& Element, TIndiPropKind Kind) {
    // Comes first for two reasons: it takes PropLock itself, and a caller who sees the new state
    // must already find the image in the queue.
    if (Kind == ipkBlob) ReceiveBlobs(Element);
    const std::string device = Element.Attribute("device");
    const std::string name = Element.Attribute("name");
    // A missing state would be read as idle, and an update that brings only values would then end
    // a busy state too early.
    bool hasState = false;
    for (const auto& a : Element.Attrs)
        if (a.size() >= 6 && IndiSameText(std::string_view(a).substr(0, 6), "state=")) hasState = true;
    const TIndiState state = ParseIndiState(Element.Attribute("state"));
    std::lock_guard<std::mutex> g(PropLock);
    TIndiProp* p = FindProp(device, name);
    // Values for a property that was never defined, or has been deleted, are ignored.
    if (!p) return;
    if (hasState) p->State = state;
    if (Kind == ipkBlob) return;
    for (const auto& c : Element.Children) {
        const int32_t i = p->IndexOfElement(c->Attribute("name"));
        // Elements unknown to the definition are skipped, and known ones that the update does not
        // mention keep their values.
        if (i < 0) continue;
        TIndiElem& e = p->Elements[size_t(i)];
        e.Text = std::string(IndiTrim(c->Content()));
        if (Kind == ipkNumber) {
            e.Number = ParseIndiNumber(c->Content());
            // The default "\x01" marks an attribute that is not there. A plain "0" could not be
            // told from a real limit of zero.
            const std::string mn = c->Attribute("min", "\x01"), mx = c->Attribute("max", "\x01");
            if (mn != "\x01") e.Min = ParseIndiNumber(mn);
            if (mx != "\x01") e.Max = ParseIndiNumber(mx);
        }
    }
}

// Decodes each oneBLOB child and puts it into the queue. A BLOB with a missing, malformed or zero
// size is skipped. One that announces too many bytes throws EIndiXmlLimit, which ReadLoop answers
// by ending the connection.
void TIndiClient::ReceiveBlobs(TIndiNode& Element) {
    const std::string device = Element.Attribute("device");
    const std::string name = Element.Attribute("name");
    for (auto& c : Element.Children) {
        if (c->Name != "oneBLOB") continue;
        TIndiBlob b;
        b.Device = device;
        b.Name = name;
        b.Element = c->Attribute("name");
        b.Format = std::string(IndiTrim(c->Attribute("format")));
        {
            const std::string sz = std::string(IndiTrim(c->Attribute("size")));
            int64_t v = 0;
            const auto r = std::from_chars(sz.data(), sz.data() + sz.size(), v);
            // The size must be a whole number from first to last character; anything else becomes
            // 0 and is skipped below.
            b.Size = (r.ec == std::errc() && r.ptr == sz.data() + sz.size()) ? v : 0;
        }
        if (b.Size < 1) continue;
        // The announced size decides the allocation below: refuse what no camera frame can be.
        if (b.Size > kIndiMaxElementBytes)
            throw EIndiXmlLimit(fmt::sprintf(Translate("INDI: the server announced a BLOB of %d bytes"), b.Size));
        const bool compressed = b.Format.size() > 2 && IndiSameText(b.Format.substr(b.Format.size() - 2), ".z");
        if (compressed) {
            TIndiBytes packed;
            const int64_t got = IndiBase64Decode(c->Content(), packed);
            c->Text = std::string();
            bool ok = got > 0;
            if (ok) {
                b.Data.resize(size_t(b.Size));
                // On the call len is the room in Data, afterwards the unpacked length. Contents
                // larger than announced make uncompress fail instead of writing past the buffer;
                // smaller ones shorten Data.
                uLongf len = uLongf(b.Size);
                ok = ::uncompress(b.Data.data(), &len, packed.data(), uLong(packed.size())) == Z_OK;
                if (ok) b.Data.resize(size_t(len));
            }
            if (!ok) {
                AddMessage(device, Translate("INDI: cannot unpack compressed BLOB ") + b.Format);
                continue;
            }
            // The data is unpacked now, so ".fits.z" is queued as ".fits" and readers need not
            // know about the compression.
            b.Format.resize(b.Format.size() - 2);
        } else {
            // Data takes the length that was really decoded, while Size keeps the announced
            // number.
            IndiBase64Decode(c->Content(), b.Data);
            c->Text = std::string();
        }
        // The time at which decoding finished, not when the exposure was made; DropStaleBlobs
        // compares with it.
        b.Tick = NowTick();
        const bool stream = IsIndiStreamFormat(b.Format);
        // Locked only now: decoding a large image takes time, and queries should not have to wait
        // for it.
        std::lock_guard<std::mutex> g(PropLock);
        // A new stream frame replaces the waiting one of the same device, so a slow reader gets
        // the latest picture and not a growing delay. Still images are queued in order, and the
        // oldest entry goes when MaxBlobs is reached.
        if (stream) {
            Blobs.erase(std::remove_if(Blobs.begin(), Blobs.end(),
                                       [&](const TIndiBlob& x) {
                                           return x.Device == device && IsIndiStreamFormat(x.Format);
                                       }),
                        Blobs.end());
        } else {
            while (Blobs.size() >= size_t(MaxBlobs)) Blobs.erase(Blobs.begin());
        }
        Blobs.push_back(std::move(b));
    }
}

void TIndiClient::DeleteProperty(const TIndiNode& Element) {
    const std::string device = Element.Attribute("device");
    const std::string name = Element.Attribute("name");
    std::lock_guard<std::mutex> g(PropLock);
    // Runs backwards so that erasing does not move entries still to be visited. An empty name
    // removes every property of the device.
    for (size_t i = Props.size(); i-- > 0;)
        if (Props[i]->Device == device && (name.empty() || Props[i]->Name == name)) Props.erase(Props.begin() + ptrdiff_t(i));
}

// ---------------------------------------------------------------------------------------------
// Queries

TIndiProp* TIndiClient::FindProp(const std::string& Device, const std::string& Prop) const {
    // The caller must hold PropLock and may use the pointer only as long as it does, since the
    // reader thread can delete or refill the property afterwards.
    for (const auto& p : Props)
        if (p->Device == Device && p->Name == Prop) return p.get();
    return nullptr;
}

// The same rule as for FindProp: the pointer is good only while PropLock is held.
const TIndiElem* TIndiClient::FindElem(const std::string& Device, const std::string& Prop,
                                       const std::string& Elem) const {
    const TIndiProp* p = FindProp(Device, Prop);
    if (!p) return nullptr;
    const int32_t i = p->IndexOfElement(Elem);
    return i < 0 ? nullptr : &p->Elements[size_t(i)];
}

bool TIndiClient::HasProperty(const std::string& Device, const std::string& Prop) const {
    std::lock_guard<std::mutex> g(PropLock);
    return FindProp(Device, Prop) != nullptr;
}

bool TIndiClient::HasElement(const std::string& Device, const std::string& Prop, const std::string& Elem) const {
    std::lock_guard<std::mutex> g(PropLock);
    return FindElem(Device, Prop, Elem) != nullptr;
}

// Value is set in either case. A missing element gives 0 and false, so only the result tells it
// from a real zero.
bool TIndiClient::GetNumber(const std::string& Device, const std::string& Prop, const std::string& Elem,
                            double& Value) const {
    std::lock_guard<std::mutex> g(PropLock);
    const TIndiElem* e = FindElem(Device, Prop, Elem);
    Value = e ? e->Number : 0;
    return e != nullptr;
}

// A missing element gives the range 0 to 0. An existing one without limits from the server has the
// same range, but answers true.
bool TIndiClient::GetNumberRange(const std::string& Device, const std::string& Prop, const std::string& Elem,
                                 double& Min, double& Max) const {
    std::lock_guard<std::mutex> g(PropLock);
    const TIndiElem* e = FindElem(Device, Prop, Elem);
    Min = e ? e->Min : 0;
    Max = e ? e->Max : 0;
    return e != nullptr;
}

bool TIndiClient::GetText(const std::string& Device, const std::string& Prop, const std::string& Elem,
                          std::string& Text) const {
    std::lock_guard<std::mutex> g(PropLock);
    const TIndiElem* e = FindElem(Device, Prop, Elem);
    Text = e ? e->Text : std::string();
    return e != nullptr;
}

// On is false for a missing switch as well as for one that is off; the result tells the two apart.
bool TIndiClient::GetSwitch(const std::string& Device, const std::string& Prop, const std::string& Elem,
                            bool& On) const {
    std::lock_guard<std::mutex> g(PropLock);
    const TIndiElem* e = FindElem(Device, Prop, Elem);
    On = e && IndiSameText(e->Text, "On");
    return e != nullptr;
}

bool TIndiClient::GetState(const std::string& Device, const std::string& Prop, TIndiState& State) const {
    std::lock_guard<std::mutex> g(PropLock);
    const TIndiProp* p = FindProp(Device, Prop);
    State = p ? p->State : ipsIdle;
    return p != nullptr;
}

// Empty for an unknown property, whereas a known one without a stated permission answers "ro".
std::string TIndiClient::GetPerm(const std::string& Device, const std::string& Prop) const {
    std::lock_guard<std::mutex> g(PropLock);
    const TIndiProp* p = FindProp(Device, Prop);
    return p ? p->Perm : std::string();
}

// Keeps the order of the server's definition, so a position in this list can be given to
// SendSwitchIndex.
std::vector<std::string> TIndiClient::ElementNames(const std::string& Device, const std::string& Prop) const {
    std::lock_guard<std::mutex> g(PropLock);
    std::vector<std::string> r;
    if (const TIndiProp* p = FindProp(Device, Prop))
        for (const auto& e : p->Elements) r.push_back(e.Name);
    return r;
}

std::vector<std::string> TIndiClient::ElementLabels(const std::string& Device, const std::string& Prop) const {
    std::lock_guard<std::mutex> g(PropLock);
    std::vector<std::string> r;
    if (const TIndiProp* p = FindProp(Device, Prop))
        for (const auto& e : p->Elements) r.push_back(e.Label);
    return r;
}

// Answers the first element that is on, or -1 when none is on or the property is unknown.
int32_t TIndiClient::OnSwitchIndex(const std::string& Device, const std::string& Prop) const {
    std::lock_guard<std::mutex> g(PropLock);
    if (const TIndiProp* p = FindProp(Device, Prop))
        for (size_t i = 0; i < p->Elements.size(); ++i)
            if (IndiSameText(p->Elements[i].Text, "On")) return int32_t(i);
    return -1;
}

// Collected from the properties in order of first appearance; a device with no property is not
// known here.
std::vector<std::string> TIndiClient::DeviceNames() const {
    std::lock_guard<std::mutex> g(PropLock);
    std::vector<std::string> r;
    for (const auto& p : Props)
        if (std::find(r.begin(), r.end(), p->Device) == r.end()) r.push_back(p->Device);
    return r;
}

bool TIndiClient::DeviceConnected(const std::string& Device) const {
    bool on = false;
    return GetSwitch(Device, "CONNECTION", "CONNECT", on) && on;
}

// ---------------------------------------------------------------------------------------------
// Commands

void TIndiClient::GetProperties(const std::string& Device, const std::string& Prop) {
    // An empty device asks for the properties of all devices; the answers arrive later through the
    // reader thread.
    std::string m = "<getProperties version=\"1.7\"";
    if (!Device.empty()) AddAttr(m, "device", Device);
    if (!Prop.empty()) AddAttr(m, "name", Prop);
    m += "/>\n";
    SendXml(m);
}

void TIndiClient::SendNumbers(const std::string& Device, const std::string& Prop,
                              const std::vector<std::string>& Names, const std::vector<double>& Values) {
    // The shorter list decides, so a name without a value is not sent.
    const size_t n = std::min(Names.size(), Values.size());
    std::string m = "<newNumberVector";
    AddAttr(m, "device", Device);
    AddAttr(m, "name", Prop);
    m += '>';
    std::vector<std::string> texts(n);
    for (size_t i = 0; i < n; ++i) {
        texts[i] = FormatIndiNumber(Values[i]);
        m += "<oneNumber";
        AddAttr(m, "name", Names[i]);
        m += '>';
        m += texts[i];
        m += "</oneNumber>";
    }
    m += "</newNumberVector>\n";
    {
        // Noted before sending: if it came afterwards, a quick answer could already be in the
        // table and would be overwritten with busy, and WaitNotBusy would run into its timeout.
        // The lock is released first because SendXml needs it.
        std::lock_guard<std::mutex> g(PropLock);
        if (TIndiProp* p = FindProp(Device, Prop)) {
            p->State = ipsBusy;
            for (size_t i = 0; i < n; ++i) {
                const int32_t k = p->IndexOfElement(Names[i]);
                if (k < 0) continue;
                p->Elements[size_t(k)].Number = Values[i];
                p->Elements[size_t(k)].Text = texts[i];
            }
        }
    }
    SendXml(m);
}

void TIndiClient::SendNumber(const std::string& Device, const std::string& Prop, const std::string& Elem,
                             double Value) {
    SendNumbers(Device, Prop, {Elem}, {Value});
}

// Turns on the named switches. With A on and B off under OneOfMany, sending B gives "A Off, B On";
// under other rules only the named switches are sent.
void TIndiClient::SendSwitches(const std::string& Device, const std::string& Prop,
                               const std::vector<std::string>& OnNames) {
    // Stays in force only for an unknown property. The list of names is then empty, so just the
    // requested switches are sent.
    std::string rule = "OneOfMany";
    std::vector<std::string> names;
    auto isOn = [&](const std::string& n) { return std::find(OnNames.begin(), OnNames.end(), n) != OnNames.end(); };
    {
        std::lock_guard<std::mutex> g(PropLock);
        if (TIndiProp* p = FindProp(Device, Prop)) {
            rule = p->Rule;
            p->State = ipsBusy;
            // Under both rules at most one switch is on, so the others are shown as off at once.
            // Under AnyOfMany they keep their state.
            const bool exclusive = IndiSameText(rule, "OneOfMany") || IndiSameText(rule, "AtMostOne");
            for (auto& e : p->Elements) {
                names.push_back(e.Name);
                const bool on = isOn(e.Name);
                if (on || exclusive) e.Text = on ? "On" : "Off";
            }
        }
    }
    std::string m = "<newSwitchVector";
    AddAttr(m, "device", Device);
    AddAttr(m, "name", Prop);
    m += '>';
    auto one = [&](const std::string& n, bool on) {
        m += "<oneSwitch";
        AddAttr(m, "name", n);
        m += on ? ">On</oneSwitch>" : ">Off</oneSwitch>";
    };
    if (IndiSameText(rule, "OneOfMany") && !names.empty()) {
        for (const auto& n : names) one(n, isOn(n));
    } else {
        for (const auto& n : OnNames) one(n, true);
    }
    m += "</newSwitchVector>\n";
    SendXml(m);
}

void TIndiClient::SendSwitchIndex(const std::string& Device, const std::string& Prop, int32_t Index) {
    const std::vector<std::string> names = ElementNames(Device, Prop);
    // An index outside the list, or an unknown property, sends nothing.
    if (Index >= 0 && size_t(Index) < names.size()) SendSwitches(Device, Prop, {names[size_t(Index)]});
}

// SendSwitches names only what is to be turned on, so turning off a single switch has its own
// command.
void TIndiClient::SendSwitchOff(const std::string& Device, const std::string& Prop, const std::string& Elem) {
    {
        std::lock_guard<std::mutex> g(PropLock);
        if (TIndiProp* p = FindProp(Device, Prop)) {
            p->State = ipsBusy;
            const int32_t k = p->IndexOfElement(Elem);
            if (k >= 0) p->Elements[size_t(k)].Text = "Off";
        }
    }
    std::string m = "<newSwitchVector";
    AddAttr(m, "device", Device);
    AddAttr(m, "name", Prop);
    m += "><oneSwitch";
    AddAttr(m, "name", Elem);
    m += ">Off</oneSwitch></newSwitchVector>\n";
    SendXml(m);
}

// INDI servers send no BLOBs until a client asks for them. Without a property name the mode
// applies to the whole device.
void TIndiClient::EnableBlob(const std::string& Device, const std::string& Mode, const std::string& Prop) {
    std::string m = "<enableBLOB";
    AddAttr(m, "device", Device);
    if (!Prop.empty()) AddAttr(m, "name", Prop);
    m += '>';
    m += Mode;
    m += "</enableBLOB>\n";
    SendXml(m);
}

// ---------------------------------------------------------------------------------------------
// Waits

bool TIndiClient::WaitNotBusy(const std::string& Device, const std::string& Prop, int32_t TimeoutMs) {
    const int64_t start = TickCount64();
    for (;;) {
        TIndiState s;
        // An unknown property counts as not busy. The state is tested before the connection, so an
        // answer that came just before the connection was lost still counts.
        if (!GetState(Device, Prop, s) || s != ipsBusy) return true;
        if (!Connected()) return false;
        WaitForUpdate(50);
        if (TickCount64() - start >= TimeoutMs) return false;
    }
}

bool TIndiClient::WaitConnected(const std::string& Device, int32_t TimeoutMs) {
    const int64_t start = TickCount64();
    TIndiState s = ipsIdle;
    // Waits until the property exists and is no longer busy. An alert, or a finished change that
    // left the device disconnected, then gives false.
    while (!GetState(Device, "CONNECTION", s) || s == ipsBusy) {
        if (!Connected()) return false;
        WaitForUpdate(50);
        if (TickCount64() - start >= TimeoutMs) return false;
    }
    return s != ipsAlert && DeviceConnected(Device);
}

bool TIndiClient::WaitForProperty(const std::string& Device, const std::string& Prop, int32_t TimeoutMs) {
    const int64_t start = TickCount64();
    // Looks at least once, even with a timeout of 0.
    do {
        if (HasProperty(Device, Prop)) return true;
        if (!Connected()) return false;
        WaitForUpdate(50);
    } while (TickCount64() - start < TimeoutMs);
    // The property may have arrived during the last wait.
    return HasProperty(Device, Prop);
}

// ---------------------------------------------------------------------------------------------
// BLOB queue

int32_t TIndiClient::BlobCount(const std::string& Device, bool Stream) const {
    std::lock_guard<std::mutex> g(PropLock);
    int32_t n = 0;
    for (const auto& b : Blobs)
        if (b.Device == Device && IsIndiStreamFormat(b.Format) == Stream) ++n;
    return n;
}

bool TIndiClient::TakeBlob(const std::string& Device, bool Stream, TIndiBlob& Blob) {
    std::lock_guard<std::mutex> g(PropLock);
    for (auto it = Blobs.begin(); it != Blobs.end(); ++it) {
        if (it->Device == Device && IsIndiStreamFormat(it->Format) == Stream) {
            // The oldest match goes first and is moved, so a large image is not copied.
            Blob = std::move(*it);
            Blobs.erase(it);
            return true;
        }
    }
    // Emptied when nothing is found, so that an old image of the caller is not taken for a new
    // one.
    Blob = TIndiBlob();
    return false;
}

int32_t TIndiClient::DropStaleBlobs(const std::string& Device, uint64_t Tick) {
    std::lock_guard<std::mutex> g(PropLock);
    const size_t before = Blobs.size();
    Blobs.erase(std::remove_if(Blobs.begin(), Blobs.end(),
                               [&](const TIndiBlob& b) {
                                   // Only still images strictly older than Tick are dropped: with
                                   // Tick 5000 one from 4999 goes and one from 5000 stays. Stream
                                   // frames replace each other anyway.
                                   return b.Device == Device && !IsIndiStreamFormat(b.Format) && b.Tick < Tick;
                               }),
                Blobs.end());
    return int32_t(before - Blobs.size());
}

void TIndiClient::ClearBlobs(const std::string& Device) {
    std::lock_guard<std::mutex> g(PropLock);
    Blobs.erase(std::remove_if(Blobs.begin(), Blobs.end(), [&](const TIndiBlob& b) { return b.Device == Device; }),
                Blobs.end());
}

// ---------------------------------------------------------------------------------------------
// Device listing

std::vector<std::string> ListIndiDevices(const std::string& Host, int32_t Port, int32_t Mask,
                                         const std::string& Property, int32_t TimeoutMs) {
    TIndiClient client;
    client.Connect(Host, Port, TimeoutMs);
    client.GetProperties();
    const int64_t start = TickCount64();
    // INDI gives no sign that the list of properties is complete. The loop therefore ends when
    // something has arrived and then nothing more for over 700 ms, or at the latest after
    // TimeoutMs, which the connection attempt may have used once already.
    uint64_t noted = 0;
    int64_t changed = start;
    while (TickCount64() - start < TimeoutMs && client.Connected()) {
        client.WaitForUpdate(100);
        const uint64_t count = client.UpdateCount();
        if (count != noted) {
            noted = count;
            changed = TickCount64();
        } else if (noted >= 1 && TickCount64() - changed > 700) {
            break;
        }
    }
    std::vector<std::string> result;
    for (const std::string& d : client.DeviceNames()) {
        std::string iface;
        bool listed = false;
        // The interface text is a number made of bits, and one bit in common with Mask is enough:
        // 6 with Mask 2 gives 2, so the device is listed. Text that is not a whole number counts
        // as 0.
        if (client.GetText(d, "DRIVER_INFO", "DRIVER_INTERFACE", iface)) {
            const std::string_view t = IndiTrim(iface);
            int64_t v = 0;
            const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
            if (r.ec != std::errc() || r.ptr != t.data() + t.size()) v = 0;
            listed = (v & Mask) != 0;
        }
        // A device without a usable interface entry, or without a matching bit, is still listed
        // when it has the given property.
        if (!listed) listed = client.HasProperty(d, Property);
        if (listed) result.push_back(d);
    }
    return result;
}

std::vector<std::string> ListIndiCameras(const std::string& Host, int32_t Port, int32_t TimeoutMs) {
    // A device counts as a camera when bit 1 of its interface number is set or when it offers
    // CCD_EXPOSURE.
    return ListIndiDevices(Host, Port, 2, "CCD_EXPOSURE", TimeoutMs);
}
