/*
 * Arranges tool panels in two tabbed side columns, a bottom row of tiles and floating windows
 * around a central widget. User actions change the state kept per panel (Place, Visible, LastDock,
 * sizes) and then call Relayout, which parks every container and rebuilds all sites from that
 * state. Sizes flow both ways: Relayout reads the dragged column sizes before it rebuilds and
 * applies them afterwards, while tile widths are computed by ArrangeTiles and read back by
 * SyncTileSizes. A panel can be revealed only after Relayout, because its page or window is made
 * there. LoadLayout and SaveLayout carry the same state through the settings file.
 */
#include "uDockPanels.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "uCommon.h"
#include "uFlatCtrls.h"
#include "uIniFiles.h"
#include "uTheme.h"
#include "uTranslate.h"
#include "uUIHelpers.h"

namespace {

// A panel whose background is a palette role, read whenever it paints.
class TRolePanel : public QWidget {
public:
    TRolePanel(QWidget* Parent, TColor TThemeColors::*Role) : QWidget(Parent), FRole(Role) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), ToQColor(ThemeColors.*FRole));
    }

private:
    TColor TThemeColors::*FRole;
};

// The usable area of the primary screen, which LoadLayout takes to cap the stored site sizes. The
// fixed rectangle stands in when there is no screen.
QRect WorkArea() {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? s->availableGeometry() : QRect(0, 0, 1920, 1080);
}

// The area spanned by all screens together, so a floating window left on a second monitor still
// counts as being on the desktop.
QRect DesktopRect() {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? s->virtualGeometry() : QRect(0, 0, 1920, 1080);
}

// Makes Child fill Parent without margins. A layout from an earlier call is reused, as a floating
// window gets its container back many times.
void FillWith(QWidget* Parent, QWidget* Child) {
    auto* l = qobject_cast<QVBoxLayout*>(Parent->layout());
    if (l == nullptr) {
        l = new QVBoxLayout(Parent);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
    }
    Child->setParent(Parent);
    l->addWidget(Child);
    // Qt hides a widget when its parent changes, so it has to be shown again.
    Child->show();
}

