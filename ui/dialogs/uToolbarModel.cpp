/*
 * Turns a toolbar layout, a list of command ids and "|" marks, into the rows of a check list and
 * back. LoadLayout puts the known entries of the layout first, checked and in their order, then
 * the unused commands unchecked; GetLayout reads the checked rows back. The click methods edit
 * Items in place and keep Selected on the row they acted on, or -1 for none.
 */
#include "uToolbarModel.h"

#include <algorithm>

#include "uTranslate.h"

std::vector<std::string> SplitParts(const std::string& Text, char Sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t p = Text.find(Sep, start);
        // An empty text still gives one empty part, so the result has at least one element.
        parts.push_back(Text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

TToolbarModel::TToolbarModel(std::vector<std::string> AIds, std::vector<std::string> ACaptions,
                             std::string ADefaultLayout)
    : Ids(std::move(AIds)), Captions(std::move(ACaptions)), DefaultLayout(std::move(ADefaultLayout)) {
    // Missing captions become empty and surplus ones are dropped, so an index found in Ids is also
    // valid in Captions.
    Captions.resize(Ids.size());
}

std::string TToolbarModel::ItemCaption(const std::string& Id) const {
    if (Id == "|") return Translate("──────── separator ────────");
    auto it = std::find(Ids.begin(), Ids.end(), Id);
    return it == Ids.end() ? Id : Captions[size_t(it - Ids.begin())];
}

void TToolbarModel::LoadLayout(const std::vector<std::string>& Layout) {
    Items.clear();
    Selected = -1;
    std::vector<bool> used(Ids.size(), false);
    for (const auto& id : Layout) {
        if (id == "|") {
            Items.push_back({ItemCaption(id), -1, true});
            continue;
        }
        auto it = std::find(Ids.begin(), Ids.end(), id);
        if (it == Ids.end()) continue; // a command the program no longer has
        size_t i = size_t(it - Ids.begin());
        used[i] = true;
        Items.push_back({Captions[i], int32_t(i), true});
    }
    // With Ids a, b, c and the layout c, |, a the rows are c, separator, a (checked), then b
    // (unchecked).
    for (size_t i = 0; i < Ids.size(); ++i)
        if (!used[i]) Items.push_back({Captions[i], int32_t(i), false});
}

std::vector<std::string> TToolbarModel::GetLayout() const {
    std::vector<std::string> out;
    for (const auto& it : Items)
        if (it.Checked) out.push_back(it.IdIndex < 0 ? "|" : Ids[size_t(it.IdIndex)]);
    return out;
}

void TToolbarModel::MoveSelected(int32_t Delta) {
    int32_t to = Selected + Delta;
    if (Selected < 0 || Selected >= int32_t(Items.size()) || to < 0 || to >= int32_t(Items.size())) return;
    std::swap(Items[size_t(Selected)], Items[size_t(to)]);
    Selected = to;
}

void TToolbarModel::AddSepClick() {
    TItem sep{ItemCaption("|"), -1, true};
    if (Selected >= 0 && Selected < int32_t(Items.size())) {
        // With Selected at 1 the separator goes in at 2 and is selected there.
        Items.insert(Items.begin() + Selected + 1, sep);
        ++Selected;
    } else {
        Items.push_back(sep);
        Selected = int32_t(Items.size()) - 1;
    }
}

void TToolbarModel::RemoveSepClick() {
    if (Selected < 0 || Selected >= int32_t(Items.size()) || Items[size_t(Selected)].IdIndex >= 0) return;
    Items.erase(Items.begin() + Selected);
    // Removing the last row selects the one above; an emptied list gives 0 - 1 = -1, no selection.
    if (Selected >= int32_t(Items.size())) Selected = int32_t(Items.size()) - 1;
}

void TToolbarModel::DefaultClick() {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t p = DefaultLayout.find(',', start);
        parts.push_back(DefaultLayout.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    LoadLayout(parts);
}
