/*
 * Holds the current colour scheme and derives from it the application's palette, the style that
 * draws night frames, and the icons, which are rendered from a font. SetNightMode only swaps the
 * shared ThemeColors and NightMode; the palette and the icon lists follow when
 * ApplyApplicationPalette and MapIconListColors are called after it. The scheme it returns is what
 * the mapping functions need to recognise the old colours. Icon lists register themselves in one
 * global list, so a single call can recolour them all.
 */
#include "uTheme.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

#include "uUIHelpers.h"

namespace {

using R = TColor TThemeColors::*;
// The position in this table is the role's number, and also its bit in FontRoleMask and
// BackRoleMask. Moving an entry changes which colours MapThemeColor treats as text or background;
// too few entries would leave null member pointers at the end.
constexpr R kRoles[ThemeRoleCount] = {
    &TThemeColors::WindowBack,   &TThemeColors::Separator,    &TThemeColors::PanelBack,
    &TThemeColors::TabBack,      &TThemeColors::TabText,      &TThemeColors::SectionBack,
    &TThemeColors::SectionLine,  &TThemeColors::SectionText,  &TThemeColors::DimText,
    &TThemeColors::PreviewBack,  &TThemeColors::IconColor,    &TThemeColors::Text,
    &TThemeColors::InputBack,    &TThemeColors::AltInputBack, &TThemeColors::ButtonFace,
    &TThemeColors::ButtonHot,    &TThemeColors::ButtonDown,   &TThemeColors::ButtonBorder,
    &TThemeColors::DisabledText, &TThemeColors::Accent,       &TThemeColors::Good,
    &TThemeColors::Warning,      &TThemeColors::Error,        &TThemeColors::Yellow,
    &TThemeColors::LightGreen};

// Resolution of the system colours the kit uses (the light desktop's values).
TColor SystemRGB(int index) {
    // The index is the low byte of a system colour, as ColorToRGB cuts it out.
    switch (index) {
    case 5:
        return RGBColor(255, 255, 255); // window
    case 13:
        return RGBColor(0, 120, 215); // highlight
    case 14:
        return RGBColor(255, 255, 255); // highlight text
    case 15:
        return RGBColor(240, 240, 240); // button face
    case 16:
        return RGBColor(160, 160, 160); // button shadow
    case 17:
        return RGBColor(109, 109, 109); // grey text
    case 24:
        return RGBColor(255, 255, 225); // info background
    default:
        return RGBColor(0, 0, 0); // texts and the rest
    }
}

// An empty string is a different state: looked up, and no icon font found.
std::string gIconFont(1, '\0'); // one NUL: not looked up yet
bool gIconFontAwesome = false;
std::vector<TIconList*>* gAllIconLists = nullptr;

} // namespace

TColor& TThemeColors::Role(int i) {
    // The index is not checked: it must be from 0 to ThemeRoleCount - 1.
    return this->*kRoles[i];
}
TColor TThemeColors::Role(int i) const {
    return this->*kRoles[i];
}
// Compares the stored values without resolving them, so clDefault or a system colour is unequal to
// a plain RGB that looks the same.
bool TThemeColors::operator==(const TThemeColors& o) const {
    for (int i = 0; i < ThemeRoleCount; ++i)
        if (Role(i) != o.Role(i)) return false;
    return true;
}

// The values go by position, in the order the fields are declared, so a new field needs its value
// at the same place here and in NightColors. clDefault means no colour of the theme's own:
// ThemePalette then keeps the one of the style.
const TThemeColors DayColors = {RGBColor(243, 245, 247),
                                RGBColor(211, 216, 221),
                                RGBColor(255, 255, 255),
                                RGBColor(225, 231, 237),
                                RGBColor(48, 56, 64),
                                RGBColor(240, 243, 246),
                                RGBColor(218, 224, 230),
                                RGBColor(30, 90, 154),
                                RGBColor(128, 128, 128),
                                RGBColor(20, 20, 20),
                                RGBColor(53, 58, 64),
                                clDefault,
                                clDefault,
                                clDefault,
                                RGBColor(253, 253, 253),
                                RGBColor(229, 241, 251),
                                RGBColor(204, 228, 247),
                                RGBColor(188, 194, 200),
                                clGrayText,
                                RGBColor(0, 120, 215),
                                RGBColor(0, 160, 0),
                                RGBColor(255, 128, 0),
                                RGBColor(255, 0, 0),
                                RGBColor(255, 255, 0),
                                RGBColor(64, 224, 64)};

