// The GUI tour walks a small window of the kit's own controls and its registered dialogs; the
// layout audit must find every seeded fault, once, and nothing in a clean dialog.
#include <gtest/gtest.h>

#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTableWidget>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <set>

#include "TestSupport.h"
#include "UiSupport.h"
#include "ZorvGuiTour.h"
#include "uFlatCtrls.h"
#include "uLayoutAudit.h"
#include "uPaintedTexts.h"
#include "uTextAudit.h"
#include "uTheme.h"
#include "uUIHelpers.h"

using uitest::App;

namespace {

// Reads a file to its end, one entry per line. A missing file gives an empty list rather than an
// error, and the newline that ends the last line adds no empty entry, so back() is the last line
// really written.
std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream f(file);
    for (std::string l; std::getline(f, l);)
        out.push_back(l);
    return out;
}

// The layout audit's findings of a window, one a line.
std::string AuditText(QWidget* Window) {
    std::vector<std::string> found;
    AuditLayout(Window, found);
    std::string all;
    for (const std::string& f : found)
        all += f + "\n";
    return all;
}

// The text after the "N hh:mm:ss.zzz " prefix of a log line.
std::string Step(const std::string& line) {
    // Only the first two spaces are cut at, so spaces inside the text survive: "0 12:00:00.000
    // dialog Good" gives "dialog Good". A line with fewer than two spaces gives an empty string.
    const size_t a = line.find(' ');
    const size_t b = line.find(' ', a + 1);
    return b == std::string::npos ? "" : line.substr(b + 1);
}

// Sets environment variables for one test and removes them on leaving the scope, also when an
// ASSERT returns early. A value that a variable had before is not put back. Declared after the
// TempDir in both tests, so the variables go before the directory their paths point into.
struct EnvScope {
    explicit EnvScope(std::vector<std::pair<const char*, std::string>> vars) : names() {
        for (auto& [k, v] : vars) {
            // setenv copies the value, so the vector passed in may end with the constructor. The
            // name is kept only as a pointer and must outlive this object, which string literals
            // do.
            setenv(k, v.c_str(), 1);
            names.push_back(k);
        }
    }
    ~EnvScope() {
        for (const char* k : names)
            unsetenv(k);
    }
    std::vector<const char*> names;
};

// Builds the dialog with four deliberate faults, all inside pnl: a cut label, a check box too
// narrow for its caption, two overlapping edits and a button beyond the panel's edge. The object
// names matter, because the expected findings spell out the path from them.
QWidget* SeededDialog(QWidget*) {
    auto* d = new QDialog;
    d->setObjectName(QStringLiteral("dlgGood"));
    d->resize(400, 300);
    auto* pnl = new QWidget(d);
    pnl->setObjectName(QStringLiteral("pnl"));
    pnl->setGeometry(10, 10, 300, 120);
    auto* cut = new QLabel("A label whose text is cut", pnl);
    cut->setObjectName(QStringLiteral("lblCut"));
    cut->setProperty("zorvAutoSize", false);
    cut->setGeometry(5, 5, 40, 16);
    auto* chk = new TFlatCheck(pnl, "Narrow check box");
    chk->setObjectName(QStringLiteral("chkNarrow"));
    chk->setGeometry(5, 30, 30, 20);
    auto* a = new QLineEdit(pnl);
    a->setObjectName(QStringLiteral("edtA"));
    // Covers x 60 to 139 and y 60 to 81. edtB starts at 100,70, so the two share an area of 40x12.
    a->setGeometry(60, 60, 80, 22);
    auto* b = new QLineEdit(pnl);
    b->setObjectName(QStringLiteral("edtB"));
    b->setGeometry(100, 70, 80, 22);
    auto* out = new TFlatButton(pnl, "Out");
    out->setObjectName(QStringLiteral("btnOut"));
    // Ends at x 325 and y 128 in a panel of 300x120, so it leaves the panel on the right and at
    // the bottom.
    out->setGeometry(250, 100, 75, 28);
    auto* pages = new TFlatPages(d);
    pages->setObjectName(QStringLiteral("pages"));
    // Starts below pnl, which ends at y 130, and stays inside the 400x300 dialog, so it adds no
    // overlap of its own. Its two pages give the tour something to walk inside a dialog.
    pages->setGeometry(10, 140, 380, 150);
    pages->AddPage("One");
    pages->AddPage("Two");
    return d;
}

