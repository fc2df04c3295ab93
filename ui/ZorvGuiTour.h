// The unattended walk through the user interface for quality checks: with ZORV_GUI_TOUR set, a
// timer shows every tab page of the window, then every registered dialog with its pages, logs
// each step, runs the layout audit on every state when ZORV_LAYOUT_AUDIT names a findings file,
// keeps a picture of every state when ZORV_TOUR_SHOTS names a folder, and finally closes the
// window and ends the program.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class QTimer;
class QWidget;

using TTourDialogCreator = std::function<QWidget*(QWidget* Owner)>;

struct TGuiTourDialogEntry {
    std::string Name;
    TTourDialogCreator Create;
};

// Step provider: the label of step N (from 0); empty when there are no more steps.
using TTourStepProvider = std::function<std::string(int Step)>;

struct TTourTab {
    std::string Path;
    QWidget* Page = nullptr;
};

class TGuiTour : public QObject {
    Q_OBJECT
public:
    TGuiTour(QWidget* Window, TTourStepProvider Provider, const std::string& LogFile,
             const std::string& FindingsFile, int IntervalMs);
    ~TGuiTour() override;

    QWidget* Window;
    QTimer* Timer;
    std::string LogFile, FindingsFile;
    // ZORV_TEXT_AUDIT: the file that receives every visible text of every state (uTextAudit).
    std::string TextsFile;
    // ZORV_TOUR_SHOTS: a folder that receives a picture of every state, "<step> <label>.png".
    std::string ShotsFolder;
    TTourStepProvider StepProvider;
    // Called at the end instead of ending the application when set (the window is closed anyway).
    std::function<void()> OnFinished;
    int FindingsWritten() const { return FWritten; }
    bool Finished() const { return FFinished; }

    void Step();
    void Log(const std::string& Line);

private:
    std::string DialogStep();
    void AuditWindow(const std::string& Label, QWidget* W);
    void CloseDialog();

    std::vector<TTourTab> FTabs;
    bool FTabsCollected = false;
    int FTabIndex = -1;
    std::string FLabel;
    std::vector<std::string> FReported;  // sorted
    std::vector<std::string> FTextsSeen; // sorted: kind, path and text of each text written
    int FWritten = 0;
    bool FDialogPhase = false, FFinished = false;
    int FCounter = 0;
    int FDialogIndex = 0;
    QPointer<QWidget> FDialog;
    std::vector<TTourTab> FDialogTabs;
    int FDialogTab = -1;
};

// Starts the tour when ZORV_GUI_TOUR is set; the tour belongs to the window. Returns it or null.
TGuiTour* StartGuiTour(QWidget* Window, TTourStepProvider Provider = nullptr);
void RegisterTourDialog(const std::string& Name, TTourDialogCreator Creator);
void RegisterTourDialogEntry(const std::string& Name, TTourDialogCreator Creator);
const std::vector<TGuiTourDialogEntry>& TourDialogs();
void ClearTourDialogs();

void AppendTextLine(const std::string& File, const std::string& Line);
// ZORV_FONT_FIT read with '.' as decimal separator; 1.0 when empty or no number.
double FontFitFactor();
double ParseFontFit(const std::string& Text);
// ZORV_GUI_TOUR_MS as an integer; 2500 when absent or no number.
int TourIntervalMs(const char* Text);
bool LayoutAuditNotify(bool Night);

void CollectTourTabs(QWidget* Control, const std::string& Prefix, std::vector<TTourTab>& List);
void ActivateTourTab(QWidget* Page);