// Has no clDefault, so at night the text and input colours come from here and not from the style.
const TThemeColors NightColors = {
    RGBColor(8, 5, 5),      RGBColor(60, 30, 20),  RGBColor(0, 0, 0),      RGBColor(28, 10, 10),
    RGBColor(224, 80, 40),  RGBColor(18, 8, 8),    RGBColor(48, 20, 12),   RGBColor(208, 40, 30),
    RGBColor(170, 50, 35),  RGBColor(1, 1, 1),     RGBColor(235, 120, 42), RGBColor(235, 120, 40),
    RGBColor(16, 6, 6),     RGBColor(3, 2, 2),     RGBColor(24, 10, 10),   RGBColor(48, 20, 16),
    RGBColor(72, 28, 20),   RGBColor(120, 40, 24), RGBColor(80, 32, 20),   RGBColor(230, 60, 30),
    RGBColor(255, 150, 40), RGBColor(255, 60, 20), RGBColor(255, 0, 0),    RGBColor(255, 80, 32),
    RGBColor(208, 40, 30)};

// A copy, so changing it leaves the two schemes intact. It must stay below DayColors, as
// initialisation runs from top to bottom within one source file.
TThemeColors ThemeColors = DayColors;
bool NightMode = false;
void (*MenuThemeHook)(QMenu*) = nullptr;

// A system colour carries a flag and an index; for other colours the mask leaves the three colour
// bytes.
TColor ColorToRGB(TColor c) {
    if (c & clSystemColor) return SystemRGB(int(c & 0xFF));
    return c & 0xFFFFFF;
}

QColor ToQColor(TColor c, const QColor& DefaultColor) {
    // Has to come before ColorToRGB, which knows no default and would return some fixed colour.
    if (c == clDefault) return DefaultColor;
    const TColor rgb = ColorToRGB(c);
    return QColor(RedOf(rgb), GreenOf(rgb), BlueOf(rgb));
}

TColor FromQColor(const QColor& c) {
    return RGBColor(c.red(), c.green(), c.blue());
}

TThemeColors GetThemeColors() {
    return ThemeColors;
}

// Keep the result: it is the From scheme for MapThemeColor and MapIconListColors, and after this
// call the old colours are no longer in ThemeColors.
TThemeColors SetNightMode(bool On) {
    const TThemeColors previous = ThemeColors;
    NightMode = On;
    ThemeColors = On ? NightColors : DayColors;
    return previous;
}

TColor NightColor(TColor c) {
    if (!NightMode) return c;
    const TColor rgb = ColorToRGB(c);
    // The brightest channel sets the strength of an orange red, so light and dark stay apart but
    // hues do not: (100, 200, 50) becomes (200, 40, 0), white becomes (255, 51, 0).
    const int m = std::max({RedOf(rgb), GreenOf(rgb), BlueOf(rgb)});
    return RGBColor(m, m / 5, 0);
}

// Finds the role a colour plays in From and returns the colour of that role in To. The match is
// exact and system colours are not resolved; a colour that plays no role comes back unchanged, so
// custom colours survive a switch.
TColor MapThemeColor(TColor c, const TThemeColors& From, const TThemeColors& To, bool AsFont) {
    // These three all stand for the ordinary text colour, so they are treated as the Text role of
    // the old scheme.
    if (AsFont && (c == clDefault || c == clWindowText || c == clBtnText)) c = From.Text;
    // One colour may serve as text in one role and as background in another; the mask keeps the
    // two uses apart. If several allowed roles share a colour, the lowest index wins.
    const uint32_t mask = AsFont ? FontRoleMask : BackRoleMask;
    for (int i = 0; i < ThemeRoleCount; ++i)
        if ((mask & (1u << i)) && From.Role(i) == c) return To.Role(i);
    return c;
}

