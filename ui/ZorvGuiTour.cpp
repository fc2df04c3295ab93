/*
 * Walks the user interface as a state machine driven by a timer. Each tick first audits the state
 * that the previous tick put up, then shows the next one and logs its label, so a state stays on
 * screen for an interval before it is examined. The order is the window's tabs, the provider's
 * steps, then the registered dialogs; an empty label ends a phase. Dialogs come from a registry
 * shared by the whole program and are visited in order of registration. Texts and findings pass
 * through sorted lists, so a repeated one is written once.
 */
#include "ZorvGuiTour.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPixmap>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fmt/printf.h>
#include <fstream>

#include "uCommon.h"
#include "uFlatCtrls.h"
#include "uLayoutAudit.h"
#include "uTextAudit.h"
#include "uUIHelpers.h"

namespace {

// The list is created on first use, so registering from a static initialiser in another source
// file works whatever the order of initialisation.
std::vector<TGuiTourDialogEntry>& Entries() {
    static std::vector<TGuiTourDialogEntry> e;
    return e;
}

// An unset variable and an empty one both give "", which switches the feature concerned off.
std::string Env(const char* Name) {
    const char* v = std::getenv(Name);
    return v != nullptr ? v : "";
}

std::string TimeText() {
    return StdStr(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")));
}

std::string NameOf(const QWidget* W) {
    return StdStr(W->objectName());
}

} // namespace

// The file is opened and closed for each line, so the lines written so far survive if the program
// dies in a later step. A file that cannot be opened is passed over silently.
void AppendTextLine(const std::string& File, const std::string& Line) {
    if (File.empty()) return;
    std::ofstream f(File, std::ios::app | std::ios::binary);
    f << Line << '\n';
}

// from_chars ignores the locale, so '.' is the separator everywhere. The whole text must be used
// up: "1.2" gives 1.2, while "1,2" stops at the comma and gives 1.0.
double ParseFontFit(const std::string& Text) {
    const std::string t = TrimText(Text);
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return 1.0;
    return v;
}

double FontFitFactor() {
    return ParseFontFit(Env("ZORV_FONT_FIT"));
}

int TourIntervalMs(const char* Text) {
    if (Text == nullptr) return 2500;
    const std::string t = TrimText(Text);
    int v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // A partly read number is refused as well: "500" gives 500, but "2.5" stops at the point and
    // gives 2500.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return 2500;
    return v;
}

bool LayoutAuditNotify(bool Night) {
    return Night;
}

// Drops an empty creator. RegisterTourDialogEntry takes one, and the tour then logs that dialog as
// skipped.
void RegisterTourDialog(const std::string& Name, TTourDialogCreator Creator) {
    if (Creator) RegisterTourDialogEntry(Name, std::move(Creator));
}

// The first registration of a name wins; later ones are ignored.
void RegisterTourDialogEntry(const std::string& Name, TTourDialogCreator Creator) {
    for (const auto& e : Entries())
        if (e.Name == Name) return;
    Entries().push_back({Name, std::move(Creator)});
}

const std::vector<TGuiTourDialogEntry>& TourDialogs() {
    return Entries();
}
void ClearTourDialogs() {
    Entries().clear();
}

// Lists a tab before the tabs nested in it, so the tour goes from the outside in. Plain containers
// are searched but add nothing to the path: a page "View" of "Main" that holds "Sub" with
// "Colours" gives "/Main:View" and "/Main:View/Sub:Colours".
void CollectTourTabs(QWidget* Control, const std::string& Prefix, std::vector<TTourTab>& List) {
    for (QObject* o : Control->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        // Child windows are skipped because they are not part of this window's tabs.
        if (c == nullptr || c->isWindow()) continue;
        if (auto* fp = qobject_cast<TFlatPages*>(c)) {
            for (int i = 0; i < fp->PageCount(); ++i) {
                if (!fp->TabVisible(i)) continue;
                TTourTab t{Prefix + "/" + NameOf(fp) + ":" + fp->PageCaption(i), fp->Page(i)};
                List.push_back(t);
                CollectTourTabs(t.Page, t.Path, List);
            }
        } else if (auto* tw = qobject_cast<QTabWidget*>(c)) {
            for (int i = 0; i < tw->count(); ++i) {
                if (!tw->isTabVisible(i)) continue;
                TTourTab t{Prefix + "/" + NameOf(tw) + ":" + StdStr(tw->tabText(i)), tw->widget(i)};
                List.push_back(t);
                CollectTourTabs(t.Page, t.Path, List);
            }
        } else {
            CollectTourTabs(c, Prefix, List);
        }
    }
}

// Climbs from the page to the top and selects the page at every level, since a nested tab stays
// hidden while an outer tab is not the current one.
void ActivateTourTab(QWidget* Page) {
    for (QWidget* w = Page; w != nullptr && w->parentWidget() != nullptr; w = w->parentWidget()) {
        QWidget* p = w->parentWidget();
        if (auto* fp = qobject_cast<TFlatPages*>(p); fp != nullptr && fp->IndexOfPage(w) >= 0)
            fp->SetActivePage(w);
        // QTabWidget keeps its pages in an inner QStackedWidget, so the tab widget is the page's
        // grandparent, not its parent.
        if (auto* sw = qobject_cast<QStackedWidget*>(p))
            if (auto* tw = qobject_cast<QTabWidget*>(sw->parentWidget());
                tw != nullptr && tw->indexOf(w) >= 0)
                tw->setCurrentWidget(w);
    }
}

TGuiTour* StartGuiTour(QWidget* Window, TTourStepProvider Provider) {
    const std::string log = Env("ZORV_GUI_TOUR");
    if (log.empty() || Window == nullptr) return nullptr;
    const char* ms = std::getenv("ZORV_GUI_TOUR_MS");
    return new TGuiTour(Window, std::move(Provider), log, Env("ZORV_LAYOUT_AUDIT"), TourIntervalMs(ms));
}

TGuiTour::TGuiTour(QWidget* W, TTourStepProvider Provider, const std::string& Log,
                   const std::string& Findings, int IntervalMs)
    : QObject(W), Window(W), LogFile(Log), FindingsFile(Findings), TextsFile(Env("ZORV_TEXT_AUDIT")),
      ShotsFolder(Env("ZORV_TOUR_SHOTS")), StepProvider(std::move(Provider)) {
    Timer = new QTimer(this);
    Timer->setInterval(IntervalMs);
    connect(Timer, &QTimer::timeout, this, &TGuiTour::Step);
    // The first step runs from the event loop one interval later, so the caller still has time to
    // set OnFinished.
    Timer->start();
}

TGuiTour::~TGuiTour() {
    // Dialogs are created with a null owner, so the tour has to free the one still open.
    CloseDialog();
}

void TGuiTour::Log(const std::string& Line) {
    AppendTextLine(LogFile, Line);
}

namespace {

// The places of a window's shown widgets, to tell when its layout has come to rest.
std::vector<QRect> ShownGeometry(QWidget* W) {
    std::vector<QRect> out;
    for (QWidget* c : W->findChildren<QWidget*>())
        out.push_back(c->isVisible() ? QRect(c->mapTo(W, QPoint(0, 0)), c->size()) : QRect());
    return out;
}

// Waits for the window to be on the screen and for its layout to come to rest: no layout request
// left and two readings of its widgets' places that agree. On a loaded machine the window's first
// layout passes may come several turns of the event loop after it was shown; reading it earlier
// reports widgets in each other's way that are not.
void SettleLayout(QWidget* W) {
    const QWindow* handle = W->window()->windowHandle();
    // Both loops are limited in rounds, so a window that is never exposed or never stops moving is
    // audited as it is.
    for (int i = 0; i < 100 && handle != nullptr && !handle->isExposed(); ++i)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::vector<QRect> last = ShownGeometry(W);
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        std::vector<QRect> now = ShownGeometry(W);
        if (now == last) break;
        last = std::move(now);
    }
}

} // namespace

