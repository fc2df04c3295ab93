// Small steps every thin view repeats when it shows its model.
#pragma once

#include <string>
#include <vector>

class QComboBox;
class QLabel;

// Refills the items only when they changed, then selects Index unless the list is dropped down.
void FillComboItems(QComboBox* Combo, const std::vector<std::string>& Items, int Index);
// Sets the text only when it differs (no needless relayout or repaint).
void SetLabelText(QLabel* Label, const std::string& Text);
