// The colour palettes of day and night mode, the transforms that carry a colour from one to the
// other, the icon glyphs rendered from the icon font, and the collapsible side-panel sections.
//
// Colours are 32-bit values with red in the low byte, then green, then blue; values with the
// high bit set are system colours and clDefault leaves the widget's own colour in force.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPalette>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uPaintedTexts.h"

class QMenu;
class QIcon;
class QPainter;

using TColor = uint32_t;

constexpr TColor RGBColor(int r, int g, int b) {
    return TColor(r) | (TColor(g) << 8) | (TColor(b) << 16);
}
constexpr int RedOf(TColor c) {
    return int(c & 0xFF);
}
constexpr int GreenOf(TColor c) {
    return int((c >> 8) & 0xFF);
}
constexpr int BlueOf(TColor c) {
    return int((c >> 16) & 0xFF);
}

constexpr TColor clDefault = 0x20000000;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clSystemColor = 0x80000000;
constexpr TColor clWindow = clSystemColor | 5;
constexpr TColor clWindowText = clSystemColor | 8;
constexpr TColor clHighlight = clSystemColor | 13;
constexpr TColor clHighlightText = clSystemColor | 14;
constexpr TColor clBtnFace = clSystemColor | 15;
constexpr TColor clGrayText = clSystemColor | 17;
constexpr TColor clBtnText = clSystemColor | 18;
constexpr TColor clInfoText = clSystemColor | 23;
constexpr TColor clInfoBk = clSystemColor | 24;

// Plain red, green and blue of any colour (system colours through a fixed table; clDefault and
// other special values keep their low three bytes, as the toolkit resolves them).
TColor ColorToRGB(TColor c);
// A QColor for painting; clDefault becomes DefaultColor.
QColor ToQColor(TColor c, const QColor& DefaultColor = QColor(Qt::black));
TColor FromQColor(const QColor& c);

constexpr int ThemeRoleCount = 25;

struct TThemeColors {
    TColor WindowBack, Separator, PanelBack, TabBack, TabText, SectionBack, SectionLine, SectionText, DimText,
        PreviewBack, IconColor, Text, InputBack, AltInputBack, ButtonFace, ButtonHot, ButtonDown,
        ButtonBorder, DisabledText, Accent, Good, Warning, Error, Yellow, LightGreen;
    TColor& Role(int i);
    TColor Role(int i) const;
    bool operator==(const TThemeColors& o) const;
};

extern const TThemeColors DayColors;
extern const TThemeColors NightColors;
// The current palette, read by every painter when it paints.
extern TThemeColors ThemeColors;
extern bool NightMode;

// Role sets that MapThemeColor scans: font roles and background roles.
constexpr uint32_t FontRoleMask = 0x7C0D90;
constexpr uint32_t BackRoleMask = 0x726F;

TThemeColors GetThemeColors();
// Sets the mode and loads its palette; returns the palette in force before the call.
TThemeColors SetNightMode(bool On);
// At night any colour becomes red: R = max(R, G, B), G = R div 5, B = 0; by day unchanged.
TColor NightColor(TColor c);
// The colour of the same role in another palette; colours of no role come back unchanged.
TColor MapThemeColor(TColor c, const TThemeColors& From, const TThemeColors& To, bool AsFont);

// The Qt palette of the current theme (built from ThemeColors).
QPalette ThemePalette();
// Fusion style and the current palette for the whole application, once and after a mode switch.
void EnsureKitStyle();
void ApplyApplicationPalette();

// Icon glyphs. Code points are given in the Segoe icon fonts' numbering.
std::string IconFontName();
bool IconFontIsFontAwesome();
uint16_t FontAwesomeCode(uint16_t Code);
QString IconGlyph(uint16_t Code);

// An image list whose pictures are glyphs of the icon font, all in one colour.
class TIconList : public QObject {
public:
    static TIconList* CreateSized(QObject* Owner, int Size, TColor GlyphColor);
    ~TIconList() override;

