/*
 * Implements the self-painted controls, the page container, the message and input dialogs, and the
 * walk that recolours windows when the mode changes. Paint code reads the shared NightMode and
 * ThemeColors as it runs, so a flat control needs just a repaint, while other widgets have their
 * palette colours mapped from the previous colour set to the current one. SwitchNightMode sets the
 * order: colours first, then application palette, icons, windows, menus and status bar. The night
 * and input dialogs get a helper event filter, which themes them when shown and turns Enter and
 * Esc into clicks on their Default and Cancel buttons.
 */
#include "uFlatCtrls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyleOption>
#include <QTextEdit>

#include <algorithm>
#include <memory>

#include "uFlatAccess.h"
#include "uTranslate.h"
#include "uUIHelpers.h"
#include "uWheelRule.h"

namespace {

QColor Q(TColor c) {
    return ToQColor(c);
}

// Enter on the numeric keypad arrives with the keypad flag set, so that flag is masked out;
// otherwise the key would count as modified and be ignored.
bool NoShift(Qt::KeyboardModifiers m) {
    return (m & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// The controls clear their background with the parent's window colour, so that they blend in. A
// widget without a parent falls back on its own palette.
QColor ParentBack(const QWidget* W) {
    const QWidget* p = W->parentWidget();
    return (p != nullptr ? p : W)->palette().color(QPalette::Window);
}

void FillRect(QPainter& P, const QRect& R, TColor Face, TColor Border) {
    P.setPen(Q(Border));
    P.setBrush(Q(Face));
    // An outline drawn with a one-pixel pen covers one pixel more than the rectangle's size.
    // Shrinking a width of 75 to 74 puts the border on columns 0 to 74, inside the widget.
    P.drawRect(R.adjusted(0, 0, -1, -1));
}

// The global object's constructor sets the hook during static initialisation, so code that calls
// the hook reaches ApplyMenuTheme without naming this unit.
struct InstallHook {
    InstallHook() {
        MenuThemeHook = [](QMenu* m) { ApplyMenuTheme(m); };
    }
} gInstallHook;

} // namespace

// clDefault is a marker and not a colour, so it must be caught before the conversion; the widget's
// palette then supplies the role.
QColor RoleColor(const QWidget* W, TColor c, int PaletteRole) {
    if (c == clDefault) return W->palette().color(QPalette::ColorRole(PaletteRole));
    return Q(c);
}

// Disabled wins over all else. At night the ordinary day text colours become the theme's text and
// red becomes its error colour, while a colour chosen on purpose is kept. So clBlack turns into
// ThemeColors.Text at night but stays clBlack by day.
TColor FlatTextColor(TColor FontColor, bool Enabled) {
    if (!Enabled) return ThemeColors.DisabledText;
    if (NightMode) {
        if (FontColor == clBlack || FontColor == clDefault || FontColor == clWindowText ||
            FontColor == clBtnText)
            return ThemeColors.Text;
        if (FontColor == clRed) return ThemeColors.Error;
        return FontColor;
    }
    return FontColor == clDefault ? clBtnText : FontColor;
}

// The painter is saved and restored so that the clip does not cut what the caller draws next. The
// text is centred, so a caption that is too wide loses something at both ends.
void DrawFlatCaption(QPainter& P, const QRect& R, const QString& Text, const QColor& Color) {
    P.save();
    P.setClipRect(R);
    P.setPen(Color);
    P.setBrush(Qt::NoBrush);
    P.drawText(R, Qt::AlignCenter | Qt::TextSingleLine, Text);
    P.restore();
}

// ---- TFlatControl -----------------------------------------------------------------------------

TFlatControl::TFlatControl(QWidget* Parent, const std::string& Caption) : QWidget(Parent), FCaption(Caption) {
    setAttribute(Qt::WA_Hover);
    InstallFlatAccess();
}

void TFlatControl::SetCaption(const std::string& C) {
    if (C == FCaption) return;
    FCaption = C;
    // The size hint of a check depends on its caption, so layouts must be told as well as the
    // screen.
    updateGeometry();
    update();
}

void TFlatControl::enterEvent(QEnterEvent*) {
    FHot = true;
    update();
}

void TFlatControl::leaveEvent(QEvent*) {
    FHot = false;
    update();
}

void TFlatControl::focusInEvent(QFocusEvent* E) {
    update();
    QWidget::focusInEvent(E);
}

void TFlatControl::focusOutEvent(QFocusEvent* E) {
    update();
    QWidget::focusOutEvent(E);
}

void TFlatControl::changeEvent(QEvent* E) {
    // A control disabled in the middle of a press does not get to finish it, so the hover and
    // press marks are dropped here; otherwise it could come back still looking pressed.
    if (E->type() == QEvent::EnabledChange && !isEnabled()) ClearTransient();
    if (E->type() == QEvent::EnabledChange || E->type() == QEvent::FontChange) update();
    QWidget::changeEvent(E);
}

// ---- TFlatButton ------------------------------------------------------------------------------

TFlatButton::TFlatButton(QWidget* Parent, const std::string& Caption) : TFlatControl(Parent, Caption) {
    resize(Scale(75), Scale(28));
    setFocusPolicy(Qt::StrongFocus);
}

void TFlatButton::ClearTransient() {
    FHot = FPressed = false;
}

QSize TFlatButton::sizeHint() const {
    return QSize(Scale(75), Scale(28));
}

// The signal goes out before the dialog closes, and ModalResult is read afterwards, so a handler
// can set it to mrNone to keep the dialog open. The button must still exist when the handlers
// return. In a window that is not a QDialog just the signal is sent.
void TFlatButton::Click() {
    emit clicked();
    if (ModalResult != mrNone)
        if (auto* d = qobject_cast<QDialog*>(window())) d->done(ModalResult);
}

void TFlatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    const QRect r = rect();
    if (!NightMode) {
        p.fillRect(r, ParentBack(this));
        QStyleOptionButton o;
        o.initFrom(this);
        o.rect = r;
        // initFrom takes over Qt's own idea of the hover state. Clearing it makes the look follow
        // FHot and FPressed alone, as at night.
        o.state &= ~(QStyle::State_MouseOver | QStyle::State_Sunken);
        if (isEnabled()) {
            if (FPressed && FHot)
                o.state |= QStyle::State_Sunken;
            else if (FHot)
                o.state |= QStyle::State_MouseOver;
            o.state |= QStyle::State_Raised;
        }
        // Focus is shown through the style's default-button look; the Default field plays no part
        // in painting.
        if (hasFocus()) o.features |= QStyleOptionButton::DefaultButton;
        style()->drawControl(QStyle::CE_PushButtonBevel, &o, &p, this);
    } else {
        const TThemeColors& t = ThemeColors;
        TColor face = t.ButtonFace, border = t.ButtonBorder;
        // A disabled button keeps its plain face at night and changes just the border; its caption
        // is dimmed by FlatTextColor below.
        if (!isEnabled()) {
            border = t.SectionLine;
        } else {
            if (FPressed && FHot)
                face = t.ButtonDown;
            else if (FHot)
                face = t.ButtonHot;
            if (hasFocus() || FHot) border = t.Accent;
        }
        FillRect(p, r, face, border);
    }
    QRect tr = r.adjusted(Scale(3), Scale(1), -Scale(3), -Scale(1));
    // The caption moves down one pixel while the button is held, so it seems to be pushed in.
    if (FPressed && FHot) tr.translate(0, 1);
    DrawFlatCaption(p, tr, QStr(FCaption),
                    RoleColor(this, FlatTextColor(FontColor, isEnabled()), QPalette::ButtonText));
}

void TFlatButton::mousePressEvent(QMouseEvent* E) {
    if (E->button() == Qt::LeftButton && isEnabled()) {
        FPressed = FHot = true;
        update();
    }
    QWidget::mousePressEvent(E);
}
// Qt sends a double click in place of the second press. Treating it as a press lets each of two
// quick clicks count.
void TFlatButton::mouseDoubleClickEvent(QMouseEvent* E) {
    mousePressEvent(E);
}
void TFlatButton::mouseReleaseEvent(QMouseEvent* E) {
    if (E->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(E);
    // A click needs a press that began here, a release inside the button and an enabled state. The
    // old flag is read before it is cleared, and all state is settled before Click(), which may
    // close the dialog.
    const bool was = FPressed;
    FPressed = false;
    FHot = rect().contains(E->position().toPoint());
    update();
    if (was && FHot && isEnabled()) Click();
}
void TFlatButton::keyPressEvent(QKeyEvent* E) {
    const int k = E->key();
    // The dialog helper lets Enter through when a flat button has the focus, so the focused button
    // answers here and not the default one. Other keys go to the base class, which passes them on
    // to the parent.
    if ((k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) && NoShift(E->modifiers()) &&
        isEnabled()) {
        E->accept();
        Click();
        return;
    }
    QWidget::keyPressEvent(E);
}
// ---- TFlatCheck -------------------------------------------------------------------------------

TFlatCheck::TFlatCheck(QWidget* Parent, const std::string& Caption) : TFlatControl(Parent, Caption) {
    resize(Scale(120), Scale(20));
    setFocusPolicy(Qt::StrongFocus);
}

QSize TFlatCheck::sizeHint() const {
    const QFontMetrics fm(font());
    // Room for the box, the gap and the caption: with Scale(n) equal to n, a caption 60 wide gives
    // 13 + 9 + 60 = 82. The text is painted from 19 on, which leaves 3 pixels at the right for the
    // focus frame.
    return QSize(Scale(13) + Scale(9) + fm.horizontalAdvance(QStr(FCaption)),
                 std::max(fm.boundingRect(QStringLiteral("Xy")).height() + Scale(4), Scale(19)));
}

// A real change sends changed and then clicked, even when the program makes it and not the user.
// Use SetCheckedQuiet where no handler should run.
void TFlatCheck::SetChecked(bool Value) {
    if (Value == FChecked) return;
    FChecked = Value;
    update();
    emit changed();
    emit clicked();
}

void TFlatCheck::SetCheckedQuiet(bool Value) {
    if (Value == FChecked) return;
    FChecked = Value;
    update();
}

void TFlatCheck::Click() {
    if (!RadioItem) {
        SetChecked(!FChecked);
        return;
    }
    // A radio item that is on cannot be clicked off. Radio items that are direct children of the
    // same parent form a group.
    if (FChecked) return;
    if (QWidget* p = parentWidget())
        for (TFlatCheck* c : p->findChildren<TFlatCheck*>(Qt::FindDirectChildrenOnly))
            if (c != this && c->RadioItem && c->FChecked) c->SetCheckedQuiet(false);
    // The others have been cleared without signals by now, so just the chosen item reports, and
    // its handlers find no second item checked.
    SetChecked(true);
}

void TFlatCheck::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setFont(font());
    const QRect r = rect();
    p.fillRect(r, ParentBack(this));
    const int s = Scale(13);
    // QRect's bottom is inclusive, hence the + 1. In a height of 20 a box of 13 starts at (0 + 19
    // + 1 - 13) / 2 = 3.
    const QRect box(r.left() + 1, (r.top() + r.bottom() + 1 - s) / 2, s, s);
    const TThemeColors& t = ThemeColors;
    if (!NightMode) {
        QStyleOptionButton o;
        o.initFrom(this);
        o.rect = box;
        // Both the on and off flags are cleared first, so that the style gets exactly one of them.
        o.state &= ~(QStyle::State_MouseOver | QStyle::State_On | QStyle::State_Off);
        o.state |= FChecked ? QStyle::State_On : QStyle::State_Off;
        if (FHot && isEnabled()) o.state |= QStyle::State_MouseOver;
        style()->drawPrimitive(RadioItem ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox, &o,
                               &p, this);
    } else {
        TColor border = !isEnabled() ? t.SectionLine : (FHot || hasFocus()) ? t.Accent : t.ButtonBorder;
        const QColor mark = Q(isEnabled() ? t.Text : t.DisabledText);
        // A quarter of the box is the inset of the mark: for a box of 13 it is 3, which leaves a
        // radio dot 7 wide.
        const int q = s / 4;
        p.setPen(Q(border));
        p.setBrush(Q(t.InputBack));
        if (RadioItem) {
            p.setRenderHint(QPainter::Antialiasing, true);
            p.drawEllipse(box.adjusted(0, 0, -1, -1));
            if (FChecked) {
                p.setPen(Qt::NoPen);
                p.setBrush(mark);
                p.drawEllipse(box.adjusted(q, q, -q, -q));
            }
        } else {
            p.drawRect(box.adjusted(0, 0, -1, -1));
            if (FChecked) {
                QPen pen(mark, std::max(Scale(2), 1));
                p.setPen(pen);
                const int bl = box.left(), bt = box.top(), bb = box.top() + s, br = box.left() + s;
                // The tick goes down and then up to the right. With s = 13 and q = 3 its points,
                // counted from the box's corner, are (2, 6), (5, 9) and (10, 3).
                const QPoint pts[3] = {QPoint(bl + q - 1, bt + s / 2), QPoint(bl + 5 * s / 12, bb - q - 1),
                                       QPoint(br - q, bt + q)};
                p.drawPolyline(pts, 3);
            }
        }
    }
    const QRect cr(box.left() + s + Scale(5), r.top(), r.right() - (box.left() + s + Scale(5)) + 1,
                   r.height());
    p.setPen(RoleColor(this, FlatTextColor(FontColor, isEnabled()), QPalette::WindowText));
    p.setBrush(Qt::NoBrush);
    p.save();
    p.setClipRect(cr);
    p.drawText(cr, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QStr(FCaption));
    p.restore();
    // The focus frame goes round the caption and is held inside the widget's right edge. Without a
    // caption there is nothing to frame, and at night the box's accent border still shows the
    // focus.
    if (hasFocus() && !FCaption.empty()) {
        const int cw = QFontMetrics(font()).horizontalAdvance(QStr(FCaption));
        const int left = cr.left() - 1, right = std::min(r.right() + 1, cr.left() + cw + 2);
        p.setPen(Q(t.Accent));
        p.drawRect(QRect(left, r.top(), right - left, r.height()).adjusted(0, 0, -1, -1));
    }
}

void TFlatCheck::mousePressEvent(QMouseEvent* E) {
    if (E->button() == Qt::LeftButton && isEnabled()) setFocus(Qt::MouseFocusReason);
}
void TFlatCheck::mouseDoubleClickEvent(QMouseEvent* E) {
    mousePressEvent(E);
}
void TFlatCheck::mouseReleaseEvent(QMouseEvent* E) {
    // Qt sends the release to the widget that took the press, so testing where the button came up
    // is enough and no pressed flag is kept.
    if (E->button() == Qt::LeftButton && isEnabled() && rect().contains(E->position().toPoint())) Click();
}
void TFlatCheck::keyPressEvent(QKeyEvent* E) {
    // Enter is left alone, so in a dialog with the helper it presses the default button and does
    // not toggle the check.
    if (E->key() == Qt::Key_Space && NoShift(E->modifiers()) && isEnabled()) {
        E->accept();
        Click();
        return;
    }
    QWidget::keyPressEvent(E);
}
// ---- TFlatSpeed -------------------------------------------------------------------------------

TFlatSpeed::TFlatSpeed(QWidget* Parent) : TFlatControl(Parent) {
    resize(Scale(32), Scale(32));
    // Without focus of its own, a click here leaves the keyboard in the edit or list the user was
    // working in.
    setFocusPolicy(Qt::NoFocus);
}

// Setting the state from code sends no signal; clicked comes from Click() alone.
void TFlatSpeed::SetDown(bool D) {
    if (D == FDown) return;
    FDown = D;
    update();
}

void TFlatSpeed::ClearTransient() {
    FHot = FPressed = false;
}

void TFlatSpeed::changeEvent(QEvent* E) {
    TFlatControl::changeEvent(E);
    // FitToCaption stores its margin, so a new font can repeat the fit with it; a negative margin
    // means there is no fit to repeat.
    if (E->type() == QEvent::FontChange && FFitMargin >= 0) FitToCaption(FFitMargin);
}

// Widens the button until icon, gap and caption fit, and returns whether it had to; it does not
// shrink one. With Scale(n) equal to n, a caption of 50, an icon of 16 and a margin of 6 need 50 +
// 4 + 16 + 12 = 82, so a width of 32 grows and one of 90 stays. The margin is stored before the
// early returns, so a later font change can use it.
bool TFlatSpeed::FitToCaption(int Margin) {
    FFitMargin = Margin;
    if (!ShowCaption || FCaption.empty()) return false;
    const int needed = QFontMetrics(font()).horizontalAdvance(QStr(FCaption)) +
                       (Images != nullptr ? Scale(4) + Images->Size() : 0) + 2 * Margin;
    if (width() >= needed) return false;
    // A button held at a fixed width keeps it fixed, at the new width; a limit below it moves up.
    if (minimumWidth() == maximumWidth()) {
        setFixedWidth(needed);
    } else {
        if (maximumWidth() < needed) setMaximumWidth(needed);
        resize(needed, height());
    }
    return true;
}

void TFlatSpeed::Click() {
    // Just a grouped button that may be all up flips itself. It does so before the signal, so
    // handlers read the new state from Down(); in the other cases the state is left as it is.
    if (GroupIndex != 0 && AllowAllUp) SetDown(!FDown);
    emit clicked();
}

void TFlatSpeed::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    const TThemeColors& t = ThemeColors;
    const QRect r = rect();
    // With draw false no plate is painted and the parent's background shows through, which is the
    // look of an idle button. The pressed and held-down states are tested before plain hover
    // because they use a stronger face.
    bool draw = true;
    TColor face = 0, border = 0;
    if (isEnabled()) {
        if ((FPressed && FHot) || (FDown && FHot))
            face = t.ButtonDown, border = t.Accent;
        else if (FDown)
            face = t.ButtonDown, border = t.ButtonBorder;
        else if (FHot)
            face = t.ButtonHot, border = t.ButtonBorder;
        else
            draw = false;
    } else if (FDown) {
        face = t.ButtonHot, border = t.SectionLine;
    } else {
        draw = false;
    }
    if (draw) {
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Q(border));
        p.setBrush(Q(face));
        // The half-pixel inset puts the one-pixel pen on pixel centres, so antialiasing keeps the
        // straight edges sharp.
        p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), Scale(4) / 2.0, Scale(4) / 2.0);
        p.setRenderHint(QPainter::Antialiasing, false);
    }
    // The index may be out of range for the list, in which case the button is laid out as if it
    // had no icon.
    const bool hasImage = Images != nullptr && ImageIndex >= 0 && ImageIndex < Images->Count();
    const bool hasCaption = ShowCaption && !FCaption.empty();
    const QFontMetrics fm(font());
    const int cw = hasCaption ? fm.horizontalAdvance(QStr(FCaption)) : 0;
    const int iw = hasImage ? Images->Size() : 0;
    const int content = cw + iw + (hasImage && hasCaption ? Scale(4) : 0);
    // Icon, gap and caption are centred as one block. An icon of 16, a gap of 4 and a caption of
    // 40 make 60; in a width of 100 the icon starts at 20 and the caption at 40.
    int x = (r.left() + r.right() + 1 - content) / 2;
    const int dy = (FPressed && FHot) ? 1 : 0;
    if (hasImage) {
        const int y = (r.height() - Images->Size()) / 2 + dy;
        const uint16_t code = Images->CodeAt(ImageIndex);
        // An icon with a code has a counterpart in the disabled list, found there by code and not
        // by this list's index. One without a code is drawn faded instead, and the opacity is put
        // back so the caption does not fade with it.
        if (!isEnabled() && code != 0) {
            TIconList* dis = Images->DisabledList();
            dis->Draw(p, x, y, dis->GlyphIndex(code));
        } else {
            if (!isEnabled()) p.setOpacity(0.4);
            Images->Draw(p, x, y, ImageIndex);
            p.setOpacity(1.0);
        }
        x += iw + Scale(4);
    }
    if (hasCaption) {
        p.setPen(RoleColor(this, FlatTextColor(FontColor, isEnabled()), QPalette::ButtonText));
        p.drawText(QRect(x, dy, cw + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QStr(FCaption));
    }
}

