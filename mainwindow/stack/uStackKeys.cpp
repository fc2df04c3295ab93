/*
 * Moves the live stack options between their record and an ini file, driven by one table. Each row
 * joins two key names, a pointer to the field and its range; the type of that pointer selects the
 * ini call. Settings and profiles walk the same rows and differ only in section, key name and the
 * source of defaults, so a new row takes part in all four operations.
 */
#include "stack/uStackKeys.h"

#include <type_traits>
#include <variant>

#include "shell/uClampedKeys.h"
#include "stack/uLiveStackControl.h"
#include "uIniFiles.h"

namespace {

using TField =
    std::variant<int32_t TLiveStackFields::*, double TLiveStackFields::*, bool TLiveStackFields::*>;

// The rows for bool fields leave Lo and Hi at 0, because the bool branch never looks at them.
struct TStackKey {
    const char* Key;        // in section Stack
    const char* ProfileKey; // in a profile section
    TField Field;
    double Lo = 0, Hi = 0; // the control's range (lists: their indexes)
};

// In the order both are written.
const TStackKey kStackKeys[] = {
    {"Align", "StackAlign", &TLiveStackFields::AlignIndex, 0, 2},
    {"MaxFWHM", "StackFWHM", &TLiveStackFields::FwhmFactor, 0, 20},
    {"MinStars", "StackMinStars", &TLiveStackFields::MinStars, 3, 100},
    {"MaxShift", "StackMaxShift", &TLiveStackFields::MaxShift, 0, 5000},
    {"SigmaClip", "StackSigmaClip", &TLiveStackFields::Clip},
    {"SigmaK", "StackSigmaK", &TLiveStackFields::ClipSigma, 1.5, 10},
    {"NormalizeBg", "StackNormalizeBg", &TLiveStackFields::Normalize},
    {"Gradient", "StackGradient", &TLiveStackFields::GradientIndex, 0, 3},
    {"Weighting", "StackWeight", &TLiveStackFields::WeightIndex, 0, 2},
    {"Drizzle", "StackDrizzle", &TLiveStackFields::DrizzleIndex, 0, 1},
    {"Color", "StackColor", &TLiveStackFields::ColorFromFilters},
};

const char* const kSection = "Stack";

// Key is passed beside K because the row has two names and only the caller knows which one
// applies.
void ReadKey(const TQxCustomIniFile& Ini, const std::string& Section, const char* Key, const TStackKey& K,
             TLiveStackFields& F, const TLiveStackFields& Defaults) {
    // The lambda is instantiated once for each pointer type in the variant, and if constexpr keeps
    // just the matching ini call in each, so a field type without a branch of its own would end in
    // the integer one.
    std::visit(
        [&](auto M) {
            using T = std::remove_reference_t<decltype(F.*M)>;
            if constexpr (std::is_same_v<T, bool>)
                F.*M = Ini.ReadBool(Section, Key, Defaults.*M);
            else if constexpr (std::is_same_v<T, double>)
                F.*M = ReadFloatClamped(Ini, Section, Key, Defaults.*M, K.Lo, K.Hi);
            else
                F.*M = ReadIntClamped(Ini, Section, Key, Defaults.*M, int32_t(K.Lo), int32_t(K.Hi));
        },
        K.Field);
}

void WriteKey(TQxCustomIniFile& Ini, const std::string& Section, const char* Key, const TStackKey& K,
              const TLiveStackFields& F) {
    // F is const here, so the type of F.*M is const as well. Without remove_cv_t neither
    // comparison would match, and bool and double fields would be written as integers.
    std::visit(
        [&](auto M) {
            using T = std::remove_cv_t<std::remove_reference_t<decltype(F.*M)>>;
            if constexpr (std::is_same_v<T, bool>)
                Ini.WriteBool(Section, Key, F.*M);
            else if constexpr (std::is_same_v<T, double>)
                Ini.WriteFloat(Section, Key, F.*M);
            else
                Ini.WriteInteger(Section, Key, F.*M);
        },
        K.Field);
}

} // namespace

void LoadStackKeys(const TQxCustomIniFile& Ini, TLiveStackFields& F) {
    // Defaults come from a fresh record and not from F, so loading gives the same result whatever
    // F held. A stored MinStars of 500 is read as 100, the row's upper end.
    const TLiveStackFields defaults;
    for (const TStackKey& k : kStackKeys)
        ReadKey(Ini, kSection, k.Key, k, F, defaults);
}

void SaveStackKeys(TQxCustomIniFile& Ini, const TLiveStackFields& F) {
    for (const TStackKey& k : kStackKeys)
        WriteKey(Ini, kSection, k.Key, k, F);
}

// Values are written without a range check; the limits apply when they are read.
void SaveStackProfile(const TLiveStackFields& F, TQxCustomIniFile& Ini, const std::string& Section) {
    for (const TStackKey& k : kStackKeys)
        WriteKey(Ini, Section, k.ProfileKey, k, F);
}

void ApplyStackProfile(TLiveStackFields& F, const TQxCustomIniFile& Ini, const std::string& Section) {
    // The current values are the defaults; a key the profile lacks is not read at all, so that a
    // list without a selection keeps none.
    const TLiveStackFields current = F;
    for (const TStackKey& k : kStackKeys)
        if (Ini.ValueExists(Section, k.ProfileKey)) ReadKey(Ini, Section, k.ProfileKey, k, F, current);
}