// The counterpart of SeededDialog: similar controls, each with enough room, so that a finding
// naming dlgClean means the audit reports too much.
QWidget* CleanDialog(QWidget*) {
    auto* d = new QDialog;
    d->setObjectName(QStringLiteral("dlgClean"));
    d->resize(420, 260);
    auto* pnl = new QWidget(d);
    pnl->setObjectName(QStringLiteral("pnlClean"));
    // Fills the dialog exactly, which must not count as lying outside it.
    pnl->setGeometry(0, 0, 420, 260);
    auto* l = new QLabel("Exposure", pnl);
    l->move(10, 12);
    // Sizes the label to its text in whatever font the test machine has, so the result does not
    // hang on a guessed width.
    l->adjustSize();
    auto* e = new QLineEdit(pnl);
    e->setGeometry(120, 10, 120, 24);
    auto* c = new TFlatCheck(pnl, "Cooler");
    c->setGeometry(10, 44, 160, 20);
    auto* g = new TFlatRadioGroup(pnl, "Filter");
    g->setGeometry(10, 70, 300, 80);
    g->SetItems({"L", "R", "G", "B"});
    g->SetColumns(2);
    auto* b = new TFlatButton(pnl, "OK");
    b->setGeometry(300, 220, 100, 28);
    return d;
}

// Builds the window the tour walks: a panel with one cut label, and a page control whose second
// page holds another page control. The label lies outside the pages and so stays visible on each
// of them, which is what tests that a repeated finding is written once.
QWidget* MainWindow() {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("frmMain"));
    w->setWindowTitle(QStringLiteral("Main window"));
    w->resize(640, 480);
    auto* pnl = new QWidget(w);
    pnl->setObjectName(QStringLiteral("pnlMain"));
    pnl->setGeometry(0, 0, 640, 40);
    auto* cut = new QLabel("Status text that does not fit", pnl);
    cut->setObjectName(QStringLiteral("lblMainCut"));
    cut->setProperty("zorvAutoSize", false);
    cut->setGeometry(5, 5, 30, 20);
    auto* pc = new TFlatPages(w);
    pc->setObjectName(QStringLiteral("pcMain"));
    pc->setGeometry(0, 50, 640, 420);
    QWidget* camera = pc->AddPage("Camera");
    // Sections stacked in a host must not look like overlapping controls to the audit.
    auto* host = new QWidget(camera);
    host->setObjectName(QStringLiteral("SectionHost"));
    host->setGeometry(0, 0, 320, 380);
    // The registration is kept outside this window, which is why the test calls ResetSectionState
    // at its end.
    RegisterSectionHost("TourHost", host);
    for (const char* caption : {"Imaging", "Cooling"}) {
        // The controls go into the widget that AddSection returns. Both sections use the same
        // coordinates, each relative to its own content, so only a comparison that mixes up
        // parents would see them overlap.
        QWidget* content = AddSection(host, caption, 1000);
        auto* b = new TFlatButton(content, "Start");
        b->setGeometry(8, 4, 100, 28);
        auto* c = new TFlatCheck(content, "Automatic");
        c->setGeometry(8, 36, 160, 20);
    }
    QWidget* tools = pc->AddPage("Tools");
    auto* inner = new TFlatPages(tools);
    inner->setObjectName(QStringLiteral("pcTools"));
    inner->setGeometry(0, 0, 600, 300);
    inner->AddPage("A");
    inner->AddPage("B");
    return w;
}

// Drives a tour that is already started, unlike uitest::RunTour, which sets up the environment and
// runs day and night passes. qWait runs the event loop, without which the tour's timer could not
// fire. The limit is 2000 waits of 5 ms, about ten seconds; after that the answer is false.
bool RunTour(TGuiTour* tour) {
    bool done = false;
    tour->OnFinished = [&] { done = true; };
    for (int i = 0; i < 2000 && !done; ++i)
        QTest::qWait(5);
    return done;
}

} // namespace