void TFlatSpeed::mousePressEvent(QMouseEvent* E) {
    if (E->button() == Qt::LeftButton && isEnabled()) {
        FPressed = true;
        update();
    }
}
void TFlatSpeed::mouseDoubleClickEvent(QMouseEvent* E) {
    mousePressEvent(E);
}
void TFlatSpeed::mouseReleaseEvent(QMouseEvent* E) {
    if (E->button() != Qt::LeftButton) return;
    const bool was = FPressed;
    FPressed = false;
    FHot = rect().contains(E->position().toPoint());
    update();
    if (was && FHot && isEnabled()) Click();
}
// ---- TFlatTrack -------------------------------------------------------------------------------

int TrackThumbCenter(int Width, int Min, int Max, int Position, int ThumbWidth) {
    // The thumb's travel is the width less the thumb itself. With width 150, thumb 10 and range 0
    // to 100, position 25 gives 140 * 25 / 100 + 5 = 40. An empty range would divide by zero, so
    // the thumb rests at the left.
    if (Min >= Max) return ThumbWidth / 2;
    const double f = double(Width - ThumbWidth) * (Position - Min) / double(Max - Min);
    return int(std::lround(f)) + ThumbWidth / 2;
}

// The inverse of TrackThumbCenter: in the same track, X = 40 gives 100 * 35 / 140 = 25. The result
// is not limited, so X = 0 gives -4; SetPosition brings it back into the range. A track with no
// room for travel answers Min.
int TrackPositionAt(int Width, int Min, int Max, int X, int ThumbWidth) {
    if (ThumbWidth >= Width) return Min;
    return Min + int(std::lround(double(Max - Min) * (X - ThumbWidth / 2) / double(Width - ThumbWidth)));
}

