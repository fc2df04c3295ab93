#include "uIniFiles.h"

struct TQxCustomIniFile::TData {};

TQxCustomIniFile::TQxCustomIniFile(const std::string& FileName) : FData(new TData), FFileName(FileName) {}
TQxCustomIniFile::~TQxCustomIniFile() = default;
std::string TQxCustomIniFile::ReadString(const std::string&, const std::string&, const std::string& Default) const {
    return Default;
}
void TQxCustomIniFile::WriteString(const std::string&, const std::string&, const std::string&) {}
int32_t TQxCustomIniFile::ReadInteger(const std::string&, const std::string&, int32_t Default) const { return Default; }
void TQxCustomIniFile::WriteInteger(const std::string&, const std::string&, int32_t) {}
int64_t TQxCustomIniFile::ReadInt64(const std::string&, const std::string&, int64_t Default) const { return Default; }
void TQxCustomIniFile::WriteInt64(const std::string&, const std::string&, int64_t) {}
bool TQxCustomIniFile::ReadBool(const std::string&, const std::string&, bool Default) const { return Default; }
void TQxCustomIniFile::WriteBool(const std::string&, const std::string&, bool) {}
double TQxCustomIniFile::ReadFloat(const std::string&, const std::string&, double Default) const { return Default; }
void TQxCustomIniFile::WriteFloat(const std::string&, const std::string&, double) {}
TDateTime TQxCustomIniFile::ReadDate(const std::string&, const std::string&, TDateTime Default) const { return Default; }
TDateTime TQxCustomIniFile::ReadTime(const std::string&, const std::string&, TDateTime Default) const { return Default; }
TDateTime TQxCustomIniFile::ReadDateTime(const std::string&, const std::string&, TDateTime Default) const {
    return Default;
}
void TQxCustomIniFile::WriteDate(const std::string&, const std::string&, TDateTime) {}
void TQxCustomIniFile::WriteTime(const std::string&, const std::string&, TDateTime) {}
void TQxCustomIniFile::WriteDateTime(const std::string&, const std::string&, TDateTime) {}
bool TQxCustomIniFile::SectionExists(const std::string&) const { return false; }
bool TQxCustomIniFile::ValueExists(const std::string&, const std::string&) const { return false; }
std::vector<std::string> TQxCustomIniFile::ReadSection(const std::string&) const { return {}; }
std::vector<std::string> TQxCustomIniFile::ReadSections() const { return {}; }
std::vector<std::string> TQxCustomIniFile::ReadSectionValues(const std::string&) const { return {}; }
void TQxCustomIniFile::EraseSection(const std::string&) {}
void TQxCustomIniFile::DeleteKey(const std::string&, const std::string&) {}
void TQxCustomIniFile::Clear() {}
void TQxCustomIniFile::UpdateFile() {}
std::vector<std::string> TQxCustomIniFile::GetStrings() const { return {}; }

TQxIniFile::TQxIniFile(const std::string& FileName) : TQxCustomIniFile(FileName) {}
TQxIniFile::~TQxIniFile() = default;
TQxMemIniFile::TQxMemIniFile(const std::string& FileName) : TQxCustomIniFile(FileName) {}
TQxMemIniFile::~TQxMemIniFile() = default;

bool IniTextToFloat(const std::string&, double&) { return false; }
std::string IniFloatToText(double) { return {}; }
