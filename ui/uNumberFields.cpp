/*
 * Filters the key presses of the whole application before a spin box gets them: a typed or pasted
 * "." or "," becomes the field's own decimal point or is refused with a beep and a hint.
 * InstallNumberFields sets the default locale and hangs one filter on the application, so it has
 * to run before the fields are created. EditInProgress stands apart from the filter: it compares
 * the text of a focused field with its value and changes nothing.
 */
#include "uNumberFields.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QSpinBox>
#include <QToolTip>

#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

bool IsSeparator(const QString& Text) {
    return Text == QLatin1String(".") || Text == QLatin1String(",");
}

QLineEdit* EditOf(const QAbstractSpinBox* Field) {
    // QAbstractSpinBox keeps lineEdit() protected, so the edit is looked up among the direct
    // children; callers check for null.
    return Field->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
}

// A key that is not taken says why at the field, instead of vanishing without a word.
void Refuse(QAbstractSpinBox* Field, const std::string& Why) {
    QApplication::beep();
    QToolTip::showText(Field->mapToGlobal(QPoint(0, Field->height())), QStr(Why), Field);
}

void RefuseWhole(QAbstractSpinBox* Field) {
    Refuse(Field, Translate("Whole numbers only: this field takes no decimal separator."));
}

// True when the text outside the selection (which typing replaces) has the decimal point already.
bool HasPointBesideSelection(QLineEdit* Edit, const QString& Point) {
    // With "1,5" in the field and ",5" selected, "1" is left over, so a new point is allowed.
    QString rest = Edit->text();
    if (Edit->hasSelectedText()) rest.remove(Edit->selectionStart(), Edit->selectedText().size());
    return rest.contains(Point);
}

// Seen by the application before any spin box: the spin box has the focus (its line edit is
// only its proxy), so typed keys arrive at the spin box itself.
class TNumberFieldRules : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* O, QEvent* E) override {
        if (E->type() != QEvent::KeyPress) return false;
        auto* field = qobject_cast<QAbstractSpinBox*>(O);
        if (field == nullptr || field->isReadOnly()) return false;
        auto* key = static_cast<QKeyEvent*>(E);
        const bool decimal = qobject_cast<QDoubleSpinBox*>(field) != nullptr;
        const bool whole = qobject_cast<QSpinBox*>(field) != nullptr;
        if (!decimal && !whole) return false; // a date or time field has separators of its own
        // The field's own locale decides, so the separator becomes the one this field can parse.
        const QString point = field->locale().decimalPoint();
        if (key->matches(QKeySequence::Paste)) {
            QString text = QApplication::clipboard()->text().trimmed();
            const bool separated = text.contains(QLatin1Char('.')) || text.contains(QLatin1Char(','));
            if (whole && separated) {
                RefuseWhole(field);
                return true;
            }
            text.replace(QLatin1Char('.'), point).replace(QLatin1Char(','), point);
            // insert() replaces the selection and has the result validated, so pasted text passes
            // the same check as typed text.
            if (QLineEdit* edit = EditOf(field)) edit->insert(text);
            return true;
        }
        if (!IsSeparator(key->text())) return false;
        if (whole) {
            RefuseWhole(field);
            return true;
        }
        QLineEdit* edit = EditOf(field);
        if (edit != nullptr && HasPointBesideSelection(edit, point)) {
            Refuse(field, Translate("This number has its decimal separator already."));
            return true;
        }
        // This also ends the round trip of the event sent below: it comes back through this filter
        // with the point as its text, and from here goes on to the field.
        if (key->text() == point) return false;
        QKeyEvent mapped(QEvent::KeyPress, key->key(), key->modifiers(), point, key->isAutoRepeat(),
                         ushort(key->count()));
        QCoreApplication::sendEvent(field, &mapped);
        return true;
    }
};

TNumberFieldRules* gRules = nullptr;

} // namespace

QLocale NumberLocale(const std::string& LanguageCode) {
    QLocale l = QLocale::c();
    if (LanguageCode == "cs")
        l = QLocale(QLocale::Czech, QLocale::Czechia);
    else if (LanguageCode == "de")
        l = QLocale(QLocale::German, QLocale::Germany);
    else if (LanguageCode == "es")
        l = QLocale(QLocale::Spanish, QLocale::Spain);
    // Omit keeps groups out of the shown text, Reject makes parsing fail on them: in the C locale
    // "1,234" is then an error and not 1234.
    l.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return l;
}

void InstallNumberFields() {
    QLocale::setDefault(NumberLocale(CurrentLanguage()));
    // A later call, say after a change of language, just replaces the default locale; a second
    // filter is not added.
    if (gRules == nullptr && qApp != nullptr) {
        gRules = new TNumberFieldRules(qApp);
        qApp->installEventFilter(gRules);
    }
}

bool EditInProgress(const QAbstractSpinBox* Field) {
    if (Field == nullptr || !Field->hasFocus()) return false;
    QString typed, shown;
    if (const auto* d = qobject_cast<const QDoubleSpinBox*>(Field)) {
        typed = d->cleanText();
        shown = d->textFromValue(d->value());
    } else if (const auto* s = qobject_cast<const QSpinBox*>(Field)) {
        typed = s->cleanText();
        shown = s->locale().toString(s->value());
    } else {
        return false;
    }
    // Groups are dropped on both sides so that they alone never count as an edit. With two
    // decimals, a typed "1.5" still differs from the shown "1.50".
    const QString group = Field->locale().groupSeparator();
    return typed.remove(group) != shown.remove(group);
}