QPalette ThemePalette() {
    const TThemeColors& t = ThemeColors;
    QPalette p;
    // The factory hands over ownership, hence the delete. If there is no such style, the palette
    // starts from Qt's default.
    if (QStyle* s = QStyleFactory::create(QStringLiteral("Fusion"))) {
        p = s->standardPalette();
        delete s;
    }
    // Without a colour group, setColor writes the active, inactive and disabled colours alike. The
    // disabled ones therefore have to be set after all these calls, or they would be overwritten.
    auto set = [&](QPalette::ColorRole role, TColor c) {
        if (c != clDefault) p.setColor(role, ToQColor(c));
    };
    set(QPalette::Window, t.WindowBack);
    set(QPalette::WindowText, t.Text);
    set(QPalette::Base, t.InputBack);
    set(QPalette::AlternateBase, t.AltInputBack);
    set(QPalette::Text, t.Text);
    set(QPalette::Button, t.ButtonFace);
    set(QPalette::ButtonText, t.Text);
    set(QPalette::PlaceholderText, t.DimText);
    set(QPalette::Link, t.Accent);
    set(QPalette::LinkVisited, t.Accent);
    // By day the bevel colours and the highlighted text stay as Fusion has them.
    if (NightMode) {
        set(QPalette::Highlight, t.ButtonDown);
        set(QPalette::HighlightedText, t.Text);
        set(QPalette::ToolTipBase, t.ButtonFace);
        set(QPalette::ToolTipText, t.Text);
        set(QPalette::Light, t.ButtonHot);
        set(QPalette::Midlight, t.ButtonHot);
        set(QPalette::Mid, t.ButtonBorder);
        set(QPalette::Dark, t.SectionLine);
        set(QPalette::Shadow, RGBColor(0, 0, 0));
        set(QPalette::BrightText, t.Warning);
    } else {
        set(QPalette::Highlight, t.Accent);
        set(QPalette::ToolTipBase, clInfoBk);
        set(QPalette::ToolTipText, clInfoText);
    }
    const QColor disabled = ToQColor(t.DisabledText);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    if (NightMode) {
        // Disabled fields and buttons keep the night faces instead of the style's grey ones.
        p.setColor(QPalette::Disabled, QPalette::Base, ToQColor(t.InputBack));
        p.setColor(QPalette::Disabled, QPalette::Button, ToQColor(t.ButtonFace));
        p.setColor(QPalette::Disabled, QPalette::Window, ToQColor(t.WindowBack));
        p.setColor(QPalette::Disabled, QPalette::Highlight, ToQColor(t.ButtonDown));
    }
    return p;
}

void ApplyApplicationPalette() {
    // A palette needs a QApplication; with none, or with just a core application, the call does
    // nothing.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
    QApplication::setPalette(ThemePalette());
}

namespace {

// Fusion draws the frames of edits, spin boxes and lists a shade darker than the window, which
// vanishes on the night background; at night they get the kit's border colours instead.
class TKitStyle : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the base style.
    TKitStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement pe, const QStyleOption* o, QPainter* p,
                       const QWidget* w) const override {
        // Returns before the base style can draw, so the night frame replaces Fusion's frame.
        if (NightMode && (pe == PE_FrameLineEdit || pe == PE_Frame)) {
            DrawNightFrame(o, p);
            return;
        }
        QProxyStyle::drawPrimitive(pe, o, p, w);
    }

    void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* o, QPainter* p,
                            const QWidget* w) const override {
        // A spin box is drawn as one piece, frame included, so its night frame has to be painted
        // over the finished control.
        QProxyStyle::drawComplexControl(cc, o, p, w);
        if (NightMode && cc == CC_SpinBox) DrawNightFrame(o, p);
    }

private:
    static void DrawNightFrame(const QStyleOption* o, QPainter* p) {
        const TThemeColors& t = ThemeColors;
        // Disabled is tested first and wins over focus.
        const TColor c = !(o->state & State_Enabled)   ? t.DisabledText
                         : (o->state & State_HasFocus) ? t.Accent
                                                       : t.ButtonBorder;
        // The painter is shared with the rest of the drawing, so pen, brush and hints must be put
        // back.
        p->save();
        p->setRenderHint(QPainter::Antialiasing, false);
        p->setPen(ToQColor(c));
        p->setBrush(Qt::NoBrush);
        // A one pixel pen draws past the right and bottom of the rectangle: for 100 by 20 pixels
        // the rectangle passed is 99 by 19.
        p->drawRect(o->rect.adjusted(0, 0, -1, -1));
        p->restore();
    }
};

} // namespace

