/*
 * Brings a widget in line with its model and touches it only where the two differ, so that views
 * can call this repeatedly.
 */
#include "uViewHelpers.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>

#include "uUIHelpers.h"

void FillComboItems(QComboBox* Combo, const std::vector<std::string>& Items, int Index) {
    if (!Combo) return;
    std::vector<std::string> now;
    for (int i = 0; i < Combo->count(); ++i)
        now.push_back(StdStr(Combo->itemText(i)));
    if (now != Items) {
        Combo->clear();
        for (const auto& s : Items)
            Combo->addItem(QStr(s));
    }
    // Compared after the refill because clearing and adding items moves the current index.
    if (Combo->currentIndex() != Index && !Combo->view()->isVisible()) Combo->setCurrentIndex(Index);
}

void SetLabelText(QLabel* Label, const std::string& Text) {
    if (Label && StdStr(Label->text()) != Text) Label->setText(QStr(Text));
}
