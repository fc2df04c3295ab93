// The text audit of the GUI tour: every text a user can see in a window (captions, labels,
// tab and group titles, menu and combo items, column headers, tooltips, placeholders), read
// from the widgets as shown, with a mark on captions whose pixels do not stand out from their
// background. The tour writes them to the file named by ZORV_TEXT_AUDIT, one line each:
// "<tour step>\t<kind>\t<widget path>\t<visible>\t<text>", visible being 1, or 0 for a caption
// drawn in its background's colour; line breaks of a text are written as "\n".
#pragma once

#include <string>
#include <vector>

class QWidget;

struct TTourText {
    std::string Kind; // "label", "button", "check", "group", "tab", "combo", "menu", "header", ...
    std::string Path; // as the layout audit names it
    std::string Text; // accelerators removed
    bool Visible = true;
};

// The texts of Window and its visible children. Invisibility is judged from one picture of the
// window, so that a caption painted in the colour of what lies under it is found.
std::vector<TTourText> CollectTourTexts(QWidget* Window);
std::string TourTextLine(const std::string& Step, const TTourText& T);
