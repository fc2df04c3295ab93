// The "Customize toolbar" dialog without widgets: the check list of commands and separators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The parts of a text between separators, empty parts kept (blanks belong to the parts).
std::vector<std::string> SplitParts(const std::string& Text, char Sep);

class TToolbarModel {
public:
    struct TItem {
        std::string Caption;
        int32_t IdIndex = -1; // index into Ids, -1 for a separator
        bool Checked = false;
    };

    TToolbarModel(std::vector<std::string> AIds, std::vector<std::string> ACaptions,
                  std::string ADefaultLayout);

    std::vector<std::string> Ids, Captions;
    std::string DefaultLayout;
    std::vector<TItem> Items;
    int32_t Selected = -1;

    std::string ItemCaption(const std::string& Id) const;
    void LoadLayout(const std::vector<std::string>& Layout);
    std::vector<std::string> GetLayout() const;
    void MoveSelected(int32_t Delta);
    void AddSepClick();
    void RemoveSepClick();
    void DefaultClick();
};
