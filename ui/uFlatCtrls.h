// The program's own controls, which paint themselves from the current palette so that they can
// be drawn red on black at night: push button, check box or radio item, toolbar button, track
// bar, tab pages, radio group, group box and the night copy of the status bar; the message and
// input dialogs, the dialog helper (Enter, Esc, night colours) and the theming walk.
#pragma once

#include <QDialog>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uPaintedTexts.h"
#include "uTheme.h"

class QComboBox;
class QMenu;
class QProgressBar;
class QStatusBar;
class QPainter;

// Modal results of the program's dialogs.
enum TModalResult : int {
    mrNone = 0,
    mrOK = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrAll = 8,
    mrNoToAll = 9,
    mrYesToAll = 10,
    mrClose = 11
};

// Caption colour of a flat control from its font colour.
TColor FlatTextColor(TColor FontColor, bool Enabled);
// A centred single-line caption, "&" drawn as a character.
void DrawFlatCaption(QPainter& P, const QRect& R, const QString& Text, const QColor& Color);

// Colour of a role for painting, clDefault resolved from the widget's palette.
QColor RoleColor(const QWidget* W, TColor c, int PaletteRole);

// What the flat controls share: a caption, a font colour, the hot state under the mouse, and
// repainting when the focus, the enabled state or the caption changes.
class TFlatControl : public QWidget {
    Q_OBJECT
public:
    explicit TFlatControl(QWidget* Parent, const std::string& Caption = "");
    std::string Caption() const { return FCaption; }
    void SetCaption(const std::string& C);
    TColor FontColor = clDefault;
    bool Hot() const { return FHot; }

protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void changeEvent(QEvent*) override;
    // Becoming disabled ends every transient state (hot, pressed, dragging).
    virtual void ClearTransient() { FHot = false; }
    std::string FCaption;
    bool FHot = false;
};

class TFlatButton : public TFlatControl {
    Q_OBJECT
public:
    explicit TFlatButton(QWidget* Parent = nullptr, const std::string& Caption = "");
    int ModalResult = mrNone;
    bool Default = false;
    bool Cancel = false;
    bool Pressed() const { return FPressed; }
    // The button's click: clicked(), then the modal result of its dialog.
    void Click();
    QSize sizeHint() const override;
signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void ClearTransient() override;
    bool FPressed = false;
};

class TFlatCheck : public TFlatControl {
    Q_OBJECT
public:
    explicit TFlatCheck(QWidget* Parent = nullptr, const std::string& Caption = "");
    bool Checked() const { return FChecked; }
    // On a change: store, repaint, changed(), then clicked().
    void SetChecked(bool Value);
    // The state without events (radio siblings).
    void SetCheckedQuiet(bool Value);
    bool RadioItem = false;
    // The user's click: toggles a check box; checks a radio item and unchecks its siblings.
    void Click();
    QSize sizeHint() const override;
signals:
    void changed();
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    bool FChecked = false;
};