TEST(GuiTourGui, WalksPagesAndDialogsAndFindsEachSeededFaultOnce) {
    App();
    zorvtest::TempDir tmp;
    EnvScope env({{"ZORV_GUI_TOUR", tmp.file("tour.log")},
                  {"ZORV_LAYOUT_AUDIT", tmp.file("findings.txt")},
                  {"ZORV_GUI_TOUR_MS", "5"}});
    // The list of dialogs is shared by the whole program, so it is emptied first; otherwise the
    // count below could include another test's entries.
    ClearTourDialogs();
    RegisterTourDialog("Good", SeededDialog);
    RegisterTourDialog("Good", CleanDialog); // a known name is ignored
    RegisterTourDialog("Nothing", nullptr);  // so is a missing creator
    RegisterTourDialog("Broken", [](QWidget*) -> QWidget* { return nullptr; });
    RegisterTourDialog("Throws", [](QWidget*) -> QWidget* { throw std::runtime_error("no device list"); });
    RegisterTourDialog("Clean", CleanDialog);
    // Good, Broken, Throws and Clean remain of the six calls. A creator that returns null or
    // throws is still registered; it fails only when the tour reaches it.
    ASSERT_EQ(TourDialogs().size(), 4u);

    QWidget* w = MainWindow();
    w->show();
    // The callback adds steps of the program's own. It gives a text for step 0 and an empty string
    // afterwards, and the expected log goes from that one step straight on to the dialogs.
    TGuiTour* tour =
        StartGuiTour(w, [](int step) { return step == 0 ? std::string("provider step 0") : std::string(); });
    ASSERT_NE(tour, nullptr);
    EXPECT_EQ(tour->Timer->interval(), 5);
    ASSERT_TRUE(RunTour(tour)) << "the tour must come to an end";
    EXPECT_FALSE(w->isVisible());

    const std::vector<std::string> log = Lines(tmp.file("tour.log"));
    std::vector<std::string> steps;
    for (const std::string& l : log)
        steps.push_back(Step(l));
    // The order is the point here: the start line, each page followed by its nested pages, the
    // provider's step, then the dialogs in the order of registration, each followed by its own
    // pages. A dialog that cannot be made leaves a line with the reason and the tour goes on. Log
    // lines use the registered name ("Good"), findings the object name ("dlgGood").
    const std::vector<std::string> want = {"Main window (start, 640x480)",
                                           "/pcMain:Camera",
                                           "/pcMain:Tools",
                                           "/pcMain:Tools/pcTools:A",
                                           "/pcMain:Tools/pcTools:B",
                                           "provider step 0",
                                           "dialog Good",
                                           "Good/pages:One",
                                           "Good/pages:Two",
                                           "dialog Broken skipped: not created",
                                           "dialog Throws skipped: no device list",
                                           "dialog Clean",
                                           "end"};
    EXPECT_EQ(steps, want);
    // The log has 13 lines but the numbers run only from 0 to 10, since the two skipped dialogs
    // are not counted as steps.
    EXPECT_EQ(log.front().substr(0, 2), "0 ");
    EXPECT_EQ(log.back().substr(0, 3), "10 "); // counter + 1 after nine steps

    const std::vector<std::string> findings = Lines(tmp.file("findings.txt"));
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(findings.empty());
    // The file ends with a total that does not count itself: five findings make six lines, the
    // last being "5 finding(s)".
    EXPECT_EQ(findings.back(), std::to_string(findings.size() - 1) + " finding(s)");
    // Counts lines, not occurrences: a line that holds the text twice still adds one.
    auto count = [&](const std::string& part) {
        int n = 0;
        for (const std::string& f : findings)
            n += f.find(part) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count("frmMain: TEXT CUT pnlMain.lblMainCut (one line needs"), 1);
    // Searches for the name alone, so a second finding of another kind about the same label would
    // show up too.
    EXPECT_EQ(count("lblMainCut") + 0, 1);
    EXPECT_EQ(count("[start]"), 1); // the main window's fault is on every page, written once
    EXPECT_EQ(count("dlgGood: TEXT CUT pnl.lblCut (one line needs"), 1);
    EXPECT_EQ(count("dlgGood: TEXT CUT pnl.chkNarrow (needs"), 1);
    // Both rectangles are in the coordinates of the shared parent. The bracket names the step at
    // which the fault was first seen; the steps for pages One and Two show the same edits again
    // without a new line.
    EXPECT_EQ(count("dlgGood: OVERLAP pnl.edtA (60,60 80x22) x pnl.edtB (100,70 80x22)   [dialog Good]"), 1);
    EXPECT_EQ(count("dlgGood: OUTSIDE pnl.btnOut (250,100 75x28) parent client 300x120"), 1);
    EXPECT_EQ(count("dlgClean"), 0);
    EXPECT_EQ(tour->FindingsWritten(), int(findings.size()) - 1);
    delete w;
    // The dialog list and the section state outlive the window, so both are reset for the tests
    // that follow in the same process.
    ClearTourDialogs();
    ResetSectionState();
}