TFlatTrack::TFlatTrack(QWidget* Parent) : TFlatControl(Parent) {
    resize(Scale(150), Scale(26));
    setFocusPolicy(Qt::StrongFocus);
}

// Raising Min above Max takes Max along, so Min does not exceed Max. Both limits must be set
// before SetPosition, which clamps against them and reports a move: range 0 to 10 at position 5
// becomes 20 to 20 at 20 after SetMin(20).
void TFlatTrack::SetMin(int V) {
    if (V == FMin) return;
    FMin = V;
    if (FMax < V) FMax = V;
    if (FPosition < FMin) SetPosition(FMin);
    update();
}

// The mirror of SetMin: a Max below Min pulls Min down, and a position above the new Max follows
// it with a changed signal.
void TFlatTrack::SetMax(int V) {
    if (V == FMax) return;
    FMax = V;
    if (V < FMin) FMin = V;
    if (FMax < FPosition) SetPosition(FMax);
    update();
}

void TFlatTrack::SetPosition(int V) {
    // The value is clamped before it is compared, so pushing on at either end of the range sends
    // no signal. Callers can therefore pass values outside the range.
    V = std::min(std::max(V, FMin), FMax);
    if (V == FPosition) return;
    FPosition = V;
    update();
    emit changed();
}

// The thumb width must be the one ThumbRect uses, or the thumb would not sit under the pointer.
int TFlatTrack::PositionAt(int X) const {
    return TrackPositionAt(width(), FMin, FMax, X, Scale(10));
}

QRect TFlatTrack::ThumbRect() const {
    const int t = Scale(10);
    const int c = TrackThumbCenter(width(), FMin, FMax, FPosition, t);
    // A QRect made of two points includes both, hence the - 1. In a height of 26 the thumb takes
    // rows 4 to 21, which is 18 in all.
    return QRect(QPoint(c - t / 2, height() / 2 - Scale(9)),
                 QPoint(c - t / 2 + t - 1, height() / 2 + Scale(9) - 1));
}

void TFlatTrack::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ParentBack(this));
    const TThemeColors& t = ThemeColors;
    QColor groove, filled, thumb;
    if (NightMode) {
        groove = Q(t.ButtonFace);
        filled = Q(t.ButtonBorder);
        thumb = Q(!isEnabled() ? t.DisabledText : (FDragging || FHot || hasFocus()) ? t.Accent : t.Text);
    } else {
        groove = QColor(220, 220, 220);
        filled = QColor(96, 160, 200);
        thumb = !isEnabled()           ? QColor(192, 192, 192)
                : FDragging            ? QColor(0, 80, 160)
                : (FHot || hasFocus()) ? QColor(0, 96, 192)
                                       : Q(t.Accent);
    }
    const QRect th = ThumbRect();
    const QRect g(QPoint(Scale(5), height() / 2 - Scale(2)),
                  QPoint(width() - Scale(5) - 1, height() / 2 + Scale(2) - 1));
    p.fillRect(g, groove);
    // The filled part runs to the thumb's centre and is drawn before the thumb, which then covers
    // its end. A disabled track shows just the groove.
    if (isEnabled()) p.fillRect(QRect(g.topLeft(), QPoint(th.center().x(), g.bottom())), filled);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(thumb);
    p.drawRoundedRect(QRectF(th), Scale(4) / 2.0, Scale(4) / 2.0);
}

void TFlatTrack::mousePressEvent(QMouseEvent* E) {
    if (E->button() != Qt::LeftButton || !isEnabled()) return;
    setFocus(Qt::MouseFocusReason);
    // A press anywhere on the track brings the thumb to the pointer at once, and the drag goes on
    // from there.
    FDragging = true;
    SetPosition(PositionAt(int(E->position().x())));
    update();
}
void TFlatTrack::mouseMoveEvent(QMouseEvent* E) {
    // During a drag the pointer may leave the widget; SetPosition then holds the value at the
    // nearer end.
    if (FDragging) SetPosition(PositionAt(int(E->position().x())));
}
void TFlatTrack::mouseReleaseEvent(QMouseEvent* E) {
    if (E->button() != Qt::LeftButton) return;
    FDragging = false;
    update();
}
void TFlatTrack::wheelEvent(QWheelEvent* E) {
    if (!isEnabled()) return QWidget::wheelEvent(E);
    // One wheel event moves a fiftieth of the range however large its delta, and at least 1: a
    // range of 100 steps by 2, a range of 10 by 1.
    const int step = std::max((FMax - FMin) / 50, 1);
    const int delta = E->angleDelta().y();
    SetPosition(delta < 1 ? FPosition - step : FPosition + step);
    // Accepting the event keeps a scroll area around the track from scrolling as well.
    E->accept();
}
void TFlatTrack::keyPressEvent(QKeyEvent* E) {
    // Arrow keys move a hundredth of the range, at least 1, and the page keys ten times that: 10
    // and 100 for a range of 1000. The keys handled here are accepted even at the end of the
    // range, so they do not move on to the parent.
    const int step = std::max((FMax - FMin) / 100, 1);
    switch (E->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
        SetPosition(FPosition - step);
        break;
    case Qt::Key_Right:
    case Qt::Key_Up:
        SetPosition(FPosition + step);
        break;
    case Qt::Key_PageUp:
        SetPosition(FPosition + 10 * step);
        break;
    case Qt::Key_PageDown:
        SetPosition(FPosition - 10 * step);
        break;
    case Qt::Key_Home:
        SetPosition(FMin);
        break;
    case Qt::Key_End:
        SetPosition(FMax);
        break;
    default:
        return QWidget::keyPressEvent(E);
    }
    E->accept();
}
// ---- tab strip and pages ----------------------------------------------------------------------