void EnsureKitStyle() {
    static bool done = false;
    // An early call without an application does not set done, so a later one can still install the
    // style. Once it is installed, further calls do nothing, and a change of scheme needs
    // ApplyApplicationPalette itself.
    if (done || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
    done = true;
    QApplication::setStyle(new TKitStyle);
    ApplyApplicationPalette();
}

// ---- icon glyphs ----------------------------------------------------------------------------

std::string IconFontName() {
    if (gIconFont.size() == 1 && gIconFont[0] == '\0') {
        if (qGuiApp == nullptr) return ""; // no font database yet; look again later
        const QStringList families = QFontDatabase::families();
        std::string found;
        // The order is the preference: the first of these fonts that is installed wins.
        for (const char* name : {"Segoe Fluent Icons", "Segoe MDL2 Assets", "FontAwesome"}) {
            if (families.contains(QString::fromLatin1(name), Qt::CaseInsensitive)) {
                found = name;
                break;
            }
        }
        // Stored even when empty, so a machine without an icon font is searched just once.
        gIconFont = found;
        gIconFontAwesome = found == "FontAwesome";
    }
    return gIconFont;
}

bool IconFontIsFontAwesome() {
    // Called for its side effect: the flag means nothing until the fonts have been looked up.
    IconFontName();
    return gIconFontAwesome;
}

// Translates the code used by the program into the one for the same icon in FontAwesome, for
// example 0xE711 into 0xF00D. A code without a row gets 0xF128, so an icon newly used in the
// program needs a row here.
uint16_t FontAwesomeCode(uint16_t Code) {
    static constexpr uint16_t table[][2] = {
        {0xE706, 0xF185}, {0xE707, 0xF041}, {0xE708, 0xF186}, {0xE70D, 0xF078}, {0xE711, 0xF00D},
        {0xE712, 0xF141}, {0xE71A, 0xF04D}, {0xE71B, 0xF0C1}, {0xE71E, 0xF002}, {0xE71F, 0xF010},
        {0xE722, 0xF030}, {0xE735, 0xF005}, {0xE73F, 0xF066}, {0xE740, 0xF065}, {0xE768, 0xF04B},
        {0xE76C, 0xF054}, {0xE790, 0xF1FC}, {0xE7A8, 0xF125}, {0xE7AD, 0xF01E}, {0xE7C8, 0xF111},
        {0xE81E, 0xF24D}, {0xE8A3, 0xF00E}, {0xE8A7, 0xF08E}, {0xE8A9, 0xF0DB}, {0xE8B3, 0xF096},
        {0xE8CD, 0xF127}, {0xE8FD, 0xF03A}, {0xE909, 0xF0AC}, {0xE9A6, 0xF0B2}, {0xE9D9, 0xF21E},
        {0xF272, 0xF05B}};
    for (const auto& e : table)
        if (e[0] == Code) return e[1];
    return 0xF128;
}

QString IconGlyph(uint16_t Code) {
    if (IconFontIsFontAwesome()) Code = FontAwesomeCode(Code);
    return QString(QChar(Code));
}

const std::vector<TIconList*>& AllIconLists() {
    // Created on first use, so a list built during static initialisation of another file finds it
    // ready.
    if (gAllIconLists == nullptr) gAllIconLists = new std::vector<TIconList*>;
    return *gAllIconLists;
}

// Call it after SetNightMode with the scheme that returned, since the target is the current
// ThemeColors. Recolouring creates and removes no lists, so the loop stays valid. Lists made by
// DisabledList are registered too and follow the same way.
void MapIconListColors(const TThemeColors& From) {
    for (TIconList* l : AllIconLists())
        l->SetGlyphColor(MapThemeColor(l->GlyphColor(), From, ThemeColors, true));
}

TIconList::TIconList(QObject* Owner, int Size, TColor GlyphColor)
    : QObject(Owner), FSize(std::max(Size, 1)), FGlyphColor(GlyphColor) {
    // Makes sure the registry exists before the pointer is used; the result is not needed.
    AllIconLists();
    gAllIconLists->push_back(this);
}

TIconList* TIconList::CreateSized(QObject* Owner, int Size, TColor GlyphColor) {
    return new TIconList(Owner, Size, GlyphColor);
}

// Takes the list out of the registry, or MapIconListColors would call a deleted object. A disabled
// list is a child of this one, is deleted with it, and removes itself in the same way.
TIconList::~TIconList() {
    if (gAllIconLists != nullptr)
        gAllIconLists->erase(std::remove(gAllIconLists->begin(), gAllIconLists->end(), this),
                             gAllIconLists->end());
}

// Draws the glyph white on black and then uses the brightness as alpha of the glyph colour.
// Smoothed edges thus become partly transparent and fit any background: a pixel of brightness 128
// gets the colour with alpha 128.
QImage TIconList::Render(uint16_t Code) const {
    QImage bw(FSize, FSize, QImage::Format_RGB32);
    bw.fill(Qt::black);
    {
        // The block ends the painter before the pixels are read below.
        QPainter p(&bw);
        const std::string font = IconFontName();
        if (!font.empty()) {
            QFont f(QStr(font));
            // The glyph is a little smaller than the image: a size of 20 gives 17.3, so 17 pixels.
            // The max keeps tiny sizes from reaching 0, which Qt does not accept.
            f.setPixelSize(std::max(1, int(0.84 * FSize + 0.5)));
            f.setStyleStrategy(QFont::PreferAntialias);
            p.setFont(f);
            p.setPen(Qt::white);
            const QString text = IconGlyph(Code);
            const QFontMetrics fm(f);
            const int tw = fm.horizontalAdvance(text), th = fm.height();
            // drawText takes the baseline and not the top, hence the added ascent.
            p.drawText((FSize - tw) / 2, (FSize - th) / 2 + fm.ascent(), text);
        } else {
            // With no icon font a square half as wide stands in the middle: at size 16 it covers
            // pixels 4 to 11.
            p.fillRect(QRect(QPoint(FSize / 4, FSize / 4), QPoint(3 * FSize / 4 - 1, 3 * FSize / 4 - 1)),
                       Qt::white);
        }
    }
    // Needs no fill, as the loops write every pixel. The format is not premultiplied, which is why
    // the colour can be stored at full strength beside its alpha.
    QImage out(FSize, FSize, QImage::Format_ARGB32);
    const TColor rgb = ColorToRGB(FGlyphColor);
    for (int y = 0; y < FSize; ++y) {
        const QRgb* src = reinterpret_cast<const QRgb*>(bw.constScanLine(y));
        QRgb* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < FSize; ++x)
            dst[x] = qRgba(RedOf(rgb), GreenOf(rgb), BlueOf(rgb), qRed(src[x]));
    }
    return out;
}