TEST(GuiTourGui, NoTourWithoutTheVariableAndAPlainWindow) {
    App();
    // Makes the result independent of the environment the test program was started in.
    unsetenv("ZORV_GUI_TOUR");
    QWidget w;
    EXPECT_EQ(StartGuiTour(&w), nullptr);
    // Not only is null returned, no tour object is left behind as a child of the window either.
    EXPECT_EQ(w.findChild<TGuiTour*>(), nullptr);

    zorvtest::TempDir tmp;
    // "abc" is not a number, so the interval checked below is the default of 2500 ms. No findings
    // file is asked for here.
    EnvScope env({{"ZORV_GUI_TOUR", tmp.file("tour.log")}, {"ZORV_GUI_TOUR_MS", "abc"}});
    ClearTourDialogs();
    auto* plain = new QWidget;
    plain->setWindowTitle(QStringLiteral("Plain"));
    plain->resize(200, 100);
    plain->show();
    TGuiTour* tour = StartGuiTour(plain);
    ASSERT_NE(tour, nullptr);
    EXPECT_EQ(tour->Timer->interval(), 2500);
    // Lowered only after the default was checked; at 2500 ms per tick the run would use up much of
    // RunTour's ten seconds.
    tour->Timer->setInterval(5);
    ASSERT_TRUE(RunTour(tour));
    const std::vector<std::string> log = Lines(tmp.file("tour.log"));
    // Without pages or registered dialogs just the start and end lines remain, numbered 0 and 1.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(Step(log[0]), "Plain (start, 200x100)");
    EXPECT_EQ(Step(log[1]), "end");
    EXPECT_EQ(log[1].substr(0, 2), "1 ");
    delete plain;
}

// What a translation cuts or covers in a dialog laid out by hand: a label of fixed width (a label
// without word wrap used to count as sized to its text and was never measured), a placeholder
// wider than its field, a column header wider than its column, and a field over its label among
// the dialog's own children (a window's children used to be exempt).
TEST(UiTourGui, AuditSeesFixedLabelsPlaceholdersHeadersAndDialogChildren) {
    uitest::App();
    QDialog dlg;
    dlg.resize(400, 300);
    auto* fixed = new QLabel(QStringLiteral("Verstärkungen"), &dlg);
    fixed->setObjectName("lblGains");
    fixed->setGeometry(10, 10, 30, 20);
    auto* edit = new QLineEdit(&dlg);
    edit->setObjectName("edGoto");
    edit->setGeometry(10, 40, 60, 24);
    edit->setPlaceholderText(QStringLiteral("z. B. M 31, NGC 7000 oder 00h 42m 44s +41° 16′"));
    auto* table = new QTableWidget(2, 1, &dlg);
    table->setObjectName("sgFiles");
    table->setGeometry(10, 80, 200, 100);
    table->setHorizontalHeaderLabels({QStringLiteral("Aufnahmen insgesamt gezählt")});
    // 40 pixels are far too few for the caption, although the table itself is 200 wide.
    table->horizontalHeader()->resizeSection(0, 40);
    auto* folder = new QLabel(QStringLiteral("Ordner:"), &dlg);
    folder->setObjectName("lblFolder");
    folder->setGeometry(220, 10, 100, 20);
    auto* field = new QLineEdit(QStringLiteral("x"), &dlg);
    field->setObjectName("edFolder");
    // Starts at x 250 while the label runs from 220 to 319, so the two share 70 pixels in width.
    // The rectangles overlap whether or not the short text reaches that far.
    field->setGeometry(250, 8, 140, 24);
    auto* tabs = new QTabBar(&dlg);
    tabs->setObjectName("tbPages");
    // Keeps the tabs at their natural width; with scroll buttons on, a strip of 150 pixels cannot
    // show all three captions whole.
    tabs->setExpanding(false);
    tabs->setUsesScrollButtons(true);
    for (const char* t : {"Kamera", "Leitsternführung", "Fokussierung"})
        tabs->addTab(QString::fromUtf8(t));
    tabs->setGeometry(10, 190, 150, 28);
    // Shown before the audit so that Qt has laid out the header and the tab strip by the time they
    // are measured.
    dlg.show();
    const std::string all = AuditText(&dlg);
    // Only the fixed part of each finding is searched for, since the pixel counts depend on the
    // font. A failure prints the whole audit text.
    for (const char* want :
         {"TEXT CUT lblGains (one line needs", "TEXT CUT edGoto placeholder",
          "TEXT CUT sgFiles.<QHeaderView> column 0", "OVERLAP lblFolder", "TEXT CUT tbPages tab 2"})
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
}