int LayoutTabRects(const std::vector<int>& CaptionWidths, const std::vector<bool>& Hidden, int Width,
                   std::vector<QRect>& Rects) {
    // Lays the tabs out from left to right, starts a new row when one does not fit, and returns
    // the height the strip needs. With Scale(n) equal to n, captions of 40 and 50 make tabs of 60
    // and 70; in a width of 120 the second would end at 132, past 118, so it goes to x = 2, y =
    // 28, and the result is 28 + 26 + 1 = 55.
    const int h = Scale(26), pad = Scale(10), m = Scale(2);
    int x = m, y = m;
    Rects.assign(CaptionWidths.size(), QRect());
    for (size_t i = 0; i < CaptionWidths.size(); ++i) {
        // A hidden tab keeps its empty rectangle, so that Rects has the same indexes as the pages.
        if (i < Hidden.size() && Hidden[i]) continue;
        const int w = CaptionWidths[i] + 2 * pad;
        // The test x > m keeps a tab wider than the whole strip in its row; without it, a row
        // would be left empty before it.
        if (x + w > Width - m && x > m) {
            x = m;
            y += h;
        }
        Rects[i] = QRect(x, y, w, h);
        x += w;
    }
    // The extra pixel is for the separator that paintEvent draws on the strip's last row, below
    // the tabs.
    return y + h + Scale(1);
}

TFlatTabStrip::TFlatTabStrip(TFlatPages* P) : QWidget(P), Pages(P) {
    resize(width(), Scale(28));
    // Tracking makes Qt report moves with no button held, which the hover mark needs.
    setMouseTracking(true);
    InstallFlatAccess();
}

int TFlatTabStrip::LayoutTabs(int Width) {
    std::vector<int> widths;
    std::vector<bool> hidden;
    // Widths are measured in bold, the font of the active tab, so the tabs do not shift when
    // another one is chosen. The rectangles go into TabRects, which painting, hit tests and
    // accessibility all read.
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics fm(bold);
    for (int i = 0; i < Pages->PageCount(); ++i) {
        widths.push_back(fm.horizontalAdvance(QStr(Pages->PageCaption(i))));
        hidden.push_back(!Pages->TabVisible(i));
    }
    return LayoutTabRects(widths, hidden, Width, TabRects);
}

int TFlatTabStrip::TabAt(int X, int Y) const {
    for (size_t i = 0; i < TabRects.size(); ++i) {
        const QRect& r = TabRects[i];
        // Hidden tabs have no width and cannot be hit. The right and bottom edges are exclusive,
        // so a point on the border of two tabs belongs to one of them.
        if (r.width() > 0 && X >= r.x() && X < r.x() + r.width() && Y >= r.y() && Y < r.y() + r.height())
            return int(i);
    }
    return -1;
}

// Gives one entry per visible tab, in tab order; paintEvent counts on that order.
std::vector<TPaintedText> TFlatTabStrip::PaintedTexts() const {
    std::vector<TPaintedText> out;
    QFont bold = font();
    bold.setBold(true);
    for (size_t i = 0; i < TabRects.size(); ++i)
        if (TabRects[i].width() > 0)
            out.push_back(
                {Pages->PageCaption(int(i)), int(i) == Pages->ActiveIndex() ? bold : font(), TabRects[i]});
    return out;
}

void TFlatTabStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const TThemeColors& t = ThemeColors;
    p.fillRect(rect(), Q(t.TabBack));
    p.fillRect(QRect(0, height() - 1, width(), 1), Q(t.SectionLine));
    // The captions leave out hidden tabs, so they have their own counter: with the second of three
    // tabs hidden, tab 2 takes captions[1].
    size_t next = 0;
    const std::vector<TPaintedText> captions = PaintedTexts();
    for (size_t i = 0; i < TabRects.size(); ++i) {
        const QRect& r = TabRects[i];
        if (r.width() <= 0) continue;
        const bool active = int(i) == Pages->ActiveIndex();
        QColor color = Q(t.TabText);
        if (active) {
            p.fillRect(r, Q(t.PanelBack));
            p.fillRect(QRect(r.left(), r.bottom() + 1 - Scale(3), r.width(), Scale(3)), Q(t.Accent));
            color = RoleColor(this, FlatTextColor(clDefault, isEnabled()), QPalette::WindowText);
        } else if (int(i) == HotIndex) {
            p.fillRect(r, Q(t.ButtonHot));
        }
        const TPaintedText& c = captions[next++];
        p.setFont(c.Font);
        DrawFlatCaption(p, c.Room, QStr(c.Text), color);
    }
}

void TFlatTabStrip::mouseMoveEvent(QMouseEvent* E) {
    const int i = TabAt(int(E->position().x()), int(E->position().y()));
    // Moves inside the same tab cause no repaint.
    if (i != HotIndex) {
        HotIndex = i;
        update();
    }
}
void TFlatTabStrip::leaveEvent(QEvent*) {
    HotIndex = -1;
    update();
}
void TFlatTabStrip::mousePressEvent(QMouseEvent* E) {
    if (E->button() != Qt::LeftButton) return;
    const int i = TabAt(int(E->position().x()), int(E->position().y()));
    if (i >= 0) Pages->SetActiveIndex(i);
}

TFlatPages::TFlatPages(QWidget* Parent) : QWidget(Parent) {
    TabStrip = new TFlatTabStrip(this);
    TabStrip->hide();
}

// The container owns the page through Qt's parent link. Pages, captions and hidden flags are
// parallel lists and must grow and shrink together.
QWidget* TFlatPages::AddPage(const std::string& Caption) {
    auto* page = new QWidget(this);
    page->hide();
    FPages.push_back(page);
    FCaptions.push_back(Caption);
    FHidden.push_back(false);
    // The first page becomes active through SetActiveIndex, so changed is sent for it as well.
    if (FActive < 0) SetActiveIndex(0);
    UpdateTabs();
    return page;
}

void TFlatPages::Clear() {
    // The lists are emptied before the pages are deleted, so code that runs during the deletion
    // sees an empty container and not pointers to dying pages. No changed signal is sent.
    const std::vector<QWidget*> old = std::move(FPages);
    FPages.clear();
    FCaptions.clear();
    FHidden.clear();
    FActive = -1;
    for (QWidget* w : old)
        delete w;
    UpdateTabs();
}

QWidget* TFlatPages::Page(int Index) const {
    return Index >= 0 && Index < PageCount() ? FPages[size_t(Index)] : nullptr;
}
std::string TFlatPages::PageCaption(int Index) const {
    return Index >= 0 && Index < PageCount() ? FCaptions[size_t(Index)] : std::string();
}
// A widget that is not one of the pages gives -1, which SetActivePage takes as a request to do
// nothing.
int TFlatPages::IndexOfPage(const QWidget* P) const {
    const auto it = std::find(FPages.begin(), FPages.end(), P);
    return it == FPages.end() ? -1 : int(it - FPages.begin());
}
QWidget* TFlatPages::ActivePage() const {
    return Page(FActive);
}
void TFlatPages::SetActivePage(QWidget* P) {
    const int i = IndexOfPage(P);
    if (i >= 0) SetActiveIndex(i);
}

void TFlatPages::SetActiveIndex(int Index) {
    // The current page and hidden pages are refused without a signal. FHidden is read last, after
    // the range has been checked.
    if (Index < 0 || Index >= PageCount() || Index == FActive || FHidden[size_t(Index)]) return;
    // The index is set before the pages are shown and hidden, so a page's own show handler already
    // finds it; changed is sent last, when the pages are in place.
    FActive = Index;
    for (int i = 0; i < PageCount(); ++i)
        FPages[size_t(i)]->setVisible(i == Index);
    PlacePages();
    TabStrip->update();
    emit changed();
}

bool TFlatPages::TabVisible(int Index) const {
    if (Index < 0 || Index >= int(FHidden.size())) return false;
    return !FHidden[size_t(Index)];
}

void TFlatPages::SetTabVisible(int Index, bool Visible) {
    // Comparing with !Visible finds the calls that change nothing, since the list stores hidden
    // and not visible.
    if (Index < 0 || Index >= PageCount() || FHidden[size_t(Index)] == !Visible) return;
    FHidden[size_t(Index)] = !Visible;
    // When the active page is hidden, the first visible one from the left takes over, not its
    // neighbour: hiding page 2 of 0, 1, 2 goes to 0. If no page is left visible, the active index
    // stays as it was.
    if (!Visible && Index == FActive)
        for (int i = 0; i < PageCount(); ++i)
            if (!FHidden[size_t(i)]) {
                SetActiveIndex(i);
                break;
            }
    UpdateTabs();
}

void TFlatPages::SetShowTabs(bool On) {
    if (On == FShowTabs) return;
    FShowTabs = On;
    UpdateTabs();
}

void TFlatPages::UpdateTabs() {
    const bool visible = FShowTabs && PageCount() > 0;
    TabStrip->setVisible(visible);
    if (visible) {
        // The strip is laid out again at each change of width, because tabs may wrap into more or
        // fewer rows. The lower limit keeps the layout from working with a tiny width before the
        // container has been sized.
        const int h = TabStrip->LayoutTabs(std::max(Scale(60), width()));
        if (h != TabStrip->height()) TabStrip->resize(width(), h);
        TabStrip->update();
    }
    // This comes last because the pages begin where the strip's new height ends.
    PlacePages();
}

void TFlatPages::PlacePages() {
    // isHidden asks whether the strip itself was hidden. isVisible would also be false before the
    // window is shown, and the pages would then be laid over the tabs.
    const int top = TabStrip->isHidden() ? 0 : TabStrip->height();
    TabStrip->setGeometry(0, 0, width(), TabStrip->height());
    for (QWidget* p : FPages)
        p->setGeometry(0, top, width(), std::max(0, height() - top));
}

