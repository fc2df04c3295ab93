// Dockable tool panels around the main window's preview: left and right side columns (several
// panels become tabs), a bottom row of tiles, floating tool windows, hiding and showing, and the
// arrangement kept in the settings file. The sites are Qt splitters, so the user resizes them by
// dragging the splitter handles.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMenu;
class QSplitter;
class QLabel;
class QWidget;
class TFlatPages;
class TFlatSpeed;
class TIconList;
class TQxCustomIniFile;

enum TDockPlace { dpLeft = 0, dpRight = 1, dpBottom = 2, dpFloat = 3 };

// Widths of the bottom tiles for a bottom row of the given client width; the first bottom panel
// takes the rest of the row and is not among TileSizes.
std::vector<int> ComputeTileWidths(int BottomClientWidth, const std::vector<int>& TileSizes);
// A stored site size rescaled from the GUI scale it was written at, then clamped.
int RescaleStoredSize(int Stored, int StoredGuiScale, int CurrentPercent, int MinValue, int MaxValue);
// ".Float" values: exactly four comma-separated integers (a part that is no number reads 0).
bool ParseFloatBounds(const std::string& Text, QRect& R);
// A floating window's rectangle: the default when too small, moved near the owner when off the
// desktop.
QRect FitFloatBounds(const QRect& Bounds, const QRect& Owner, const QRect& Desktop);

class TPanelManager;

struct TDockSite {
    TDockPlace Place = dpLeft;
    QWidget* Panel = nullptr;    // the site's widget in its splitter
    TFlatPages* Pages = nullptr; // left and right sites
    QSplitter* Tiles = nullptr;  // bottom site: the tiles side by side
};

struct TToolPanel {
    std::string Name, Caption;
    QWidget* Container = nullptr;
    QWidget* Header = nullptr;
    QLabel* Title = nullptr;
    QWidget* Content = nullptr;
    TFlatSpeed *PlaceButton = nullptr, *FloatButton = nullptr, *HideButton = nullptr;
    TDockPlace Place = dpRight, DefaultPlace = dpRight, LastDock = dpRight;
    bool Visible = true, DefaultVisible = true;
    int TileSize = 0, DefaultTileSize = 0, TileApplied = 0;
    QPointer<QWidget> FloatForm;
    QRect FloatBounds; // screen coordinates, empty until known
};

class TPanelManager : public QObject {
    Q_OBJECT
public:
    TPanelManager(QWidget* Form, QWidget* Host);
    ~TPanelManager() override;

    QWidget* Form;
    QWidget* Host;
    QSplitter* CenterPanel = nullptr; // main content on top, bottom site below
    QWidget* Parking = nullptr;
    TDockSite Sites[3];
    TIconList* Icons = nullptr;
    std::function<void()> OnLayoutChanged;

    void SetMainContent(QWidget* W);
    TToolPanel* AddPanel(const std::string& Name, const std::string& Caption, TDockPlace Place, bool Visible,
                         int TileSize);
    void Relayout();
    void SetPlace(TToolPanel* P, TDockPlace Place);
    void ToggleFloat(TToolPanel* P);
    void SetPanelVisible(TToolPanel* P, bool Visible);
    void ShowPanel(TToolPanel* P);
    void RevealPanel(TToolPanel* P);
    bool AllHidden() const { return FAllHidden; }
    void SetAllHidden(bool Hidden);
    void ResetLayout();
    void FillPanelMenu(QMenu* Menu);
    void ShowPlacementMenu(TToolPanel* P, QWidget* Button);
    QMenu* PlacementMenu() const { return FPlaceMenu; }
    void LoadLayout(const TQxCustomIniFile& Ini);
    void SaveLayout(TQxCustomIniFile& Ini);
    TToolPanel* FindPanel(const std::string& Name) const;
    TToolPanel* PanelAt(int Index) const;
    int PanelCount() const { return int(FPanels.size()); }
    void ArrangeTiles();
    void UpdateHeader(TToolPanel* P);
    void FloatFormClose(TToolPanel* P);
    int SiteWidth(TDockPlace Place) const;

    bool eventFilter(QObject* O, QEvent* E) override;

private:
    void SyncTileSizes();
    void EnsureFloatForm(TToolPanel* P);
    void ApplySiteSizes();
    TToolPanel* PanelOfFloatForm(QObject* O) const;
    std::vector<std::unique_ptr<TToolPanel>> FPanels;
    QSplitter* FMain = nullptr;
    QMenu* FPlaceMenu = nullptr;
    bool FAllHidden = false;
    bool FArranging = false;
    // Site sizes wait for the window's first showing: a splitter that has no size yet would keep
    // the stored sizes as proportions of nothing and squeeze the centre when the window grows.
    bool FSizesPending = false;
    int FLeftWidth, FRightWidth, FBottomHeight;
};
