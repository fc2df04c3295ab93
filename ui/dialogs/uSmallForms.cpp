/*
 * Composes the about box's texts, computes where its labels and button go, and switches the filter
 * prompt between choosing and capturing. The layout measures text through a callback and so needs
 * no font or window. AskFilter opens the prompt for a choice, and ShowCapturing then locks it
 * under the chosen filter's name.
 */
#include "uSmallForms.h"

#include <algorithm>

#include "uToolbarModel.h"
#include "uTranslate.h"

TAboutModel::TAboutModel(const std::string& Version) {
    Title = "ZorvCapture " + Version;
    Subtitle = Translate("Software for controlling astronomical cameras");
    Info = Translate("Protocol support (ALPACA, INDI, ASCOM)") + "\n" + Translate("Astrometry: uses ASTAP") +
           " (https://www.hnsky.org/astap.htm)\n" + Translate("Object catalog: deep_sky.csv from ASTAP");
    Author = Translate("Written by the Zorv suite developers");
    Web = "https://zorv.example.org";
}

TAboutLayout ArrangeAboutLabels(const std::vector<std::string>& Texts, int Left, int Top,
                                const std::function<int(const std::string&)>& TextWidth, int LineHeight,
                                int Gap, int Margin4, int Margin16, int ButtonTop, int ButtonHeight,
                                int ClientWidth, int ClientHeight) {
    TAboutLayout out;
    int top = Top, right = 0;
    for (const auto& t : Texts) {
        std::vector<std::string> lines;
        size_t start = 0;
        while (true) {
            size_t p = t.find('\n', start);
            // The last piece runs to the end of the text, so a closing line break adds an empty
            // line and an empty text still counts as one.
            lines.push_back(t.substr(start, p == std::string::npos ? std::string::npos : p - start));
            if (p == std::string::npos) break;
            start = p + 1;
        }
        int w = 0;
        for (const auto& l : lines)
            w = std::max(w, TextWidth(l));
        TAboutLayout::TLabel l{Left, top, w + Margin4, std::max<int>(1, int(lines.size())) * LineHeight};
        out.Labels.push_back(l);
        // With Top 10, two lines of 16 and Gap 8, the next label starts at 10 + 32 + 8 = 50.
        top = l.Top + l.Height + Gap;
        right = std::max(right, l.Left + l.Width);
    }
    // top already includes one gap, so the button keeps at least two gaps below the last label.
    out.ButtonTop = std::max(ButtonTop, top + Gap);
    out.ClientWidth = std::max(ClientWidth, right + Margin16);
    out.ClientHeight = std::max(ClientHeight, out.ButtonTop + ButtonHeight + Margin16);
    return out;
}

void TFilterPromptModel::AskFilter(int32_t Index) {
    // An index outside the list keeps the filter chosen before.
    if (Index >= 0 && Index < int32_t(Filters.size())) FilterIndex = Index;
    Choosing = true;
    Message = Translate("Turn the filter, select it and confirm.");
    Visible = true;
}

// Visible is left alone, so a hidden prompt stays hidden.
void TFilterPromptModel::ShowCapturing() {
    Choosing = false;
    Message = Translate("Capturing filter ") + FilterName() + "…";
}

// The result lets the caller skip a repaint when the same counts arrive again.
bool TFilterPromptModel::SetCounts(const std::string& Text) {
    if (Text == Counts) return false;
    Counts = Text;
    return true;
}

// Answers an empty name when Filters has been replaced by a shorter list and the index no longer
// fits.
std::string TFilterPromptModel::FilterName() const {
    return FilterIndex >= 0 && FilterIndex < int32_t(Filters.size()) ? Filters[size_t(FilterIndex)] : "";
}