void TFlatPages::resizeEvent(QResizeEvent*) {
    UpdateTabs();
}

// ---- radio group and group box ----------------------------------------------------------------

std::vector<QRect> ArrangeRadioRects(const std::vector<int>& CaptionWidths, int Columns, int ClientWidth,
                                     bool HasCaption) {
    const int n = int(CaptionWidths.size());
    const int r = Scale(22);
    int y = HasCaption ? Scale(22) : Scale(4);
    // No more columns than items, and at least one; so an empty list takes the single-column path
    // and returns nothing.
    const int cols = std::max(1, std::min(Columns, n));
    std::vector<QRect> out(static_cast<size_t>(n), QRect());
    if (cols == 1) {
        for (int i = 0; i < n; ++i, y += r)
            out[size_t(i)] = QRect(Scale(12), y, std::max(ClientWidth - Scale(24), 10), r);
        return out;
    }
    // Items fill row by row, so item i belongs to column i % cols. Each column is as wide as its
    // widest caption plus room for the box.
    std::vector<int> w(size_t(cols), 0);
    for (int i = 0; i < n; ++i)
        w[size_t(i % cols)] = std::max(w[size_t(i % cols)], CaptionWidths[size_t(i)] + Scale(26));
    int total = 0;
    for (int c : w)
        total += c;
    const int avail = std::max(ClientWidth - Scale(12), 10);
    // Spare room is shared out evenly; if the columns do not fit, all get the same share. With
    // Scale(n) equal to n, captions 40, 60, 50 in two columns need 76 and 86, together 162; a
    // width of 200 offers 188, so each gains 13 and they become 89 and 99.
    for (int& c : w)
        c = total > avail ? avail / cols : c + (avail - total) / cols;
    int x = Scale(8);
    for (int i = 0; i < n; ++i) {
        if (i % cols == 0 && i > 0) {
            x = Scale(8);
            y += r;
        }
        out[size_t(i)] = QRect(x, y, w[size_t(i % cols)], r);
        x += w[size_t(i % cols)];
    }
    return out;
}

TFlatRadioGroup::TFlatRadioGroup(QWidget* Parent, const std::string& Caption)
    : QWidget(Parent), FCaption(Caption) {}

void TFlatRadioGroup::SetCaption(const std::string& C) {
    FCaption = C;
    // The first row starts lower when there is a caption, so setting or clearing one moves the
    // items.
    ArrangeItems();
    update();
}

void TFlatRadioGroup::SetItems(const std::vector<std::string>& Items) {
    for (TFlatCheck* c : FChecks)
        delete c;
    FChecks.clear();
    FItems = Items;
    // The chosen index survives a new list if it still fits; otherwise nothing is chosen.
    if (FItemIndex >= int(FItems.size())) FItemIndex = -1;
    for (size_t j = 0; j < FItems.size(); ++j) {
        auto* c = new TFlatCheck(this, FItems[j]);
        c->RadioItem = true;
        // The property carries the item's index to ItemClick, which is handed just the check.
        c->setProperty("zorvTag", int(j));
        // Set quietly and before the connection is made, so filling the list sends no clicked.
        c->SetCheckedQuiet(int(j) == FItemIndex);
        connect(c, &TFlatCheck::clicked, this, [this, c] { ItemClick(c); });
        // Qt leaves a child hidden if it is made after its parent was shown, so it must be shown
        // explicitly.
        c->show();
        FChecks.push_back(c);
    }
    ArrangeItems();
}

void TFlatRadioGroup::ItemClick(TFlatCheck* Item) {
    const int tag = Item->property("zorvTag").toInt();
    // The group reports just a real change of choice, and stores the index first so that handlers
    // read the new one.
    if (Item->Checked() && tag != FItemIndex) {
        FItemIndex = tag;
        emit clicked();
    }
}

void TFlatRadioGroup::SetItemIndex(int Index) {
    // An index out of range means no choice. Setting it from code sends no signal, unlike a click.
    if (Index < -1 || Index >= int(FChecks.size())) Index = -1;
    FItemIndex = Index;
    for (size_t i = 0; i < FChecks.size(); ++i)
        FChecks[i]->SetCheckedQuiet(int(i) == Index);
    for (TFlatCheck* c : FChecks)
        c->update();
}

void TFlatRadioGroup::SetColumns(int C) {
    if (C < 1) C = 1;
    if (C == FColumns) return;
    FColumns = C;
    ArrangeItems();
}

void TFlatRadioGroup::ArrangeItems() {
    std::vector<int> widths;
    const QFontMetrics fm(font());
    for (const std::string& s : FItems)
        widths.push_back(fm.horizontalAdvance(QStr(s)));
    const std::vector<QRect> rects = ArrangeRadioRects(widths, FColumns, width(), !FCaption.empty());
    // SetItems builds the items and the checks together, so there is one rectangle for each check.
    for (size_t i = 0; i < FChecks.size(); ++i)
        FChecks[i]->setGeometry(rects[i]);
}

void TFlatRadioGroup::resizeEvent(QResizeEvent*) {
    ArrangeItems();
}

void TFlatRadioGroup::paintEvent(QPaintEvent*) {
    QPainter p(this);
    DrawGroupFrame(this, p, FCaption, FontColor);
}

TFlatGroupBox::TFlatGroupBox(QWidget* Parent, const std::string& Caption)
    : QWidget(Parent), FCaption(Caption) {}

void TFlatGroupBox::SetCaption(const std::string& C) {
    if (C == FCaption) return;
    FCaption = C;
    update();
}

void TFlatGroupBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    DrawGroupFrame(this, p, FCaption, FontColor);
}

void TFlatGroupBox::changeEvent(QEvent* E) {
    if (E->type() == QEvent::EnabledChange) {
        // The caption's colour follows the enabled state, and Qt disables the widgets inside along
        // with the box, so the whole subtree is repainted.
        update();
        for (QWidget* w : findChildren<QWidget*>())
            w->update();
    }
    QWidget::changeEvent(E);
}

void DrawGroupFrame(QWidget* W, QPainter& P, const std::string& Caption, TColor FontColor) {
    const QColor back = ParentBack(W);
    P.fillRect(W->rect(), back);
    P.setFont(W->font());
    const QFontMetrics fm(W->font());
    const int th = fm.boundingRect(QStringLiteral("Ag")).height();
    const QString cap = QStr(Caption);
    const int tw = fm.horizontalAdvance(cap);
    P.setPen(Q(NightMode ? ThemeColors.SectionLine : ThemeColors.ButtonBorder));
    P.setBrush(Qt::NoBrush);
    const QRect r = W->rect();
    if (!Caption.empty()) {
        // The order matters: first the frame, with its top line through the middle of the
        // caption's height, then a strip of background that breaks the line, then the text. With
        // Scale(n) equal to n the strip starts at 8 and the text at 10, leaving 2 pixels free on
        // either side.
        P.drawRect(QRect(r.left(), r.top() + th / 2, r.width(), r.height() - th / 2).adjusted(0, 0, -1, -1));
        P.fillRect(QRect(r.left() + Scale(8), r.top(), Scale(4) + tw, th), back);
        P.setPen(RoleColor(W, FlatTextColor(FontColor, W->isEnabled()), QPalette::WindowText));
        P.drawText(QRect(r.left() + Scale(10), r.top(), tw + 1, th),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, cap);
    } else {
        P.drawRect(r.adjusted(0, 0, -1, -1));
    }
}

// ---- status-bar mirror ------------------------------------------------------------------------

TStatusMirror* StatusMirror = nullptr;