int ReadIntPart(const std::string& s) {
    const std::string t = TrimText(s);
    try {
        size_t used = 0;
        const int v = std::stoi(t, &used);
        // The whole part must be a number: "12px" stops after 2 of 4 characters and gives 0. Empty
        // or out-of-range text makes stoi throw and gives 0 as well.
        return used == t.size() ? v : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace

// Tiles keep their wanted widths while they fit and shrink by one common factor when they don't.
// Half the row, or at least Scale(280), is reserved for the first panel, and each tile also costs
// one splitter handle. With Scale leaving numbers as they are, a row of 1000 and tiles of 300 and
// 300 give 1000 - 500 - 10 = 490 for 600 wanted, so each becomes 245.
std::vector<int> ComputeTileWidths(int BottomClientWidth, const std::vector<int>& TileSizes) {
    std::vector<int> out;
    const int n = int(TileSizes.size());
    if (n == 0) return out;
    long total = 0;
    for (int t : TileSizes)
        total += t;
    const int avail = BottomClientWidth - std::max(BottomClientWidth / 2, Scale(280)) - n * Scale(5);
    double factor = 1;
    // A negative room counts as 0, and a zero total would divide by zero; both end in factor 0,
    // and the minimum below then sets the widths.
    if (avail < total) factor = total > 0 ? std::max(avail, 0) / double(total) : 0;
    // The minimum is applied after the scaling, so in a narrow row the tiles together can be wider
    // than the room computed above.
    for (int t : TileSizes)
        out.push_back(std::max(int(std::lround(t * factor)), Scale(120)));
    return out;
}

int RescaleStoredSize(int Stored, int StoredGuiScale, int CurrentPercent, int MinValue, int MaxValue) {
    if (StoredGuiScale < 1) StoredGuiScale = 1;
    // A size of 320 stored at 100 becomes 480 at 150. The product is taken in 64 bits so that a
    // large stored value can't overflow before the division.
    const int v = int(int64_t(Stored) * CurrentPercent / StoredGuiScale);
    // std::clamp is undefined when the upper bound is below the lower one, which a small screen
    // can cause, so the minimum wins then.
    return std::clamp(v, MinValue, std::max(MaxValue, MinValue));
}

// R is left untouched when the count of parts is wrong. A bad number among four parts still
// succeeds with 0, and FitFloatBounds replaces a rectangle whose width or height ends up too
// small.
bool ParseFloatBounds(const std::string& Text, QRect& R) {
    const std::vector<std::string> parts = SplitText(Text, ',');
    if (parts.size() != 4) return false;
    R = QRect(ReadIntPart(parts[0]), ReadIntPart(parts[1]), ReadIntPart(parts[2]), ReadIntPart(parts[3]));
    return true;
}

QRect FitFloatBounds(const QRect& Bounds, const QRect& Owner, const QRect& Desktop) {
    QRect r = Bounds;
    // Empty bounds, the state before a panel has ever floated, land here too. The default sits
    // inside the owner's right edge: an owner at x 100 with width 1200 gives x = 100 + 1200 - 420
    // = 880, before scaling.
    if (r.width() < Scale(120) || r.height() < Scale(80))
        r = QRect(Owner.x() + Owner.width() - Scale(420), Owner.y() + Scale(120), Scale(340), Scale(480));
    // The edges are x + width and y + height because QRect::right() and bottom() return one less
    // for historical reasons.
    const int dRight = Desktop.x() + Desktop.width(), dBottom = Desktop.y() + Desktop.height();
    // At least Scale(60) of the window must remain within reach at the left, right and bottom. The
    // top is stricter, as a title bar above the desktop couldn't be grabbed. Only the position
    // changes here, the size is kept.
    if (r.x() > dRight - Scale(60) || r.y() > dBottom - Scale(60) ||
        r.x() + r.width() < Desktop.x() + Scale(60) || r.y() < Desktop.y() - Scale(10))
        r.moveTo(Owner.x() + Scale(100), Owner.y() + Scale(100));
    return r;
}

// Builds the fixed frame: FMain holds left site, centre and right site in that order, and
// CenterPanel holds the main content above the bottom site. ApplySiteSizes and SetMainContent rely
// on these positions. All sites start hidden until Relayout finds panels for them.
TPanelManager::TPanelManager(QWidget* F, QWidget* H)
    : QObject(F), Form(F), Host(H), FLeftWidth(Scale(320)), FRightWidth(Scale(340)),
      FBottomHeight(Scale(190)) {
    Icons = TIconList::CreateSized(this, Scale(16), ThemeColors.TabText);
    FPlaceMenu = new QMenu(Form);
    // The hidden home of every container that isn't placed at the moment. It is a child of Host
    // but not in its layout, so it takes no room.
    Parking = new QWidget(Host);
    Parking->setObjectName(QStringLiteral("Parking"));
    Parking->resize(Scale(300), Scale(300));
    Parking->hide();

    FMain = new QSplitter(Qt::Horizontal, Host);
    FMain->setObjectName(QStringLiteral("DockSplitter"));
    FMain->setHandleWidth(Scale(5));
    FMain->setChildrenCollapsible(false);
    FillWith(Host, FMain);

    // The values of TDockPlace double as indexes into Sites; dpFloat is 3 and has no site.
    for (int i = 0; i < 3; ++i)
        Sites[i].Place = TDockPlace(i);
    Sites[dpLeft].Panel = new QWidget;
    Sites[dpLeft].Panel->setObjectName(QStringLiteral("LeftSite"));
    Sites[dpLeft].Pages = new TFlatPages;
    Sites[dpLeft].Pages->setObjectName(QStringLiteral("LeftPages"));
    FillWith(Sites[dpLeft].Panel, Sites[dpLeft].Pages);

    CenterPanel = new QSplitter(Qt::Vertical);
    CenterPanel->setObjectName(QStringLiteral("CenterPanel"));
    CenterPanel->setHandleWidth(Scale(5));
    CenterPanel->setChildrenCollapsible(false);

    Sites[dpRight].Panel = new QWidget;
    Sites[dpRight].Panel->setObjectName(QStringLiteral("RightSite"));
    Sites[dpRight].Pages = new TFlatPages;
    Sites[dpRight].Pages->setObjectName(QStringLiteral("RightPages"));
    FillWith(Sites[dpRight].Panel, Sites[dpRight].Pages);

    // A side column's sections are laid out for its design width: narrower they would be cut at
    // its edge, so a narrow window (a small screen, a large GUI scale) takes its room from the
    // image in the middle, and the column keeps the width its panels need.
    for (TDockPlace side : {dpLeft, dpRight})
        Sites[side].Panel->setMinimumWidth(Scale(340));

    FMain->addWidget(Sites[dpLeft].Panel);
    FMain->addWidget(CenterPanel);
    FMain->addWidget(Sites[dpRight].Panel);
    // Only the centre stretches, so a growing main window leaves the side columns at their widths.
    FMain->setStretchFactor(0, 0);
    FMain->setStretchFactor(1, 1);
    FMain->setStretchFactor(2, 0);

    // An empty widget that holds index 0 until SetMainContent puts the real content there; without
    // it the bottom site would take that index.
    auto* mainArea = new QWidget;
    mainArea->setObjectName(QStringLiteral("MainArea"));
    CenterPanel->addWidget(mainArea);
    Sites[dpBottom].Tiles = new QSplitter(Qt::Horizontal);
    Sites[dpBottom].Tiles->setObjectName(QStringLiteral("BottomSite"));
    Sites[dpBottom].Tiles->setHandleWidth(Scale(5));
    Sites[dpBottom].Tiles->setChildrenCollapsible(false);
    Sites[dpBottom].Panel = Sites[dpBottom].Tiles;
    CenterPanel->addWidget(Sites[dpBottom].Panel);
    CenterPanel->setStretchFactor(0, 1);
    CenterPanel->setStretchFactor(1, 0);
    // Resizing the bottom row has to recompute the tile widths, see eventFilter.
    Sites[dpBottom].Panel->installEventFilter(this);
    // Qt emits this when a handle is moved, not for setSizes, so it reports the user's drags.
    connect(Sites[dpBottom].Tiles, &QSplitter::splitterMoved, this, [this] { SyncTileSizes(); });
    for (int i = 0; i < 3; ++i)
        Sites[i].Panel->hide();
}

TPanelManager::~TPanelManager() = default;

void TPanelManager::SetMainContent(QWidget* W) {
    QWidget* old = CenterPanel->widget(0);
    CenterPanel->replaceWidget(0, W);
    // replaceWidget takes the old widget out of the splitter without deleting it. Passing the
    // widget that is already there changes nothing, and it must not be deleted then.
    if (old != nullptr && old != W) old->deleteLater();
}

// Creates the panel with its header and an empty Content for the caller to fill. The container
// starts in Parking and appears only at the next Relayout. TileSize is given unscaled and stored
// scaled.
TToolPanel* TPanelManager::AddPanel(const std::string& Name, const std::string& Caption, TDockPlace Place,
                                    bool Visible, int TileSize) {
    auto owned = std::make_unique<TToolPanel>();
    TToolPanel* p = owned.get();
    p->Name = Name;
    p->Caption = Caption;
    p->Place = p->DefaultPlace = Place;
    // LastDock must always name a docked place, so a panel that starts floating gets the right
    // column to return to.
    p->LastDock = Place == dpFloat ? dpRight : Place;
    p->Visible = p->DefaultVisible = Visible;
    p->TileSize = p->DefaultTileSize = Scale(TileSize);

    p->Container = new TRolePanel(Parking, &TThemeColors::PanelBack);
    p->Container->setObjectName(QStr("Panel" + Name));
    auto* v = new QVBoxLayout(p->Container);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    p->Header = new TRolePanel(p->Container, &TThemeColors::TabBack);
    p->Header->setObjectName(QStringLiteral("Header"));
    p->Header->setFixedHeight(Scale(26));
    auto* h = new QHBoxLayout(p->Header);
    h->setContentsMargins(Scale(8), 0, 0, 0);
    h->setSpacing(0);
    p->Title = new QLabel(QStr(Caption), p->Header);
    p->Title->setObjectName(QStringLiteral("Title"));
    QFont bold = p->Title->font();
    bold.setBold(true);
    p->Title->setFont(bold);
    QPalette pal = p->Title->palette();
    pal.setColor(QPalette::WindowText, ToQColor(ThemeColors.TabText));
    p->Title->setPalette(pal);
    h->addWidget(p->Title, 1);
    auto button = [&](uint16_t code, const std::string& hint, const char* name) {
        auto* b = new TFlatSpeed(p->Header);
        b->setObjectName(QString::fromLatin1(name));
        b->IconCode = code;
        b->Images = Icons;
        b->ImageIndex = Icons->GlyphIndex(code);
        b->ShowCaption = false;
        b->setFixedSize(Scale(24), Scale(26));
        b->setToolTip(QStr(hint));
        h->addWidget(b);
        return b;
    };
    p->PlaceButton = button(0xE712, Translate("Panel placement"), "btnPlace");
    p->FloatButton = button(0xE8A7, "", "btnFloat");
    p->HideButton = button(0xE711, Translate("Hide panel"), "btnHide");
    connect(p->PlaceButton, &TFlatSpeed::clicked, this, [this, p] { ShowPlacementMenu(p, p->PlaceButton); });
    connect(p->FloatButton, &TFlatSpeed::clicked, this, [this, p] { ToggleFloat(p); });
    connect(p->HideButton, &TFlatSpeed::clicked, this, [this, p] { SetPanelVisible(p, false); });
    // Both header and title are watched, since a double click on the caption goes to the label
    // first.
    p->Header->installEventFilter(this);
    p->Title->installEventFilter(this);
    v->addWidget(p->Header);
    p->Content = new TRolePanel(p->Container, &TThemeColors::PanelBack);
    p->Content->setObjectName(QStringLiteral("Content"));
    v->addWidget(p->Content, 1);
    // The panel lives on the heap, so the raw pointer held by the button handlers and by callers
    // stays valid when the vector grows.
    FPanels.push_back(std::move(owned));
    UpdateHeader(p);
    return p;
}

TToolPanel* TPanelManager::FindPanel(const std::string& Name) const {
    for (const auto& p : FPanels)
        if (AsciiSameText(p->Name, Name)) return p.get();
    return nullptr;
}

TToolPanel* TPanelManager::PanelAt(int Index) const {
    return Index >= 0 && Index < PanelCount() ? FPanels[size_t(Index)].get() : nullptr;
}

TToolPanel* TPanelManager::PanelOfFloatForm(QObject* O) const {
    for (const auto& p : FPanels)
        if (p->FloatForm == O) return p.get();
    return nullptr;
}

bool TPanelManager::eventFilter(QObject* O, QEvent* E) {
    // FArranging keeps the setSizes call in ArrangeTiles from starting another round. Returning
    // false lets the splitter process its own resize as well.
    if (O == Sites[dpBottom].Panel && E->type() == QEvent::Resize && !FArranging) {
        ArrangeTiles();
        return false;
    }
    if (E->type() == QEvent::MouseButtonDblClick) {
        for (const auto& p : FPanels)
            if (O == p->Header || O == p->Title) {
                ToggleFloat(p.get());
                // The event ends here, so a double click on the title isn't passed on to the
                // header, where it would toggle the panel back.
                return true;
            }
    }
    if (E->type() == QEvent::Close) {
        if (TToolPanel* p = PanelOfFloatForm(O)) {
            // The window is only hidden, not closed, so it can be shown again with its container.
            E->ignore();
            FloatFormClose(p);
            return true;
        }
    }
    return false;
}

// The size across the site's splitter handle, which for the bottom site is its height. Place must
// be a docked one.
int TPanelManager::SiteWidth(TDockPlace Place) const {
    const QWidget* w = Sites[Place].Panel;
    return Place == dpBottom ? w->height() : w->width();
}

void TPanelManager::ApplySiteSizes() {
    // Before the window is shown the splitters have no real sizes to divide. The remembered values
    // are left alone, and a Relayout on the visible window applies them.
    if (!Form->isVisible()) {
        FSizesPending = true;
        return;
    }
    FSizesPending = false;
    QList<int> sizes = FMain->sizes();
    if (sizes.size() == 3) {
        const int total = sizes[0] + sizes[1] + sizes[2];
        const int l = Sites[dpLeft].Panel->isHidden() ? 0 : FLeftWidth;
        const int r = Sites[dpRight].Panel->isHidden() ? 0 : FRightWidth;
        // The centre gets what the sides leave: a total of 1600 with 400 left and 340 right gives
        // 860. A hidden site counts as 0, and the centre never gets less than 1.
        FMain->setSizes({l, std::max(total - l - r, 1), r});
    }
    QList<int> cs = CenterPanel->sizes();
    if (cs.size() == 2) {
        const int total = cs[0] + cs[1];
        const int b = Sites[dpBottom].Panel->isHidden() ? 0 : FBottomHeight;
        CenterPanel->setSizes({std::max(total - b, 1), b});
    }
}

// Rebuilds the whole arrangement from the panels' state. The order matters: read the active tabs
// and dragged sizes, park the containers, clear the pages, fill the sites, apply sizes, then place
// the floating panels.
void TPanelManager::Relayout() {
    Host->setUpdatesEnabled(false);
    std::string active[2];
    // The active tabs are remembered by panel name, since the pages themselves are thrown away
    // below.
    for (int s = 0; s < 2; ++s)
        if (QWidget* page = Sites[s].Pages->ActivePage())
            for (const auto& p : FPanels)
                if (p->Container->parentWidget() == page) active[s] = p->Name;
    // Remember the side sizes the user dragged before the sites are rebuilt (none before the
    // sizes were first applied on a shown window).
    if (!FSizesPending && Form->isVisible()) {
        if (!Sites[dpLeft].Panel->isHidden() && Sites[dpLeft].Panel->width() > 0)
            FLeftWidth = Sites[dpLeft].Panel->width();
        if (!Sites[dpRight].Panel->isHidden() && Sites[dpRight].Panel->width() > 0)
            FRightWidth = Sites[dpRight].Panel->width();
        if (!Sites[dpBottom].Panel->isHidden() && Sites[dpBottom].Panel->height() > 0)
            FBottomHeight = Sites[dpBottom].Panel->height();
    }

    for (const auto& p : FPanels) {
        // Containers leave their pages before Clear because Qt deletes children together with
        // their parent, and the container must outlive its page.
        if (p->Container->parentWidget() != Parking) {
            p->Container->hide();
            p->Container->setParent(Parking);
        }
        // A floating window that is still wanted stays on screen and gets its container back at
        // the end. The others are hidden, with their position saved first for the next showing.
        if (p->FloatForm && p->FloatForm->isVisible() && (FAllHidden || !p->Visible || p->Place != dpFloat)) {
            p->FloatBounds = p->FloatForm->geometry();
            p->FloatForm->hide();
        }
    }
    Sites[dpLeft].Pages->Clear();
    Sites[dpRight].Pages->Clear();

    for (int s = 0; s < 2; ++s) {
        TFlatPages* pages = Sites[s].Pages;
        int count = 0;
        for (const auto& p : FPanels) {
            if (!p->Visible || p->Place != TDockPlace(s)) continue;
            QWidget* page = pages->AddPage(p->Caption);
            FillWith(page, p->Container);
            ++count;
        }
        // A single panel needs no tab; UpdateHeader shows its caption in the header instead.
        pages->SetShowTabs(count >= 2);
        bool activated = false;
        if (!active[s].empty())
            if (TToolPanel* p = FindPanel(active[s]);
                p != nullptr && p->Container->parentWidget() != Parking) {
                pages->SetActivePage(p->Container->parentWidget());
                activated = true;
            }
        if (!activated) pages->SetActiveIndex(0);
        // The pages are filled even while everything is hidden; only the site itself stays out of
        // view.
        Sites[s].Panel->setVisible(count > 0 && !FAllHidden);
    }

    int bottomCount = 0;
    for (const auto& p : FPanels) {
        if (!p->Visible || p->Place != dpBottom) continue;
        Sites[dpBottom].Tiles->addWidget(p->Container);
        p->Container->show();
        // The first tile stretches and takes the rest of the row. Parking emptied the splitter, so
        // the tiles follow the order of FPanels.
        Sites[dpBottom].Tiles->setStretchFactor(bottomCount, bottomCount == 0 ? 1 : 0);
        if (bottomCount > 0) p->TileApplied = p->TileSize;
        ++bottomCount;
    }
    Sites[dpBottom].Panel->setVisible(bottomCount > 0 && !FAllHidden);
    // Site sizes come first, because the tile widths are computed from the width that the centre
    // column gets here.
    ApplySiteSizes();
    ArrangeTiles();
    Host->setUpdatesEnabled(true);
    // Headers depend on the final place and on whether the tab strip is shown, so they are updated
    // after the sites are filled.
    for (const auto& p : FPanels)
        UpdateHeader(p.get());

    if (!FAllHidden)
        for (const auto& p : FPanels) {
            if (!p->Visible || p->Place != dpFloat) continue;
            EnsureFloatForm(p.get());
            FillWith(p->FloatForm, p->Container);
            // A floating window isn't shown ahead of the main window; a Relayout after that one is
            // visible brings it up.
            if (p->FloatForm->isHidden() && Form->isVisible()) p->FloatForm->show();
        }
    if (OnLayoutChanged) OnLayoutChanged();
}

// Takes over the widths of tiles the user has dragged. A width equal to TileApplied is the
// program's own and leaves TileSize alone: a tile of 300 squeezed to 245 still wants 300 and gets
// it back in a wider row, while one dragged to 260 wants 260 from then on. Index 0 is skipped, as
// the first tile just fills the rest.
void TPanelManager::SyncTileSizes() {
    QSplitter* t = Sites[dpBottom].Tiles;
    for (int i = 1; i < t->count(); ++i)
        for (const auto& p : FPanels)
            if (p->Container == t->widget(i) && p->TileApplied > 0 && p->Container->width() != p->TileApplied)
                p->TileSize = p->Container->width();
}

void TPanelManager::ArrangeTiles() {
    QSplitter* t = Sites[dpBottom].Tiles;
    // A single tile fills the row by itself, and an empty row has nothing to divide.
    if (t->count() < 2) return;
    std::vector<TToolPanel*> tiles;
    std::vector<int> sizes;
    for (int i = 1; i < t->count(); ++i)
        for (const auto& p : FPanels)
            if (p->Container == t->widget(i)) {
                tiles.push_back(p.get());
                sizes.push_back(p->TileSize);
            }
    const std::vector<int> widths = ComputeTileWidths(t->width(), sizes);
    QList<int> all;
    int used = 0;
    for (size_t i = 0; i < tiles.size(); ++i) {
        // The applied width is kept apart from the wanted one so that SyncTileSizes can tell a
        // drag from this computation.
        tiles[i]->TileApplied = widths[i];
        used += widths[i] + t->handleWidth();
    }
    // In a row of 1000 with two tiles of 245 and handles of 5, used is 500 and the first tile gets
    // the other 500.
    all.push_back(std::max(t->width() - used, 1));
    for (int w : widths)
        all.push_back(w);
    FArranging = true;
    t->setSizes(all);
    FArranging = false;
}

// The caption is shown only where nothing else shows it: in a bottom tile, or in a side column
// whose tabs are hidden. A floating panel has it in the window title, and parked ones show none.
void TPanelManager::UpdateHeader(TToolPanel* P) {
    const bool floating = P->Place == dpFloat;
    P->FloatButton->setToolTip(QStr(floating ? Translate("Dock (double-click the header)")
                                             : Translate("Floating window (double-click the header)")));
    bool showTitle = false;
    QWidget* parent = P->Container->parentWidget();
    if (parent != nullptr && parent->parentWidget() == Sites[dpBottom].Tiles) showTitle = true;
    if (Sites[dpBottom].Tiles->indexOf(P->Container) >= 0) showTitle = true;
    for (int s = 0; s < 2; ++s)
        if (Sites[s].Pages->IndexOfPage(parent) >= 0 && Sites[s].Pages->TabStrip->isHidden())
            showTitle = true;
    P->Title->setText(showTitle ? QStr(P->Caption) : QString());
}

void TPanelManager::EnsureFloatForm(TToolPanel* P) {
    // The window is made once and then reused. FloatForm is a QPointer, so it turns null by itself
    // if Qt deletes the window.
    if (P->FloatForm) return;
    auto* f = new TRolePanel(Form, &TThemeColors::PanelBack);
    f->setWindowFlags(Qt::Tool); // a tool window owned by the main window, never in the task bar
    f->setObjectName(QStr("Float" + P->Name));
    f->setWindowTitle(QStr(P->Caption));
    // Lets eventFilter catch the closing of this window.
    f->installEventFilter(this);
    // Saved bounds may come from another screen setup, so they are checked before use.
    f->setGeometry(FitFloatBounds(P->FloatBounds, Form->frameGeometry(), DesktopRect()));
    P->FloatForm = f;
}

// Closing a floating window hides its panel, as the hide button does, but keeps its place, so
// showing it again brings it back as a window.
void TPanelManager::FloatFormClose(TToolPanel* P) {
    if (!P->FloatForm) return;
    P->FloatBounds = P->FloatForm->geometry();
    P->FloatForm->hide();
    if (P->Visible && !FAllHidden) {
        P->Visible = false;
        Relayout();
    }
}

void TPanelManager::SetPlace(TToolPanel* P, TDockPlace Place) {
    // Floating is not recorded here, so ToggleFloat can send the panel back to where it was docked
    // last.
    if (Place != dpFloat) P->LastDock = Place;
    P->Place = Place;
    P->Visible = true;
    FAllHidden = false;
    Relayout();
    // The panel's page or window exists only after Relayout, so revealing it comes last.
    RevealPanel(P);
}

void TPanelManager::ToggleFloat(TToolPanel* P) {
    SetPlace(P, P->Place == dpFloat ? P->LastDock : dpFloat);
}

void TPanelManager::SetPanelVisible(TToolPanel* P, bool Visible) {
    P->Visible = Visible;
    // Showing one panel ends the hiding of all, and the others that are still marked Visible come
    // back with it.
    if (Visible) FAllHidden = false;
    Relayout();
    if (Visible) RevealPanel(P);
}

// Brings a visible panel to the front: its tab in a side column, or its window when floating. A
// bottom tile needs nothing, as tiles lie side by side.
void TPanelManager::RevealPanel(TToolPanel* P) {
    if (P == nullptr || !P->Visible) return;
    if (P->Place == dpLeft || P->Place == dpRight) {
        Sites[P->Place].Pages->SetActivePage(P->Container->parentWidget());
    } else if (P->Place == dpFloat && P->FloatForm && P->FloatForm->isVisible()) {
        P->FloatForm->raise();
        P->FloatForm->activateWindow();
    }
}

void TPanelManager::ShowPanel(TToolPanel* P) {
    if (P == nullptr) return;
    if (FAllHidden || !P->Visible)
        SetPanelVisible(P, true);
    else
        RevealPanel(P);
}

// The Visible flags of the panels are not touched, so turning this off restores the earlier
// arrangement.
void TPanelManager::SetAllHidden(bool Hidden) {
    if (Hidden == FAllHidden) return;
    FAllHidden = Hidden;
    Relayout();
}

void TPanelManager::ResetLayout() {
    for (const auto& p : FPanels) {
        p->Place = p->DefaultPlace;
        p->LastDock = p->DefaultPlace == dpFloat ? dpRight : p->DefaultPlace;
        p->Visible = p->DefaultVisible;
        p->TileSize = p->DefaultTileSize;
        // Empty bounds make FitFloatBounds choose the default position when the window is first
        // created.
        p->FloatBounds = QRect();
    }
    FLeftWidth = Scale(320);
    FRightWidth = Scale(340);
    FBottomHeight = Scale(190);
    for (int i = 0; i < 3; ++i)
        Sites[i].Panel->hide(); // so that Relayout keeps the default sizes
    FAllHidden = false;
    Relayout();
}

void TPanelManager::ShowPlacementMenu(TToolPanel* P, QWidget* Button) {
    FPlaceMenu->clear();
    auto* group = new QActionGroup(FPlaceMenu);
    const std::pair<const char*, TDockPlace> places[] = {{"Dock left", dpLeft},
                                                         {"Dock right", dpRight},
                                                         {"Dock bottom", dpBottom},
                                                         {"Floating window", dpFloat}};
    for (const auto& [text, place] : places) {
        QAction* a = FPlaceMenu->addAction(QStr(Translate(text)));
        a->setCheckable(true);
        a->setChecked(P->Place == place);
        group->addAction(a);
        // A structured binding can't be captured by a lambda before C++20, hence the plain copy.
        const TDockPlace pl = place;
        connect(a, &QAction::triggered, this, [this, P, pl] { SetPlace(P, pl); });
    }
    FPlaceMenu->addSeparator();
    QAction* hide = FPlaceMenu->addAction(QStr(Translate("Hide panel")));
    connect(hide, &QAction::triggered, this, [this, P] { SetPanelVisible(P, false); });
    if (MenuThemeHook != nullptr) MenuThemeHook(FPlaceMenu);
    // popup returns at once and the handlers run later, so nothing after this line could rely on
    // the choice. Without a button the menu opens at the mouse.
    FPlaceMenu->popup(Button != nullptr ? Button->mapToGlobal(QPoint(0, Button->height())) : QCursor::pos());
}

// Appends one checkable entry per panel to the caller's menu, which is not cleared first.
void TPanelManager::FillPanelMenu(QMenu* Menu) {
    if (Menu == nullptr) return;
    for (const auto& owned : FPanels) {
        TToolPanel* p = owned.get();
        QAction* a = Menu->addAction(QStr(p->Caption));
        a->setCheckable(true);
        a->setChecked(p->Visible && !FAllHidden);
        // The state is read at the click. While all panels are hidden, a click always shows the
        // panel, even one whose Visible flag is already true; otherwise it toggles.
        connect(a, &QAction::triggered, this, [this, p] { SetPanelVisible(p, FAllHidden || !p->Visible); });
    }
}

void TPanelManager::LoadLayout(const TQxCustomIniFile& Ini) {
    const std::string S = "Layout";
    // A missing scale reads as 100, and values below 1 are raised to 1 because it is used as a
    // divisor.
    const int stored = std::max(Ini.ReadInteger(S, "GuiScale", 100), 1);
    const QRect wa = WorkArea();
    const int ui = UiScalePercent();
    // Only a stored value is rescaled. The defaults went through Scale already and would be scaled
    // twice.
    if (Ini.ValueExists(S, "LeftWidth"))
        FLeftWidth = RescaleStoredSize(Ini.ReadInteger(S, "LeftWidth", FLeftWidth), stored, ui, Scale(150),
                                       wa.width() * 45 / 100);
    if (Ini.ValueExists(S, "RightWidth"))
        FRightWidth = RescaleStoredSize(Ini.ReadInteger(S, "RightWidth", FRightWidth), stored, ui, Scale(150),
                                        wa.width() * 45 / 100);
    if (Ini.ValueExists(S, "BottomHeight"))
        FBottomHeight = RescaleStoredSize(Ini.ReadInteger(S, "BottomHeight", FBottomHeight), stored, ui,
                                          Scale(80), wa.height() * 60 / 100);
    for (const auto& p : FPanels) {
        const int place = Ini.ReadInteger(S, p->Name + ".Place", p->Place);
        // Values outside the enum are ignored and the panel keeps its current place. LastDock
        // stops at 2, since a panel whose last dock was dpFloat could never be docked by
        // ToggleFloat.
        if (place >= 0 && place <= 3) p->Place = TDockPlace(place);
        const int last = Ini.ReadInteger(S, p->Name + ".LastDock", p->LastDock);
        if (last >= 0 && last <= 2) p->LastDock = TDockPlace(last);
        p->Visible = Ini.ReadBool(S, p->Name + ".Visible", p->Visible);
        p->TileSize = std::max(Ini.ReadInteger(S, p->Name + ".Tile", p->TileSize), Scale(80));
        QRect r;
        if (ParseFloatBounds(Ini.ReadString(S, p->Name + ".Float", ""), r)) p->FloatBounds = r;
    }
    for (int i = 0; i < 3; ++i)
        Sites[i].Panel->hide(); // the stored sizes win over the current ones
    Relayout();
    // The active tabs are chosen after Relayout has made the pages. Unknown names are skipped, and
    // RevealPanel ignores a panel that isn't visible.
    for (const char* key : {"LeftActive", "RightActive"})
        if (TToolPanel* p = FindPanel(Ini.ReadString(S, key, "")); p != nullptr) RevealPanel(p);
}

void TPanelManager::SaveLayout(TQxCustomIniFile& Ini) {
    const std::string S = "Layout";
    // The scale goes along with the sizes so that LoadLayout can convert them when the GUI scale
    // has changed.
    Ini.WriteInteger(S, "GuiScale", UiScalePercent());
    // A hidden site has no meaningful width, so the remembered one is written for it.
    Ini.WriteInteger(S, "LeftWidth",
                     Sites[dpLeft].Panel->isHidden() ? FLeftWidth : Sites[dpLeft].Panel->width());
    Ini.WriteInteger(S, "RightWidth",
                     Sites[dpRight].Panel->isHidden() ? FRightWidth : Sites[dpRight].Panel->width());
    Ini.WriteInteger(S, "BottomHeight",
                     Sites[dpBottom].Panel->isHidden() ? FBottomHeight : Sites[dpBottom].Panel->height());
    const char* keys[2] = {"LeftActive", "RightActive"};
    for (int s = 0; s < 2; ++s)
        if (QWidget* page = Sites[s].Pages->ActivePage())
            for (const auto& p : FPanels)
                if (p->Container->parentWidget() == page) Ini.WriteString(S, keys[s], p->Name);
    SyncTileSizes();
    for (const auto& p : FPanels) {
        Ini.WriteInteger(S, p->Name + ".Place", p->Place);
        Ini.WriteInteger(S, p->Name + ".LastDock", p->LastDock);
        Ini.WriteBool(S, p->Name + ".Visible", p->Visible);
        if (Sites[dpBottom].Tiles->indexOf(p->Container) > 0) p->TileSize = p->Container->width();
        Ini.WriteInteger(S, p->Name + ".Tile", p->TileSize);
        // FloatBounds is otherwise refreshed only when the window is hidden, so an open window is
        // asked for its present position.
        if (p->FloatForm && p->FloatForm->isVisible()) p->FloatBounds = p->FloatForm->geometry();
        // A panel that has never floated has empty bounds and writes no entry. The others are
        // written as x, y, width, height, the order ParseFloatBounds reads, for example
        // 880,120,340,480.
        if (p->FloatBounds.width() > 0)
            Ini.WriteString(S, p->Name + ".Float",
                            fmt::format("{},{},{},{}", p->FloatBounds.x(), p->FloatBounds.y(),
                                        p->FloatBounds.width(), p->FloatBounds.height()));
    }
}
