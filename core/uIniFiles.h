// The ini files through which every setting, profile and sequence is read and written.
//
// Dialect: "[Section]" lines and "Key=Value" lines; sections and keys are compared without
// ASCII letter case; keys and values are trimmed of blanks, tabs and carriage returns, otherwise kept as
// written (no quoting, no escapes); lines starting with ';' or '#' and lines that are not understood are kept
// as they are when the file is written again. Files are UTF-8 (a leading BOM is skipped); LF and CR-LF line
// ends are read, LF is written. Booleans are written as 1/0 and read as true exactly when the value starts
// with '1'. Numbers are always written with '.', whatever the user's locale; ReadFloat accepts '.' and then
// ','.
//
// Nothing reaches the disk until UpdateFile() (which raises EIniFileError on failure) or, for
// TQxIniFile, the destructor. Writing replaces the file through a temporary file and a rename,
// so a crash never leaves half a settings file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uCommon.h"

class EIniFileError : public Exception {
public:
    using Exception::Exception;
};

class TQxCustomIniFile {
public:
    // Reads FileName when it exists (a missing file gives an empty object); a file that exists
    // but cannot be read raises EIniFileError.
    explicit TQxCustomIniFile(const std::string& FileName);
    virtual ~TQxCustomIniFile();
    TQxCustomIniFile(const TQxCustomIniFile&) = delete;
    TQxCustomIniFile& operator=(const TQxCustomIniFile&) = delete;

    const std::string& FileName() const { return FFileName; }

    std::string ReadString(const std::string& Section, const std::string& Key,
                           const std::string& Default) const;
    void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);

    int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const;
    void WriteInteger(const std::string& Section, const std::string& Key, int32_t Value);
    int64_t ReadInt64(const std::string& Section, const std::string& Key, int64_t Default) const;
    void WriteInt64(const std::string& Section, const std::string& Key, int64_t Value);

    bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;
    void WriteBool(const std::string& Section, const std::string& Key, bool Value);

    // Trimmed, parsed with '.', then with ',' as decimal separator; Default otherwise.
    virtual double ReadFloat(const std::string& Section, const std::string& Key, double Default) const;
    // General format, up to 15 significant digits, '.' as decimal separator.
    void WriteFloat(const std::string& Section, const std::string& Key, double Value);

    // "yyyy/mm/dd", "hh:nn:ss" and "yyyy/mm/dd hh:nn:ss"; unreadable text gives Default.
    TDateTime ReadDate(const std::string& Section, const std::string& Key, TDateTime Default) const;
    TDateTime ReadTime(const std::string& Section, const std::string& Key, TDateTime Default) const;
    TDateTime ReadDateTime(const std::string& Section, const std::string& Key, TDateTime Default) const;
    void WriteDate(const std::string& Section, const std::string& Key, TDateTime Value);
    void WriteTime(const std::string& Section, const std::string& Key, TDateTime Value);
    void WriteDateTime(const std::string& Section, const std::string& Key, TDateTime Value);

    bool SectionExists(const std::string& Section) const;
    bool ValueExists(const std::string& Section, const std::string& Key) const;
    // Keys of a section, sections of the file, and "Key=Value" lines of a section, in file order.
    std::vector<std::string> ReadSection(const std::string& Section) const;
    std::vector<std::string> ReadSections() const;
    std::vector<std::string> ReadSectionValues(const std::string& Section) const;

    // A missing section or key is no error.
    void EraseSection(const std::string& Section);
    void DeleteKey(const std::string& Section, const std::string& Key);
    // Removes every section.
    void Clear();

    // Writes the content to the file when it changed since it was read or last written.
    void UpdateFile();
    bool Modified() const { return FModified; }

    // The whole content as text lines, as it would be written.
    std::vector<std::string> GetStrings() const;

protected:
    friend void IniReplaceSections(const std::string& FileName, std::string_view Sections,
                                   std::string_view More);
    struct TData;
    std::unique_ptr<TData> FData;
    std::string FFileName;
    bool FModified = false;
};

// The settings-file class: changes are written when the object is freed (or at UpdateFile).
class TQxIniFile : public TQxCustomIniFile {
public:
    explicit TQxIniFile(const std::string& FileName);
    ~TQxIniFile() override; // writes pending changes; a failure is reported on stderr
};

// The same file held in memory: nothing reaches the disk until UpdateFile().
class TQxMemIniFile : public TQxCustomIniFile {
public:
    explicit TQxMemIniFile(const std::string& FileName);
    ~TQxMemIniFile() override;
};

// Number texts independent of the locale, shared with other readers of the same dialect.
// The float parse of ReadFloat on a raw text: true and Value set when the text reads.
bool IniTextToFloat(const std::string& Text, double& Value);
std::string IniFloatToText(double Value);
// What WriteString keeps of a section name, key or value: line breaks made blanks, trimmed. A
// view of Text when that needs no mending, else of Buffer.
std::string_view IniStoredText(std::string_view Text, std::string& Buffer);
// Replaces every section of the file by Sections followed by More, text in the written form
// ("[Name]" and "Key=Value" lines, each ending in a line feed), keeping the lines before its
// first section: the file that TQxMemIniFile(FileName), Clear(), writing those sections and
// UpdateFile() give, with the same errors, without holding each line of a file of thousands of
// sections as an object.
void IniReplaceSections(const std::string& FileName, std::string_view Sections, std::string_view More = {});

// The language setting: View/Language of the settings file (ConfigFileName() by default),
// trimmed and in lower case; "en" when the file is missing or the code unknown. A file that
// exists but cannot be read raises EIniFileError.
std::string ReadLanguage();
std::string ReadLanguage(const std::string& SettingsFile);
// Writes View/Language = Code to the settings file, creating its folder.
void WriteLanguage(const std::string& Code);
void WriteLanguage(const std::string& Code, const std::string& SettingsFile);
// SetLanguage and OpenPoStream of uTranslate for ZorvCapture's catalogue, searched beside the
// running program.
void SetLanguage(const std::string& Code);
std::optional<std::string> OpenPoStream(const std::string& FileName, const std::string& ResourceName);