void TGuiTour::AuditWindow(const std::string& Label, QWidget* W) {
    if (W == nullptr) return;
    const bool running = Timer->isActive();
    // SettleLayout processes events, and a timeout among them would enter Step again in the middle
    // of this one. Restarting afterwards also gives the next state a full interval.
    Timer->stop();
    SettleLayout(W);
    if (running) Timer->start();
    if (!ShotsFolder.empty()) {
        // FCounter is still the number logged for this state, so pictures and log lines match.
        // Step 7 with label "/Main:View" becomes "007 _Main_View.png"; a slash left in would name
        // a subfolder.
        std::string name = fmt::sprintf("%03d %s", FCounter, Label);
        for (char& c : name)
            if (c == '/' || c == ':') c = '_';
        W->grab().save(QStr(ShotsFolder + "/" + name + ".png"));
    }
    if (!TextsFile.empty())
        for (const TTourText& t : CollectTourTexts(W)) {
            // The suffix keeps hidden and visible apart: a text first met hidden is written again
            // once it is seen visible.
            const std::string key = t.Kind + '\t' + t.Path + '\t' + t.Text + (t.Visible ? "" : "\t0");
            const auto it = std::lower_bound(FTextsSeen.begin(), FTextsSeen.end(), key);
            if (it != FTextsSeen.end() && *it == key) continue;
            FTextsSeen.insert(it, key);
            AppendTextLine(TextsFile, TourTextLine(Label, t));
        }
    if (FindingsFile.empty()) return;
    std::vector<std::string> findings;
    AuditLayout(W, findings);
    for (const std::string& f : findings) {
        // Compared without the label, so a finding that recurs in many states is written once,
        // with the state where it first appeared.
        const auto it = std::lower_bound(FReported.begin(), FReported.end(), f);
        if (it != FReported.end() && *it == f) continue;
        FReported.insert(it, f);
        AppendTextLine(FindingsFile, f + "   [" + Label + "]");
        ++FWritten;
    }
}