// Returns the place of a glyph and renders it on first use. FCodes and FImages run in parallel and
// only grow here, so an index handed out stays good for the life of the list.
int TIconList::GlyphIndex(uint16_t Code) {
    const auto it = std::find(FCodes.begin(), FCodes.end(), Code);
    if (it != FCodes.end()) return int(it - FCodes.begin());
    FImages.push_back(Render(Code));
    FCodes.push_back(Code);
    return int(FCodes.size()) - 1;
}

void TIconList::SetGlyphColor(TColor c) {
    if (c == FGlyphColor) return;
    FGlyphColor = c;
    // GlyphIndex appends to FCodes, so the loop must run over a separate vector. Rendering in the
    // old order gives each glyph its old index, and indices kept by callers stay valid.
    const std::vector<uint16_t> codes = std::move(FCodes);
    FCodes.clear();
    FImages.clear();
    for (uint16_t code : codes)
        GlyphIndex(code);
}

uint16_t TIconList::CodeAt(int Index) const {
    if (Index < 0 || Index >= int(FCodes.size())) return 0;
    return FCodes[size_t(Index)];
}

TIconList* TIconList::DisabledList() {
    // The disabled list starts empty and numbers its glyphs itself: ask its own GlyphIndex for an
    // index instead of using one of this list. Its colour is the one current at creation; later
    // changes of scheme reach it through MapIconListColors.
    if (FDisabled == nullptr) FDisabled = new TIconList(this, FSize, ThemeColors.DisabledText);
    return FDisabled;
}

void TIconList::Draw(QPainter& P, int X, int Y, int Index) const {
    // An index out of range, such as -1 for no icon, draws nothing.
    if (Index < 0 || Index >= Count()) return;
    P.drawImage(X, Y, FImages[size_t(Index)]);
}