class TFlatSpeed : public TFlatControl {
    Q_OBJECT
public:
    explicit TFlatSpeed(QWidget* Parent = nullptr);
    TIconList* Images = nullptr;
    int ImageIndex = -1;
    uint16_t IconCode = 0;
    bool Down() const { return FDown; }
    void SetDown(bool D);
    int GroupIndex = 0;
    bool AllowAllUp = false;
    bool ShowCaption = true;
    bool Flat = true;
    // Widens the button to its caption and picture with Margin at both ends; the button keeps
    // fitting itself so when its font changes later (the GUI scale, a bold face).
    bool FitToCaption(int Margin);
    void Click();
signals:
    void clicked();

protected:
    void changeEvent(QEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

private:
    void ClearTransient() override;
    bool FDown = false, FPressed = false;
    int FFitMargin = -1;
};

// Thumb geometry of a track bar (thumb width t = Scale(10)).
int TrackThumbCenter(int Width, int Min, int Max, int Position, int ThumbWidth);
int TrackPositionAt(int Width, int Min, int Max, int X, int ThumbWidth);

class TFlatTrack : public TFlatControl {
    Q_OBJECT
public:
    explicit TFlatTrack(QWidget* Parent = nullptr);
    int Min() const { return FMin; }
    int Max() const { return FMax; }
    int Position() const { return FPosition; }
    void SetMin(int V);
    void SetMax(int V);
    void SetPosition(int V);
    int PositionAt(int X) const;
    QRect ThumbRect() const;
    int TickStyle = 0;
    bool Dragging() const { return FDragging; }
signals:
    void changed();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    int FMin = 0, FMax = 10, FPosition = 0;
    bool FDragging = false;
};

// ---- pages, radio group, group box, status mirror --------------------------------------------

// Tab rectangles wrapped into rows; an empty rectangle for a hidden tab. Returns the strip height.
int LayoutTabRects(const std::vector<int>& CaptionWidths, const std::vector<bool>& Hidden, int Width,
                   std::vector<QRect>& Rects);

class TFlatPages;

class TFlatTabStrip : public QWidget, public TPaintsTexts {
    Q_OBJECT
public:
    explicit TFlatTabStrip(TFlatPages* Pages);
    TFlatPages* Pages;
    std::vector<QRect> TabRects;
    int HotIndex = -1;
    int LayoutTabs(int Width);
    int TabAt(int X, int Y) const;
    // The shown tabs' captions in their rectangles, the active one in bold.
    std::vector<TPaintedText> PaintedTexts() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
};

class TFlatPages : public QWidget {
    Q_OBJECT
public:
    explicit TFlatPages(QWidget* Parent = nullptr);
    TFlatTabStrip* TabStrip;
    QWidget* AddPage(const std::string& Caption);
    void Clear();
    QWidget* Page(int Index) const;
    int PageCount() const { return int(FPages.size()); }
    std::string PageCaption(int Index) const;
    int IndexOfPage(const QWidget* Page) const;
    QWidget* ActivePage() const;
    void SetActivePage(QWidget* Page);
    int ActiveIndex() const { return FActive; }
    void SetActiveIndex(int Index);
    bool TabVisible(int Index) const;
    void SetTabVisible(int Index, bool Visible);
    bool ShowTabs() const { return FShowTabs; }
    void SetShowTabs(bool On);
    void UpdateTabs();
signals:
    void changed();

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void PlacePages();
    std::vector<QWidget*> FPages;
    std::vector<std::string> FCaptions;
    std::vector<bool> FHidden;
    int FActive = -1;
    bool FShowTabs = true;
};

// Item rectangles of a radio group (rows of Scale(22)); CaptionWidths index for index.
std::vector<QRect> ArrangeRadioRects(const std::vector<int>& CaptionWidths, int Columns, int ClientWidth,
                                     bool HasCaption);

class TFlatRadioGroup : public QWidget {
    Q_OBJECT
public:
    explicit TFlatRadioGroup(QWidget* Parent = nullptr, const std::string& Caption = "");
    std::string Caption() const { return FCaption; }
    void SetCaption(const std::string& C);
    const std::vector<std::string>& Items() const { return FItems; }
    void SetItems(const std::vector<std::string>& Items);
    int ItemIndex() const { return FItemIndex; }
    void SetItemIndex(int Index);
    int Columns() const { return FColumns; }
    void SetColumns(int C);
    const std::vector<TFlatCheck*>& ItemControls() const { return FChecks; }
    void ArrangeItems();
    TColor FontColor = clDefault;
signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void ItemClick(TFlatCheck* Item);
    std::string FCaption;
    std::vector<std::string> FItems;
    std::vector<TFlatCheck*> FChecks;
    int FItemIndex = -1, FColumns = 1;
};

class TFlatGroupBox : public QWidget {
    Q_OBJECT
public:
    explicit TFlatGroupBox(QWidget* Parent = nullptr, const std::string& Caption = "");
    std::string Caption() const { return FCaption; }
    void SetCaption(const std::string& C);
    TColor FontColor = clDefault;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent*) override;

private:
    std::string FCaption;
};

// Frame of a group box or radio group.
void DrawGroupFrame(QWidget* W, QPainter& P, const std::string& Caption, TColor FontColor);

