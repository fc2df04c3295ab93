// Scaling and automatic layout. Every pixel size of the program's windows is a design value at
// 96 dots per inch and 100 % that passes through Scale, which applies the screen's logical dots
// per inch and the user's GUI scale once (Qt's own high-DPI scaling works in device-independent
// pixels, so nothing is scaled twice). AutoFitLayout makes translated captions fit.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QWidget;
class QString;
class QTranslator;

// The user's GUI scale in percent (75..200) and the extra text-width allowance in percent; both
// set once at start by the main window.
extern int GuiScalePercent;
extern int FontFitPercent;

// The system's MulDiv: a x b / c rounded half away from zero, with a 64-bit intermediate;
// -1 when c is 0.
int MulDiv(int a, int b, int c);

int UiScalePercent();
// The screen's logical dots per inch (96 without a screen); ScreenPpiOverride > 0 replaces it.
extern int ScreenPpiOverride;
int ScreenPixelsPerInch();

int Scale(int v);
int Unscale(int v);
// The same arithmetic with explicit inputs.
int ScaleBy(int v, int ppi, int percent);
int UnscaleBy(int v, int ppi, int percent);

// round(100 x factor), values below 103 giving 100.
int FontFitPercentOf(double factor);
// GuiScale setting clamped to 75..200.
int ClampGuiScale(int percent);

// Lines a text needs at a width, words broken at single blanks; WidthOf measures a piece of text.
int WrapLineCount(const std::function<int(const std::string&)>& WidthOf, const std::string& Text, int Width);

// Measuring in a control's font (works before the control is shown).
int TextWidthOf(const QWidget* Control, const std::string& Text);
int LineHeightOf(const QWidget* Control);
int WrapLineCount(const QWidget* Control, const std::string& Text, int Width);
int WrappedTextHeight(const QWidget* Control, const std::string& Text, int Width);

// Properties that stand for the layout flags of a control placed at absolute coordinates:
// "zorvAnchorRight" (bool) - kept at the right edge, never widened or moved;
// "zorvAligned" (bool) - placed by its parent's arrangement, never moved by AutoFitLayout;
// "zorvAutoSize" (bool, labels; true when absent) - the label's size follows its text.
// A control managed by a Qt layout counts as aligned.
bool IsAligned(const QWidget* W);
bool IsAnchoredRight(const QWidget* W);
bool IsAutoSizeLabel(const QWidget* W);
void SetAutoSize(QWidget* W, bool On);

// Width a control needs for its caption; -1 when nothing is to be fitted.
int NeededCaptionWidth(const QWidget* Control);
// The widest item of a combo box + Scale(30), 0 without items.
int ComboItemsWidth(const QWidget* Combo);

// Prepares a newly created dialog: the kit's style and palette, then AutoFitLayout. (Texts are
// translated where the form sets them, and Qt scales fonts by itself from the logical dpi, so
// only the design geometry passes through Scale.)
void SetupForm(QWidget* Form);
// The automatic layout pass over a container's direct children, then recursively.
void AutoFitLayout(QWidget* Container);

// The parts of a text between separators, empty parts kept; an empty text gives one empty part.
std::vector<std::string> SplitText(const std::string& Text, char Sep);

// UTF-8 <-> QString shorthands used throughout the kit.
QString QStr(const std::string& S);
std::string StdStr(const QString& S);

// Loads the toolkit's own texts (standard buttons, dialogs) for the language already set and
// installs them into the application; a missing catalogue leaves them English. The number fields
// take the language's number format with it (InstallNumberFields).
void InstallToolkitTranslation(QTranslator& Toolkit);

// Widens a flat button whose caption does not fit (a longer translation) by taking the width
// from the control at its left, whose right edge moves with the button's left edge.
class TFlatButton;
void FitButtonFromLeft(TFlatButton* Button, QWidget* LeftNeighbour);
class QLabel;
// A caption at the left of its field that its translation makes too wide for its place: the label
// grows to its text and the field's left edge moves with it, the field's right edge staying where
// it was (while the field keeps Scale(40) px); a caption that fits changes nothing.
void FitLabelBeforeField(QLabel* Label, QWidget* Field);
// Buttons side by side in one row: when a caption does not fit its button, the row's width is
// shared out again, each button getting its caption's width and an equal part of the rest. A row
// too narrow for all captions is left as it is.
void ShareRowByCaptions(const std::vector<TFlatButton*>& Row);