namespace {

// A box that paints a wrapped hint into its top half and a caption at a point, as a chart does.
class TPaintedBox : public QWidget, public TPaintsTexts {
public:
    using QWidget::QWidget;
    // Public and filled in after construction; PaintedTexts reads them at each call.
    std::string Hint, Caption;
    std::vector<TPaintedText> PaintedTexts() const override {
        // The rooms follow the current size. At 120x40 the hint gets 120x20 and may wrap, while
        // the caption starts at 4,20 and has what is left up to the box's edge.
        return {{Hint, font(), QRect(0, 0, width(), height() / 2), true},
                {Caption, font(), RoomFrom(QPoint(4, height() / 2), size())}};
    }
};

} // namespace

// Texts painted by the kit's controls and by a chart: a page tab wider than its strip, a section
// caption wider than its header, a wrapped hint taller than its room and a caption running past
// the box's edge are cut; the short ones beside them are not, and the text audit lists them all.
TEST(UiTourGui, AuditMeasuresPaintedTexts) {
    uitest::App();
    QDialog dlg;
    dlg.resize(400, 300);
    auto* pages = new TFlatPages(&dlg);
    pages->setObjectName("pcNarrow");
    pages->setGeometry(10, 10, 90, 120);
    pages->AddPage("Kamera");
    pages->AddPage("Leitsternführung");
    auto* host = new QWidget(&dlg);
    host->setObjectName("pnlSections");
    host->setGeometry(120, 10, 110, 200);
    // The host is 110 pixels wide, too narrow for this caption but enough for "Filter" below.
    AddSection(host, "Fokussierung (Fokussierer)", 0);
    AddSection(host, "Filter", Scale(40));
    auto* chart = new TPaintedBox(&dlg);
    chart->setObjectName("pbChart");
    chart->setGeometry(250, 10, 120, 40);
    chart->Hint = "Die HFR-V-Kurve erscheint während des Autofokus";
    chart->Caption = "Position des Fokussierers";
    auto* roomy = new TPaintedBox(&dlg);
    roomy->setObjectName("pbRoomy");
    // At 200 high the hint has 100 pixels of height, against 20 in pbChart, and both texts are
    // short.
    roomy->setGeometry(250, 60, 140, 200);
    roomy->Hint = "HFR-V-Kurve";
    roomy->Caption = "Position";
    dlg.show();
    const std::string all = AuditText(&dlg);
    // Kind and text are searched for separately because the measured sizes stand between them in a
    // finding.
    for (const char* want :
         {"TEXT CUT pcNarrow.<TFlatTabStrip> painted text (needs", "\"Leitsternführung\"",
          "<TSectionHeader> painted text (needs", "\"Fokussierung (Fokussierer)\"",
          "TEXT CUT pbChart painted text (its lines need", "TEXT CUT pbChart painted text (needs"})
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
    EXPECT_EQ(all.find("pbRoomy"), std::string::npos) << all;
    // The quotes are part of the search, as findings print the painted text in quotes.
    EXPECT_EQ(all.find("\"Kamera\""), std::string::npos) << all;
    EXPECT_EQ(all.find("\"Filter\""), std::string::npos) << all;

    // The text audit must list painted texts whether they fit or not, so cut and uncut ones are
    // expected alike.
    std::set<std::string> painted;
    for (const TTourText& t : CollectTourTexts(&dlg))
        if (t.Kind == "painted") painted.insert(t.Text);
    // The set compares whole strings, so "HFR-V-Kurve" can only come from pbRoomy; the longer hint
    // of pbChart does not match it.
    for (const char* t : {"Kamera", "Leitsternführung", "Fokussierung (Fokussierer)", "Filter",
                          "Position des Fokussierers", "HFR-V-Kurve"})
        EXPECT_EQ(painted.count(t), 1u) << t;
}