    int GlyphIndex(uint16_t Code);
    void SetGlyphColor(TColor c);
    TColor GlyphColor() const { return FGlyphColor; }
    uint16_t CodeAt(int Index) const;
    TIconList* DisabledList();
    int Count() const { return int(FImages.size()); }
    int Size() const { return FSize; }
    const QImage& Image(int Index) const { return FImages.at(size_t(Index)); }
    void Draw(QPainter& P, int X, int Y, int Index) const;

private:
    TIconList(QObject* Owner, int Size, TColor GlyphColor);
    QImage Render(uint16_t Code) const;
    int FSize;
    TColor FGlyphColor;
    std::vector<uint16_t> FCodes;
    std::vector<QImage> FImages;
    TIconList* FDisabled = nullptr;
};

const std::vector<TIconList*>& AllIconLists();
// After a palette change from From to ThemeColors: every icon list's glyph colour follows.
void MapIconListColors(const TThemeColors& From);

// Set by the flat-controls unit so that the palette unit can theme its own popup menus.
extern void (*MenuThemeHook)(QMenu*);

// ---- Collapsible side-panel sections ----------------------------------------------------------

class TSectionHeader;

class TSectionOuter : public QWidget {
    Q_OBJECT
public:
    explicit TSectionOuter(QWidget* Parent);
    int CreationIndex = 0;
    int Group = 0;
    int Position = 0;
    std::string Key;
    TSectionHeader* Header = nullptr;
    // Height from the header and the visible content.
    void UpdateHeight();
    bool eventFilter(QObject* O, QEvent* E) override;
};

class TSectionHeader : public QWidget, public TPaintsTexts {
    Q_OBJECT
public:
    TSectionHeader(TSectionOuter* Section, const std::string& Caption);
    // The caption in bold beside the fold mark.
    std::vector<TPaintedText> PaintedTexts() const override;
    QWidget* Content = nullptr;
    bool Collapsed() const { return FCollapsed; }
    std::string Key;
    std::function<void()> OnCommand;
    std::string Caption() const { return FCaption; }
    void SetCollapsed(bool Value);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* E) override;
    void mouseMoveEvent(QMouseEvent* E) override;
    void mouseReleaseEvent(QMouseEvent* E) override;

private:
    void Click();
    std::string FCaption;
    bool FCollapsed = false;
    bool FPressed = false, FDragging = false, FDragJustFinished = false;
    QPoint FDownPoint;
};

// Path of the settings file that keeps folded state and order; empty: nothing is stored.
extern std::string SectionsIniFile;

void RegisterSectionHost(const std::string& Name, QWidget* Host);
QWidget* AddSection(QWidget* Parent, const std::string& Caption, int Position, const std::string& Key = "",
                    QWidget* Content = nullptr);
void AddCommandSection(QWidget* Parent, const std::string& Caption, int Position,
                       std::function<void()> Handler);
void RevealSection(QWidget* Content);
void ExpandSectionExclusive(QWidget* Content);
void ArrangeHost(QWidget* Control);
QWidget* FindSectionHost(QWidget* Control);
std::string HostName(QWidget* Host);
// Sections of a host: by position on screen, or by default (and saved) order.
std::vector<TSectionOuter*> SortSections(QWidget* Host, bool ByScreenPosition, bool UseSavedOrder);
void StackSections(QWidget* Host, const std::vector<TSectionOuter*>& List);
void MoveSection(TSectionOuter* Section, int Index);
void ResetSectionOrder(QWidget* Host);
int DropIndex(QWidget* Host, TSectionOuter* Section, int Y, int& MarkerY);
// The actions of the section menu: 0 up, 1 down, 2 top, 3 bottom, 4 default order.
void SectionMenuAction(TSectionOuter* Section, int Action);
// Forgets the registered hosts and the loaded order (between tests and at the end).
void ResetSectionState();

// The pure ordering rules behind the sections.
struct TSectionSortItem {
    int Group = 0, Position = 0, CreationIndex = 0;
    std::string Key;
};
// Indexes of Items in default order, then ranked by a saved order of keys (empty: none).
std::vector<int> SectionOrder(const std::vector<TSectionSortItem>& Items,
                              const std::vector<std::string>& Saved);
// The keys to store: Present in order, with the keys of Previous that are not present kept
// right after the key that precedes them there.
std::vector<std::string> MergeSavedOrder(const std::vector<std::string>& Present,
                                         const std::vector<std::string>& Previous);
// The settings key of a caption: its English source with blanks as "_".
std::string SectionKeyOf(const std::string& Caption);
