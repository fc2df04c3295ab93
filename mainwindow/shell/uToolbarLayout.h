// The customisable toolbar without widgets: the item words with their controls and captions, the
// menu-command buttons' words, icons and captions, and the layout of a list of items in a width.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TToolbarWord {
    const char* Word;
    const char* Control; // object name of the top bar's control
    const char* Caption; // caption of the overflow menu and the toolbar dialog
};

// The 19 command words in catalogue order.
extern const std::array<TToolbarWord, 19> kToolbarWords;

// Index into kToolbarWords of an exact word, else -1.
int32_t ToolbarWordIndex(const std::string& Word);
// The menu tag of an "m" word: the number of at most five characters after the "m", 1..99; else 0.
int32_t MenuWordTag(const std::string& Word);
// The icon-font code of a menu-command button, 0 for a tag without an icon.
uint16_t MenuTagIcon(int32_t Tag);
// A menu caption cut before its first tab, without "&" (and without "…" when DropEllipsis), trimmed.
std::string PlainMenuCaption(const std::string& Caption, bool DropEllipsis);
// The caption of a menu-command button; "" for an icon-only button.
std::string MenuButtonCaption(int32_t Tag, const std::string& MenuCaption);

// Pixel sizes of the layout, already scaled.
struct TToolbarMetrics {
    int32_t SeparatorGap = 10;
    int32_t LeftMargin = 4;
    int32_t After = 2;
    int32_t SeparatorTop = 9;
    int32_t SeparatorHeight = 22;
};

// A resolved item of the list: a control id of the caller and whether a separator precedes it.
struct TToolbarEntry {
    int32_t Control = -1;
    bool Separated = false;
};

// Walks the words: "|" marks the next placed control as separated (none leading, doubled or
// trailing); other words go through Resolve (trimmed; -1 = no control) and a control already in
// the list is skipped.
std::vector<TToolbarEntry> ResolveToolbarItems(const std::vector<std::string>& Words,
                                               const std::function<int32_t(const std::string&)>& Resolve);

struct TToolbarPlacement {
    struct TPlaced {
        int32_t Control = -1;
        int32_t Left = 0;
        int32_t SeparatorLeft = -1; // -1 without a separator line before it
    };
    std::vector<TPlaced> Placed;
    std::vector<int32_t> Overflow; // controls that did not fit, in list order
    int32_t MoreLeft = -1;         // left of the "»" button, -1 when it is hidden
};

// Widths[i] is the width of Entries[i]; Available the width left of the fixed right-hand part.
TToolbarPlacement LayoutToolbarItems(const std::vector<TToolbarEntry>& Entries,
                                     const std::vector<int32_t>& Widths, int32_t Available, int32_t MoreWidth,
                                     const TToolbarMetrics& M);
