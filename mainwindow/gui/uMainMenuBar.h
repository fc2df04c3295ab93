// The main menu bar and the customisable toolbar over their widget-free tables: QActions carrying
// their command tag, states refreshed before a menu opens and every 200 ms, the dynamic Panels and
// Load profile submenus, the menu-command buttons, separator lines and the "»" overflow menu.
#pragma once

#include <QObject>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/uMainMenu.h"
#include "shell/uToolbarLayout.h"

class QAction;
class QMainWindow;
class QDialog;
class QMenu;
class QWidget;
class TFlatSpeed;
class TIconList;

class TMainMenuBar : public QObject {
    Q_OBJECT
public:
    TMainMenuBar(QMainWindow* Window, TMenuDispatch& Dispatch);

    // The state snapshot, the Panels submenu's filler and the profile names; set by the window.
    std::function<TCommandSnapshot()> Snapshot;
    std::function<void(QMenu*)> FillPanels;
    std::function<std::vector<std::string>()> Profiles;

    QAction* Item(int32_t Tag) const;
    void UpdateCommandStates();
    void UpdateMenu(); // the command states and both dynamic submenus
    void SetAdvancedMode(bool On);
    // Runs a command through the dispatch when its item is enabled.
    void RunCommand(int32_t Tag);

private:
    void FillProfiles();
    TMenuDispatch& FDispatch;
    std::map<int32_t, QAction*> FItems;
    std::vector<QAction*> FAdvancedSeparators;
    QMenu* FPanels = nullptr;
    QMenu* FProfiles = nullptr;
};

class TToolbarBinding : public QObject {
    Q_OBJECT
public:
    // Controls: the top bar's control for each of the 19 command words (null when absent).
    TToolbarBinding(QWidget* Top, QWidget* TopRight, std::array<QWidget*, 19> Controls, TIconList* Icons,
                    TMainMenuBar& Menu, std::vector<std::string>& Items);

    void LayoutToolbar();
    void UpdateMenuButtons();
    TFlatSpeed* MenuToolButton(int32_t Tag);
    QWidget* ToolbarControlById(const std::string& Word);
    std::string ToolbarItemCaption(QWidget* Control) const;
    const std::vector<QWidget*>& Overflow() const { return FOverflow; }
    TFlatSpeed* MoreButton() const { return FMore; }
    // The overflow menu, filled; the caller executes it (the "»" button does that).
    void FillOverflowMenu(QMenu* Menu);
    // The toolbar dialog; true on OK (the toolbar is laid out again).
    bool ToolbarCfgClick();
    // The toolbar dialog over the window's words, menu commands and layout, not shown (the GUI
    // tour opens it).
    QDialog* NewToolbarDialog(QWidget* Owner) const;
    std::function<void(const std::string&)> Log;

protected:
    bool eventFilter(QObject* O, QEvent* E) override;

private:
    // The ids and captions the toolbar dialog offers: the words, then the menu commands.
    static void ToolbarChoices(std::vector<std::string>& Ids, std::vector<std::string>& Captions);
    QWidget* FTop;
    QWidget* FTopRight;
    std::array<QWidget*, 19> FControls;
    TIconList* FIcons;
    TMainMenuBar& FMenu;
    std::vector<std::string>& FItems;
    std::map<int32_t, TFlatSpeed*> FMenuButtons;
    std::vector<QWidget*> FSeparators;
    std::vector<QWidget*> FOverflow;
    // Buttons shown with their icon alone because the row had no room for their caption.
    std::vector<TFlatSpeed*> FCompact;
    bool FPlacing = false;
    TFlatSpeed* FMore = nullptr;
};
