#include "uTranslate.h"

namespace {
std::string gCurrentLanguage = "en";
}

int LanguageIndex(const std::string&) { return -1; }
std::string ReadLanguage() { return "en"; }
std::string ReadLanguage(const std::string&) { return "en"; }
void WriteLanguage(const std::string&) {}
void WriteLanguage(const std::string&, const std::string&) {}
void SetLanguage(const std::string&) {}
void SetLanguage(const std::string&, const std::string&, const std::string&) {}
const std::string& CurrentLanguage() { return gCurrentLanguage; }
std::string Translate(const std::string& Text) { return Text; }
std::string OriginalText(const std::string& Text) { return Text; }
void ParsePo(std::istream&, TStringHash&, TStringHash*) {}
std::optional<std::string> OpenPoStream(const std::string&, const std::string&) { return std::nullopt; }
std::optional<std::string> OpenPoStream(const std::string&, const std::string&, const std::string&) {
    return std::nullopt;
}
std::optional<std::string> BuiltInCatalogue(const std::string&) { return std::nullopt; }
std::vector<std::string> PrintfConversions(const std::string&) { return {}; }