namespace {
std::vector<QLabel*> BarPanels(const QStatusBar* Bar) {
    std::vector<QLabel*> out;
    for (QLabel* l : Bar->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        out.push_back(l);
    // Children come in the order they were made, so they are sorted by place on the bar. The sort
    // is stable, so labels at the same x, as before the first layout, keep that order.
    std::stable_sort(out.begin(), out.end(), [](QLabel* a, QLabel* b) { return a->x() < b->x(); });
    return out;
}
} // namespace

// The mirror lies over the bar as a child of it, so it takes the bar's place in any layout
// without moving the window's other parts.
TStatusMirror::TStatusMirror(QStatusBar* B, QWidget* Parent) : QWidget(Parent), Bar(B) {
    hide();
    // The mirror dies with its parent bar; clearing the global keeps the other functions from
    // using a dead pointer and lets ApplyStatusBarTheme make a new one.
    connect(this, &QObject::destroyed, [] { StatusMirror = nullptr; });
}

std::string TStatusMirror::CurrentSignature() const {
    std::string sig;
    for (QLabel* l : BarPanels(Bar))
        sig += StdStr(l->text()) + '\x01';
    return sig;
}

void TStatusMirror::paintEvent(QPaintEvent*) {
    ++PaintCount;
    QPainter p(this);
    const TThemeColors& t = ThemeColors;
    p.fillRect(rect(), Q(t.WindowBack));
    p.fillRect(QRect(0, 0, width(), 1), Q(t.Separator));
    p.setFont(Bar->font());
    const std::vector<QLabel*> panels = BarPanels(Bar);
    int x = 0;
    for (size_t i = 0; i < panels.size(); ++i) {
        // The last panel stretches to the end of the bar. On a bar 300 wide with labels of 100, 80
        // and 50 it gets 120.
        const int w = i + 1 == panels.size() ? std::max(0, width() - x) : panels[i]->width();
        const QRect tr(QPoint(x + Scale(4), 1), QPoint(x + w - Scale(2) - 1, height() - 1));
        p.setPen(Q(t.Text));
        p.save();
        p.setClipRect(tr);
        p.drawText(tr, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, panels[i]->text());
        p.restore();
        if (i + 1 < panels.size())
            p.fillRect(QRect(x + w - 1, Scale(4), 1, height() - 2 * Scale(4)), Q(t.Separator));
        x += w;
    }
    // Stored once the texts are painted, so RefreshStatusMirror can tell whether they have changed
    // since.
    Signature = CurrentSignature();
}

void ApplyStatusBarTheme(QStatusBar* Bar) {
    if (Bar == nullptr) return;
    if (StatusMirror == nullptr) StatusMirror = new TStatusMirror(Bar, Bar);
    StatusMirror->setGeometry(Bar->rect());
    if (NightMode) {
        StatusMirror->show();
        // The labels are siblings of the mirror, so it must be raised to cover them.
        StatusMirror->raise();
        StatusMirror->repaint();
    } else {
        StatusMirror->hide();
    }
}

void RefreshStatusMirror() {
    // By day the mirror is hidden and this returns at once. At night it moves the mirror to follow
    // the bar and repaints for new texts, so it is cheap to call often.
    if (StatusMirror == nullptr || !StatusMirror->isVisible()) return;
    if (StatusMirror->geometry() != StatusMirror->Bar->rect())
        StatusMirror->setGeometry(StatusMirror->Bar->rect());
    if (StatusMirror->CurrentSignature() != StatusMirror->Signature) StatusMirror->repaint();
}

void HideStatusBar(QStatusBar* Bar) {
    if (Bar != nullptr) Bar->hide();
    if (StatusMirror != nullptr) StatusMirror->hide();
}

// ---- message and input dialogs ----------------------------------------------------------------

std::vector<TNightButtonSpec> NightDialogButtons(TMsgDlgButtons Buttons) {
    struct Row {
        TMsgDlgBtn b;
        const char* caption;
        int mr;
    };
    // The order of this table is the order of the buttons, and the first one asked for becomes the
    // default: with Yes, No and Cancel, Enter means Yes and Esc means Cancel.
    static const Row rows[] = {{mbYes, "Yes", mrYes},       {mbYesToAll, "Yes to all", mrYesToAll},
                               {mbNo, "No", mrNo},          {mbNoToAll, "No to all", mrNoToAll},
                               {mbOK, "OK", mrOK},          {mbAll, "All", mrAll},
                               {mbRetry, "Retry", mrRetry}, {mbIgnore, "Ignore", mrIgnore},
                               {mbAbort, "Abort", mrAbort}, {mbCancel, "Cancel", mrCancel},
                               {mbClose, "Close", mrClose}};
    std::vector<TNightButtonSpec> out;
    for (const Row& r : rows)
        if (Buttons & r.b) out.push_back({r.b, Translate(r.caption), r.mr, false, false});
    // A set with no known button still gets an OK, so the dialog can be answered and front() below
    // has something to return.
    if (out.empty()) out.push_back({mbOK, Translate("OK"), mrOK, false, false});
    out.front().Default = true;
    // Esc answers Cancel whenever the question offers it, as the day dialog does; only without a
    // Cancel button do No and Close stand in for it.
    const bool hasCancel = (Buttons & mbCancel) != 0;
    for (TNightButtonSpec& s : out)
        s.Cancel = hasCancel ? s.Button == mbCancel : (s.Button == mbNo || s.Button == mbClose);
    // A lone button answers Esc too, whichever it is.
    if (out.size() == 1) out.front().Cancel = true;
    return out;
}

namespace {

// May be null when no window of the program is active; the dialog then has no parent.
QWidget* DialogParent() {
    return QApplication::activeWindow();
}

// The modal result a message box's button stands for.
constexpr const char* kModalResultProperty = "zorvModalResult";

QMessageBox* NewDayMessageDlg(const std::string& Caption, const std::string& Message, TMsgDlgType DlgType,
                              TMsgDlgButtons Buttons, QWidget* Parent) {
    auto* box = new QMessageBox(Parent);
    box->setWindowTitle(QStr(Caption));
    box->setText(QStr(Message));
    // Plain text keeps Qt from reading a message with angle brackets as markup.
    box->setTextFormat(Qt::PlainText);
    switch (DlgType) {
    case mtWarning:
        box->setIcon(QMessageBox::Warning);
        break;
    case mtError:
        box->setIcon(QMessageBox::Critical);
        break;
    case mtInformation:
        box->setIcon(QMessageBox::Information);
        break;
    case mtConfirmation:
        box->setIcon(QMessageBox::Question);
        break;
    case mtCustom:
        break;
    }
    struct Map {
        TMsgDlgBtn b;
        QMessageBox::StandardButton s;
        int mr;
    };
    static const Map maps[] = {{mbYes, QMessageBox::Yes, mrYes},
                               {mbYesToAll, QMessageBox::YesToAll, mrYesToAll},
                               {mbNo, QMessageBox::No, mrNo},
                               {mbNoToAll, QMessageBox::NoToAll, mrNoToAll},
                               {mbOK, QMessageBox::Ok, mrOK},
                               {mbRetry, QMessageBox::Retry, mrRetry},
                               {mbIgnore, QMessageBox::Ignore, mrIgnore},
                               {mbAbort, QMessageBox::Abort, mrAbort},
                               {mbCancel, QMessageBox::Cancel, mrCancel},
                               {mbClose, QMessageBox::Close, mrClose}};
    // The result travels with the button as a property, so standard buttons and the added All
    // button are read in the same way in FlatMessageDlg.
    const auto answer = [](QAbstractButton* B, int Result) { B->setProperty(kModalResultProperty, Result); };
    int added = 0;
    for (const Map& m : maps)
        if (Buttons & m.b) answer(box->addButton(m.s), m.mr), ++added;
    // QMessageBox has no standard button for All, so one is added by hand.
    if (Buttons & mbAll)
        answer(box->addButton(QStr(Translate("All")), QMessageBox::AcceptRole), mrAll), ++added;
    if (added == 0) answer(box->addButton(QMessageBox::Ok), mrOK);
    return box;
}

QDialog* NewNightMessageDlg(const std::string& Caption, const std::string& Message, TMsgDlgType DlgType,
                            TMsgDlgButtons Buttons, QWidget* Parent) {
    const std::vector<TNightButtonSpec> specs = NightDialogButtons(Buttons);
    auto* form = new QDialog(Parent);
    form->setWindowTitle(QStr(Caption));
    // The message starts at the left margin and moves right when there is a symbol to make room
    // for.
    int x0 = Scale(16);
    const char* symbol = DlgType == mtWarning        ? "!"
                         : DlgType == mtError        ? "\u00D7"
                         : DlgType == mtInformation  ? "i"
                         : DlgType == mtConfirmation ? "?"
                                                     : nullptr;
    if (symbol != nullptr) {
        auto* l = new QLabel(QString::fromUtf8(symbol), form);
        l->setObjectName(QStringLiteral("lblSymbol"));
        QFont f = form->font();
        f.setPointSize(20);
        f.setBold(true);
        l->setFont(f);
        QPalette pal = l->palette();
        // Designed in day colours; the theming walk carries the accent into the night palette.
        pal.setColor(QPalette::WindowText, ToQColor(DlgType == mtError ? clRed : DayColors.Accent));
        l->setPalette(pal);
        l->setGeometry(Scale(18), Scale(12), Scale(28), Scale(36));
        x0 = Scale(56);
    }
    const QFontMetrics fm(form->font());
    // The very tall rectangle leaves the width as the one limit, so the result is the wrapped
    // size. The label gets a few pixels more than was measured, so that it does not wrap again.
    const QRect m = fm.boundingRect(QRect(0, 0, Scale(420), 100000), Qt::TextWordWrap, QStr(Message));
    const int tw = std::max(Scale(160), m.width()), th = m.height();
    auto* msg = new QLabel(QStr(Message), form);
    msg->setObjectName(QStringLiteral("lblMessage"));
    msg->setTextFormat(Qt::PlainText);
    msg->setWordWrap(true);
    msg->setProperty("zorvAutoSize", false);
    msg->setGeometry(x0, Scale(16), tw + Scale(4), th + Scale(4));
    const int bw = Scale(88), g = Scale(8), n = int(specs.size());
    // The wider of button row and message decides. With Scale(n) equal to n, two buttons need 2 *
    // 96 + 24 = 216 and a message of 200 beside a symbol 56 + 200 + 20 = 276, so the width is 276.
    // The first button then starts at 76 and the second ends at 260, 16 from the edge.
    const int cw = std::max(n * (bw + g) + Scale(24), x0 + tw + Scale(20));
    const int ch = Scale(64) + std::max(Scale(48), Scale(16) + th);
    form->setFixedSize(cw, ch);
    int left = cw + g - Scale(16) - n * (bw + g);
    TFlatButton* first = nullptr;
    for (const TNightButtonSpec& s : specs) {
        auto* b = new TFlatButton(form, s.Caption);
        b->setObjectName(QStr("btn" + s.Caption));
        b->setGeometry(left, ch - Scale(44), bw, Scale(28));
        b->ModalResult = s.ModalResult;
        b->Default = s.Default;
        b->Cancel = s.Cancel;
        if (first == nullptr) first = b;
        left += bw + g;
    }
    // The helper must be in place before the dialog is shown, since it applies the theme on the
    // show event.
    AttachDialogHelper(form);
    first->setFocus();
    return form;
}

} // namespace

QDialog* NewFlatMessageDlg(const std::string& Caption, const std::string& Message, TMsgDlgType DlgType,
                           TMsgDlgButtons Buttons, bool Night, QWidget* Parent) {
    // The caller owns the dialog and runs it. By day it is a QMessageBox, at night a plain
    // QDialog, and their answers have to be read differently.
    if (!Night) return NewDayMessageDlg(Caption, Message, DlgType, Buttons, Parent);
    return NewNightMessageDlg(Caption, Message, DlgType, Buttons, Parent);
}

int FlatMessageDlg(const std::string& Caption, const std::string& Message, TMsgDlgType DlgType,
                   TMsgDlgButtons Buttons, int) {
    const std::unique_ptr<QDialog> form(
        NewFlatMessageDlg(Caption, Message, DlgType, Buttons, NightMode, DialogParent()));
    const int r = form->exec();
    if (auto* box = qobject_cast<QMessageBox*>(form.get())) {
        const QAbstractButton* clicked = box->clickedButton();
        // If the box was closed with no button clicked, there is no property to read and the
        // answer is mrCancel.
        const QVariant answer = clicked != nullptr ? clicked->property(kModalResultProperty) : QVariant();
        return answer.isValid() ? answer.toInt() : mrCancel;
    }
    // Closing the night dialog by its window frame gives 0, which is turned into mrCancel;
    // otherwise the button's ModalResult arrives as the result of exec().
    return r == 0 ? mrCancel : r;
}

QDialog* NewFlatInputQuery(const std::string& Caption, const std::string& Prompt, const std::string& Value,
                           QWidget* Parent) {
    auto* form = new QDialog(Parent);
    form->setWindowTitle(QStr(Caption));
    // A long prompt widens the dialog: with Scale(n) equal to n, one of 400 gives a field of 404
    // and a dialog of 428, while a short one leaves the field at 316.
    const int w = std::max(QFontMetrics(form->font()).horizontalAdvance(QStr(Prompt)) + Scale(4), Scale(316));
    const int cw = Scale(24) + w;
    form->setFixedSize(cw, Scale(112));
    auto* l = new QLabel(QStr(Prompt), form);
    l->setObjectName(QStringLiteral("lblPrompt"));
    l->setProperty("zorvAutoSize", false);
    l->setGeometry(Scale(12), Scale(12), w, Scale(18));
    auto* e = new QLineEdit(QStr(Value), form);
    // FlatInputQuery finds the edit by this name, so the two must agree.
    e->setObjectName(QStringLiteral("edtValue"));
    e->setGeometry(Scale(12), Scale(34), w, e->sizeHint().height());
    auto* ok = new TFlatButton(form, Translate("OK"));
    ok->setObjectName(QStringLiteral("btnOK"));
    ok->setGeometry(cw - Scale(216), Scale(74), Scale(100), Scale(28));
    ok->Default = true;
    ok->ModalResult = mrOK;
    auto* cancel = new TFlatButton(form, Translate("Cancel"));
    cancel->setObjectName(QStringLiteral("btnCancel"));
    cancel->setGeometry(cw - Scale(112), Scale(74), Scale(100), Scale(28));
    cancel->Cancel = true;
    cancel->ModalResult = mrCancel;
    AttachDialogHelper(form);
    // The edit has the focus, so the user can type at once, and Enter goes through the helper to
    // the default OK button.
    e->setFocus();
    return form;
}

bool FlatInputQuery(const std::string& Caption, const std::string& Prompt, std::string& Value) {
    const std::unique_ptr<QDialog> form(NewFlatInputQuery(Caption, Prompt, Value, DialogParent()));
    // The caller's Value is written just after OK, so a cancelled dialog leaves it as it was. An
    // empty text confirmed with OK still counts as an answer.
    if (form->exec() != mrOK) return false;
    Value = StdStr(form->findChild<QLineEdit*>(QStringLiteral("edtValue"))->text());
    return true;
}

// ---- the mouse wheel --------------------------------------------------------------------------

// Every application that links the flat controls gets the kit's wheel rule when its application
// object is made, so that no window can forget it.
Q_COREAPP_STARTUP_FUNCTION(InstallWheelRule)

// ---- dialog helper ----------------------------------------------------------------------------

TFlatDialogHelper::TFlatDialogHelper(QWidget* F) : QObject(F), Form(F) {
    // Key events go to the focused widget and not to the form, so the filter sits on the
    // application, which sees them first. As a child of the form the helper dies with it, and Qt
    // then drops the filter.
    qApp->installEventFilter(this);
}

void AttachDialogHelper(QWidget* Form) {
    // One helper per form is enough; a second call does nothing, so a form is not themed twice on
    // showing.
    if (Form == nullptr ||
        Form->findChild<TFlatDialogHelper*>(QString(), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    new TFlatDialogHelper(Form);
}

void TFlatDialogHelper::FormShow() {
    if (NightMode) {
        // Forms are designed in day colours, so by day there is nothing to do.
        ApplyThemeToForm(Form);
        ApplyDarkTitleBar(Form);
    }
}

bool TFlatDialogHelper::eventFilter(QObject* O, QEvent* E) {
    if (O == Form && E->type() == QEvent::Show) {
        FormShow();
        // The show event is observed and passed on; swallowing it would keep the form from
        // handling its own showing.
        return false;
    }
    if (E->type() != QEvent::KeyPress) return false;
    auto* w = qobject_cast<QWidget*>(O);
    // Keys typed in other windows, including child dialogs of this form, are not this helper's
    // business.
    if (w == nullptr || w->window() != Form) return false;
    auto* k = static_cast<QKeyEvent*>(E);
    return FormKeyDown(k->key(), k->modifiers());
}

bool TFlatDialogHelper::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
    if (!NoShift(Shift)) return false;
    if (Key == Qt::Key_Escape) {
        // Esc is used up in either case, so the dialog does not handle it a second time.
        if (TFlatButton* b = FindFlatButton(Form, true))
            b->Click();
        else
            CancelForm(Form);
        return true;
    }
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
        QWidget* f = QApplication::focusWidget();
        // The focused button answers Enter in its own keyPressEvent, even when another button is
        // the default.
        if (qobject_cast<TFlatButton*>(f) != nullptr) return false;
        // In a multi-line text Enter starts a new line; the default button answers it only from
        // the other controls.
        for (QWidget* w = f; w != nullptr && w != Form; w = w->parentWidget()) {
            if (auto* p = qobject_cast<QPlainTextEdit*>(w); p != nullptr && !p->isReadOnly()) return false;
            if (auto* t = qobject_cast<QTextEdit*>(w); t != nullptr && !t->isReadOnly()) return false;
        }
        // Enter in an open drop-down list selects there (its list lives in a popup of the combo).
        for (QWidget* w = f; w != nullptr; w = w->parentWidget())
            if (auto* c = qobject_cast<QComboBox*>(w);
                c != nullptr && c->view() != nullptr && c->view()->isVisible())
                return false;
        if (TFlatButton* b = FindFlatButton(Form, false)) {
            b->Click();
            return true;
        }
    }
    return false;
}

void CancelForm(QWidget* Form) {
    if (auto* d = qobject_cast<QDialog*>(Form)) {
        // reject() is where a dialog that must not close while it works says no; a dialog that
        // did close answers mrCancel, as a closed message dialog does.
        const QPointer<QDialog> guard(d);
        // A slot may delete the dialog during reject(), so the guard is tested before d is used
        // again.
        d->reject();
        if (guard && !d->isVisible() && d->result() == QDialog::Rejected) d->setResult(mrCancel);
    }
}

namespace {
bool UsableTree(const QWidget* W, const QWidget* Top) {
    // Walks up the parents and asks isHidden, because isVisible is false for everything until the
    // form is shown. The form itself may still be hidden, but a button on a hidden page or in a
    // disabled panel does not count.
    for (const QWidget* p = W; p != nullptr; p = p->parentWidget()) {
        if (p->isHidden() && p != Top) return false;
        if (!p->isEnabled()) return false;
        if (p == Top) break;
    }
    return true;
}
TFlatButton* FindIn(QWidget* W, QWidget* Top, bool WantCancel) {
    // Searches depth first in child order and the first usable match wins. Child windows are
    // skipped, since their buttons answer for them alone.
    for (QObject* o : W->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        if (c == nullptr || c->isWindow()) continue;
        if (auto* b = qobject_cast<TFlatButton*>(c))
            if ((WantCancel ? b->Cancel : b->Default) && UsableTree(b, Top)) return b;
        if (TFlatButton* r = FindIn(c, Top, WantCancel)) return r;
    }
    return nullptr;
}
} // namespace

TFlatButton* FindFlatButton(QWidget* Form, bool WantCancel) {
    return FindIn(Form, Form, WantCancel);
}

// ---- theming walk -----------------------------------------------------------------------------

namespace {

// These widgets read the theme when they paint, so the walk repaints them and leaves their
// palettes alone.
bool IsOwnFlat(const QWidget* W) {
    return qobject_cast<const TFlatButton*>(W) || qobject_cast<const TFlatCheck*>(W) ||
           qobject_cast<const TFlatSpeed*>(W) || qobject_cast<const TFlatTabStrip*>(W) ||
           qobject_cast<const TFlatTrack*>(W) || qobject_cast<const TFlatRadioGroup*>(W) ||
           qobject_cast<const TFlatGroupBox*>(W) || qobject_cast<const TSectionHeader*>(W) ||
           qobject_cast<const TStatusMirror*>(W);
}

bool IsInput(const QWidget* W) {
    return qobject_cast<const QLineEdit*>(W) || qobject_cast<const QAbstractSpinBox*>(W) ||
           qobject_cast<const QComboBox*>(W) || qobject_cast<const QAbstractItemView*>(W) ||
           qobject_cast<const QPlainTextEdit*>(W) || qobject_cast<const QTextEdit*>(W);
}

QColor CurrentDefault(QPalette::ColorRole Role) {
    return ThemePalette().color(Role);
}

void MapRole(QPalette& Pal, QPalette::ColorRole Role, const TThemeColors& From, bool AsFont, bool& Changed) {
    // A role that was not set on the widget is inherited from its parent; mapping it would fix it
    // there and stop it from following later changes.
    if (!Pal.isBrushSet(QPalette::Active, Role)) return;
    const TColor c = FromQColor(Pal.color(QPalette::Active, Role));
    const TColor m = MapThemeColor(c, From, ThemeColors, AsFont);
    if (m == c) return;
    // A mapped clDefault stands for the current mode's own colour, so it is looked up in the theme
    // palette and not converted.
    const QColor q = m == clDefault ? CurrentDefault(Role) : ToQColor(m);
    for (auto g : {QPalette::Active, QPalette::Inactive})
        Pal.setColor(g, Role, q);
    Changed = true;
}

// From is the colour set the widget wears now. Colours are recognised by value, so with the wrong
// set they would not be found and would stay unchanged.
void ThemeOne(QWidget* W, const TThemeColors& From) {
    if (IsOwnFlat(W)) {
        W->update();
        return;
    }
    if (W->isWindow()) {
        // A window takes the whole palette of the mode; its children inherit what they do not set.
        W->setPalette(ThemePalette());
    } else {
        QPalette pal = W->palette();
        bool changed = false;
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            MapRole(pal, role, From, true, changed);
        if (IsInput(W)) {
            if (pal.isBrushSet(QPalette::Active, QPalette::Base)) {
                const TColor c = FromQColor(pal.color(QPalette::Base));
                // The background is replaced just when it is the plain window colour or the
                // earlier theme's input colour, so a field coloured on purpose keeps its colour.
                if (c == ColorToRGB(clWindow) || c == ColorToRGB(From.InputBack)) {
                    pal.setColor(QPalette::Base, ThemeColors.InputBack == clDefault
                                                     ? CurrentDefault(QPalette::Base)
                                                     : ToQColor(ThemeColors.InputBack));
                    changed = true;
                }
            }
        } else if (qobject_cast<QLabel*>(W) == nullptr) {
            for (auto role : {QPalette::Window, QPalette::Button})
                MapRole(pal, role, From, false, changed);
        }
        if (changed) W->setPalette(pal);
    }
    // This follows the palette change because by day ThemeComboBox copies the combo's own palette
    // to its list.
    if (auto* c = qobject_cast<QComboBox*>(W)) ThemeComboBox(c);
    if (NightMode && IsInput(W)) AttachNightFrame(W);
    if (auto* pb = qobject_cast<QProgressBar*>(W)) ThemeProgressBar(pb);
    W->update();
}

} // namespace

void ApplyThemeToControl(QWidget* Control, const TThemeColors& From) {
    if (Control == nullptr) return;
    // The parent goes before its children, so they already inherit the new colours when their turn
    // comes. Child windows are left out; SwitchNightMode reaches them as top-level windows.
    ThemeOne(Control, From);
    for (QObject* o : Control->children())
        if (auto* w = qobject_cast<QWidget*>(o); w != nullptr && !w->isWindow()) ApplyThemeToControl(w, From);
}

void ApplyThemeToForm(QWidget* Form) {
    ApplyThemeToControl(Form, DayColors);
}

void AssignIconGlyphs(QWidget* Container, TIconList* Icons) {
    if (Container == nullptr || Icons == nullptr) return;
    for (TFlatSpeed* s : Container->findChildren<TFlatSpeed*>())
        if (s->IconCode != 0) {
            s->Images = Icons;
            // The code stays with the button and the index is looked up here, so the call can be
            // repeated with another list. Buttons with code 0 keep what they have.
            s->ImageIndex = Icons->GlyphIndex(s->IconCode);
            s->update();
        }
}

void ApplyMenuTheme(QWidget* Menu) {
    if (Menu == nullptr) return;
    if (!NightMode) {
        Menu->setPalette(QPalette());
        // An empty palette with this flag cleared makes the menu inherit its colours again, as if
        // none had been set.
        Menu->setAttribute(Qt::WA_SetPalette, false);
    } else {
        const TThemeColors& t = ThemeColors;
        QPalette p = ThemePalette();
        const bool bar = qobject_cast<QMenuBar*>(Menu) != nullptr;
        p.setColor(QPalette::Window, ToQColor(bar ? t.WindowBack : t.ButtonFace));
        p.setColor(QPalette::Button, ToQColor(bar ? t.WindowBack : t.ButtonFace));
        p.setColor(QPalette::Base, ToQColor(t.ButtonFace));
        p.setColor(QPalette::Highlight, ToQColor(t.ButtonDown));
        p.setColor(QPalette::HighlightedText, ToQColor(t.Text));
        Menu->setPalette(p);
    }
    for (QAction* a : Menu->actions())
        if (a->menu() != nullptr && a->menu() != Menu) ApplyMenuTheme(a->menu());
}

void ThemeComboBox(QComboBox* Combo) {
    if (Combo == nullptr || Combo->view() == nullptr) return;
    if (NightMode) {
        // The drop-down list sits in a popup window, which the theming walk skips, so its view is
        // coloured here.
        QPalette p = Combo->view()->palette();
        p.setColor(QPalette::Base, ToQColor(ThemeColors.InputBack));
        p.setColor(QPalette::Text, ToQColor(ThemeColors.Text));
        p.setColor(QPalette::Highlight, ToQColor(ThemeColors.ButtonDown));
        p.setColor(QPalette::HighlightedText, ToQColor(ThemeColors.Text));
        Combo->view()->setPalette(p);
        Combo->setProperty("zorvNightItems", true);
    } else if (Combo->property("zorvNightItems").toBool()) {
        Combo->view()->setPalette(Combo->palette());
        Combo->setProperty("zorvNightItems", false);
    }
}

// The style draws edit, list and spin-box frames and arrows from the palette, so the night
// palette is all the frames need; the mark lets the audit and tests see what was themed.
void AttachNightFrame(QWidget* Control) {
    if (Control != nullptr) Control->setProperty("zorvNightFrame", true);
}

void ThemeProgressBar(QProgressBar* Bar) {
    if (Bar == nullptr) return;
    QPalette p = Bar->palette();
    if (NightMode) {
        p.setColor(QPalette::Base, ToQColor(ThemeColors.InputBack));
        p.setColor(QPalette::Window, ToQColor(ThemeColors.InputBack));
        p.setColor(QPalette::Highlight, ToQColor(ThemeColors.Accent));
        p.setColor(QPalette::HighlightedText, ToQColor(ThemeColors.PanelBack));
    } else {
        // By day the whole palette is replaced, which undoes the four night colours at once.
        p = ThemePalette();
    }
    Bar->setPalette(p);
}

// No native theme calls are made: this and SetControlTheme answer false and ApplyDarkTitleBar does
// nothing, so the night look comes from palettes and painting alone.
bool LoadThemeApi() {
    return false;
}
bool SetControlTheme(QWidget*, const char*) {
    return false;
}
void ApplyDarkTitleBar(QWidget*) {}

void SwitchNightMode(QWidget* MainWindow, bool On, QStatusBar* Bar) {
    static bool themedOnce = false;
    // The first call goes through even if the mode is already right, so that the windows are
    // themed at least once; after that, a call without a change returns early.
    if (On == NightMode && themedOnce) return;
    themedOnce = true;
    // This must come first: it switches ThemeColors and hands back the earlier set, which the
    // icons and the walk need to recognise old colours.
    const TThemeColors previous = SetNightMode(On);
    // Qt keeps override cursors on a stack, so nothing may return between here and
    // restoreOverrideCursor.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ApplyApplicationPalette();
    MapIconListColors(previous);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        bool owned = false;
        // A window takes part if it is MainWindow or has it among its parents, so dialogs without
        // a parent are passed over. With a null MainWindow no window matches, and just the
        // palette, icons and bar change.
        for (QWidget* p = w; p != nullptr; p = p->parentWidget())
            if (p == MainWindow) owned = true;
        if (!owned) continue;
        ApplyThemeToControl(w, previous);
        ApplyDarkTitleBar(w);
    }
    if (MainWindow != nullptr)
        for (QMenuBar* mb : MainWindow->findChildren<QMenuBar*>())
            ApplyMenuTheme(mb);
    if (Bar != nullptr) ApplyStatusBarTheme(Bar);
    QApplication::restoreOverrideCursor();
    if (MainWindow != nullptr) MainWindow->update();
}