void TGuiTour::CloseDialog() {
    // The QPointer turns null if the dialog has already been destroyed, which avoids a second
    // delete.
    if (FDialog) {
        FDialog->hide();
        delete FDialog.data();
    }
    FDialog = nullptr;
}

// Returns the label of the state now shown, or "" when no dialog is left. A dialog "Setup" with
// two tabs takes three steps: "dialog Setup" as opened, then "Setup" followed by each tab's path.
std::string TGuiTour::DialogStep() {
    const auto& entries = Entries();
    if (FDialog) {
        AuditWindow(FLabel, FDialog);
        ++FDialogTab;
        if (FDialogTab < int(FDialogTabs.size())) {
            ActivateTourTab(FDialogTabs[size_t(FDialogTab)].Page);
            return entries[size_t(FDialogIndex)].Name + FDialogTabs[size_t(FDialogTab)].Path;
        }
        CloseDialog();
        ++FDialogIndex;
    }
    // A dialog that cannot be built is logged and skipped, so that the tour always comes to an end.
    while (FDialogIndex < int(entries.size())) {
        const TGuiTourDialogEntry& e = entries[size_t(FDialogIndex)];
        try {
            QWidget* d = e.Create ? e.Create(nullptr) : nullptr;
            // Thrown so that a null result takes the same path as a creator that fails.
            if (d == nullptr) throw Exception("not created");
            FDialog = d;
            FDialogTabs.clear();
            CollectTourTabs(d, "", FDialogTabs);
            FDialogTab = -1;
            d->show();
            return "dialog " + e.Name;
        } catch (const std::exception& ex) {
            // FCounter is not advanced, so the next step logged carries the same number.
            Log(fmt::sprintf("%d %s dialog %s skipped: %s", FCounter + 1, TimeText(), e.Name, ex.what()));
            ++FDialogIndex;
        }
    }
    return "";
}

void TGuiTour::Step() {
    if (FFinished) return;
    if (FDialogPhase) {
        FLabel = DialogStep();
    } else {
        if (!FTabsCollected) {
            FTabsCollected = true;
            Log(fmt::sprintf("0 %s %s (start, %dx%d)", TimeText(), StdStr(Window->windowTitle()),
                             Window->width(), Window->height()));
            CollectTourTabs(Window, "", FTabs);
            FTabIndex = -1;
            AuditWindow("start", Window);
        } else if (!FLabel.empty()) {
            AuditWindow(FLabel, Window);
        }
        ++FTabIndex;
        FLabel.clear();
        if (FTabIndex < int(FTabs.size())) {
            ActivateTourTab(FTabs[size_t(FTabIndex)].Page);
            FLabel = FTabs[size_t(FTabIndex)].Path;
        } else if (StepProvider) {
            // The index runs on past the tabs: with 3 tabs, FTabIndex 3 is the provider's step 0.
            FLabel = StepProvider(FTabIndex - int(FTabs.size()));
        }
        // The first dialog is opened in this same tick, so the change of phase costs no idle
        // interval.
        if (FLabel.empty()) {
            FDialogPhase = true;
            FDialogIndex = 0;
            FLabel = DialogStep();
        }
    }
    if (!FLabel.empty()) {
        ++FCounter;
        Log(fmt::sprintf("%d %s %s", FCounter, TimeText(), FLabel));
        return;
    }
    FFinished = true;
    Timer->stop();
    if (!FindingsFile.empty()) AppendTextLine(FindingsFile, fmt::sprintf("%d finding(s)", FWritten));
    Log(fmt::sprintf("%d %s end", FCounter + 1, TimeText()));
    const std::function<void()> done = OnFinished; // closing may free the window and this tour with it
    Window->close();
    if (done)
        done();
    else
        QCoreApplication::quit();
}
