// Translation of user texts. Every text shown to a user passes through Translate("English text")
// where it is shown; the English wording is the key into the catalogue of the chosen language,
// which is named after the program (ZorvCapture.<code>.po, ZorvRidAro.<code>.po), compiled into
// it or found in a "languages" folder beside it. The language is applied once at start-up with
// SetLanguage(ReadLanguage()).
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Language codes in the order the settings dialog lists them, and their display names.
inline constexpr const char* LanguageCodes[4] = {"en", "cs", "de", "es"};
inline constexpr const char* LanguageNames[4] = {"English", "Čeština", "Deutsch", "Español"};

using TStringHash = std::unordered_map<std::string, std::string>;
// Counted texts: PluralKey(Singular, Plural) -> the catalogue's forms msgstr[0], msgstr[1], ...
using TPluralHash = std::unordered_map<std::string, std::vector<std::string>>;

// Position of Code in LanguageCodes, ignoring ASCII letter case; -1 when unknown.
int LanguageIndex(const std::string& Code);

// Activates a language: "en" (or an unknown code) drops the tables; any other code reads the
// catalogue CatalogueName + "." + code + ".po" found by OpenPoStream in ProgramDir's "languages"
// folders, or else the program's built-in "PO_<CODE>" when the program carries CatalogueName's
// copies (BuiltInCatalogueName()). The language setting and the forms for the running program (ReadLanguage,
// WriteLanguage, SetLanguage(Code)) are in uIniFiles, which reads the settings file; this unit
// uses neither the ini files nor the paths, which translate their own texts through it.
void SetLanguage(const std::string& Code, const std::string& CatalogueName, const std::string& ProgramDir);
const std::string& CurrentLanguage();

// The translation of Text (CR-LF in Text read as LF; line breaks of the result are CR-LF);
// Text itself when empty, when no translation is active or when there is no entry.
std::string Translate(const std::string& Text);
// The form of a counted text for the count N, still a format for the caller's sprintf: the
// catalogue's form PluralIndex(language, N) of the entry with msgid Singular and msgid_plural
// Plural; without a translation (or in English) Singular for N = 1 and Plural otherwise.
std::string TranslatePlural(const std::string& Singular, const std::string& Plural, long long N);
// Which of a language's plural forms a count takes, as the catalogues' Plural-Forms headers say:
// Czech 0 for 1, 1 for 2 to 4, 2 otherwise; English, German and Spanish 0 for 1, 1 otherwise.
int PluralIndex(const std::string& Language, long long N);
std::string PluralKey(const std::string& Singular, const std::string& Plural);
// The English source of a translated text; Text itself when there is none.
std::string OriginalText(const std::string& Text);

// Reads one PO catalogue into Table (English -> translation) and, when given, Reverse
// (translation -> English). The first entry of a msgid wins; fuzzy and untranslated entries and
// translations whose printf conversions differ from their msgid's are skipped.
// Entries with msgid_plural go to Plurals (when given) once every form is translated with the
// conversions of the msgid_plural.
void ParsePo(std::istream& Stream, TStringHash& Table, TStringHash* Reverse, TPluralHash* Plurals = nullptr);

// The text of a catalogue, the first found of: ProgramDir/languages/FileName,
// ProgramDir/../languages/FileName, the copy built into the program under ResourceName
// ("PO_CS", "PO_DE", "PO_ES"). Nothing when none exists.
std::optional<std::string> OpenPoStream(const std::string& FileName, const std::string& ResourceName,
                                        const std::string& ProgramDir);

// The catalogues a program carries: resource names ("PO_CS", "PO_DE", "PO_ES") with their text,
// ended by a null name. Each program's table is a source generated at build time from its own
// catalogue files (core/EmbedCatalogues.cmake), which registers it before main() runs; a program
// without one has no built-in catalogue.
struct TBuiltInCatalogue {
    const char* ResourceName;
    const unsigned char* Data;
    std::size_t Size;
};
// Makes Table the program's built-in copies of the catalogue CatalogueName; returns true.
bool RegisterBuiltInCatalogues(const char* CatalogueName, const TBuiltInCatalogue* Table);
// The name of the catalogue whose copies the program carries; empty when it carries none.
std::string BuiltInCatalogueName();
// The catalogue built into the program under ResourceName, or nothing.
std::optional<std::string> BuiltInCatalogue(const std::string& ResourceName);

// The printf conversions of a text in order ("%d", "%.1f", ...; "%%" is no conversion). A
// translation is used only when its list equals its msgid's.
std::vector<std::string> PrintfConversions(const std::string& Text);