// The status bar's panels are its direct QLabel children, left to right.
class TStatusMirror : public QWidget {
    Q_OBJECT
public:
    TStatusMirror(QStatusBar* Bar, QWidget* Parent);
    QStatusBar* Bar;
    std::string Signature;
    std::string CurrentSignature() const;
    int PaintCount = 0;

protected:
    void paintEvent(QPaintEvent*) override;
};

extern TStatusMirror* StatusMirror;
void ApplyStatusBarTheme(QStatusBar* Bar);
void RefreshStatusMirror();
void HideStatusBar(QStatusBar* Bar);

// ---- dialogs ---------------------------------------------------------------------------------

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : uint32_t {
    mbYes = 1u << 0,
    mbNo = 1u << 1,
    mbOK = 1u << 2,
    mbCancel = 1u << 3,
    mbAbort = 1u << 4,
    mbRetry = 1u << 5,
    mbIgnore = 1u << 6,
    mbAll = 1u << 7,
    mbNoToAll = 1u << 8,
    mbYesToAll = 1u << 9,
    mbHelp = 1u << 10,
    mbClose = 1u << 11
};
using TMsgDlgButtons = uint32_t;

struct TNightButtonSpec {
    TMsgDlgBtn Button;
    std::string Caption; // translated
    int ModalResult;
    bool Default, Cancel;
};
// The buttons of the night message dialog in display order with their flags.
std::vector<TNightButtonSpec> NightDialogButtons(TMsgDlgButtons Buttons);

int FlatMessageDlg(const std::string& Caption, const std::string& Message, TMsgDlgType DlgType,
                   TMsgDlgButtons Buttons, int HelpContext = 0);
bool FlatInputQuery(const std::string& Caption, const std::string& Prompt, std::string& Value);
// The dialogs the two calls above show, built and not yet shown (the GUI tour opens them without
// waiting for an answer): by day Qt's message box, at night the kit's own form; the input query's
// field is "edtValue".
QDialog* NewFlatMessageDlg(const std::string& Caption, const std::string& Message, TMsgDlgType DlgType,
                           TMsgDlgButtons Buttons, bool Night, QWidget* Parent = nullptr);
QDialog* NewFlatInputQuery(const std::string& Caption, const std::string& Prompt, const std::string& Value,
                           QWidget* Parent = nullptr);

// Keyboard defaults and night colours of a dialog.
class TFlatDialogHelper : public QObject {
    Q_OBJECT
public:
    explicit TFlatDialogHelper(QWidget* Form);
    QWidget* Form;
    bool eventFilter(QObject* O, QEvent* E) override;
    void FormShow();
    // Answers true when the key was consumed.
    bool FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
};

void AttachDialogHelper(QWidget* Form);
// Escape without a usable Cancel button: a dialog's own reject(), where a dialog that must not
// close while it works refuses; a dialog that did close answers mrCancel.
void CancelForm(QWidget* Form);
// The first visible and enabled flat button with the flag (Default or Cancel).
TFlatButton* FindFlatButton(QWidget* Form, bool WantCancel);

// ---- theming ---------------------------------------------------------------------------------

void ApplyThemeToControl(QWidget* Control, const TThemeColors& From);
void ApplyThemeToForm(QWidget* Form);
void AssignIconGlyphs(QWidget* Container, TIconList* Icons);
// A QMenuBar gets the menu-bar colours, a QMenu (and its submenus) the popup colours.
void ApplyMenuTheme(QWidget* Menu);
void ThemeComboBox(QComboBox* Combo);
void AttachNightFrame(QWidget* Control);
void ThemeProgressBar(QProgressBar* Bar);
// The desktop's window theme and title bar belong to the window manager here: these calls
// exist for the callers and report that nothing was changed.
bool LoadThemeApi();
bool SetControlTheme(QWidget* Control, const char* ThemeName);
void ApplyDarkTitleBar(QWidget* Form);
// The run-time switch between day and night for a main window and the windows it owns.
void SwitchNightMode(QWidget* MainWindow, bool On, QStatusBar* Bar = nullptr);
