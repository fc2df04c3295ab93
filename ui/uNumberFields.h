// Number fields as a user of any language types them. Every spin box of the program shows its
// number in the chosen language's form (not the system locale's), without group separators, and
// takes both "." and "," as the decimal separator: whichever is typed or pasted becomes the
// field's own decimal point, so a group separator can never get in and multiply the value. A
// whole-number field refuses both separators, with a hint at the field, instead of dropping the
// separator and reading "1.5" as 15.
#pragma once

#include <string>

class QAbstractSpinBox;
class QLocale;

// The number format of a language code ("en", "cs", "de", "es"): its decimal point, no groups.
QLocale NumberLocale(const std::string& LanguageCode);

// Makes NumberLocale(CurrentLanguage()) the default of every field created from now on and
// installs the typing rules above once for the whole application (a QApplication must exist).
void InstallNumberFields();

// True while the user is editing Field: it has the keyboard focus and its text is not the text
// of its current value. A refresh from the program leaves such a field alone.
bool EditInProgress(const QAbstractSpinBox* Field);
