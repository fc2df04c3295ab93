// The layout audit: texts that do not fit their controls, controls outside their parent and
// overlapping siblings. The widget tree is first read into plain nodes with their measured
// texts, so the rules themselves run without widgets.
#pragma once

#include <QRect>

#include <string>
#include <vector>

class QWidget;

// "&&" becomes "&", every other "&" is removed.
std::string StripAccelerators(const std::string& Text);

enum TAuditKind {
    akOther,
    akLabel,
    akCheck,
    akButton,
    akRadioGroup,
    akCombo,
    akGroupBox,
    akSplitter,
    akEdit,   // a line edit: its placeholder while it is empty
    akHeader, // a list's column headers: Items and ItemWidths, the sections' widths in SectionWidths
    akTabBar, // a tab bar: its captions in Items and ItemWidths, the room each tab shows in SectionWidths
    akPainted // texts the widget paints itself: Items, ItemWidths and ItemHeights, each one's room in Rooms
};

struct TAuditNode {
    std::string Path; // names from below the window, "<Class>" for unnamed ones
    TAuditKind Kind = akOther;
    QRect Bounds; // in the parent's client coordinates
    bool Shown = true;
    int ClientWidth = 0, ClientHeight = 0;
    // A scrolling control does not clip-check its children: they move under its viewport.
    bool FreeChildren = false;
    std::string Text;
    bool WordWrap = false, AutoSize = false;
    int WrappedHeight = 0; // labels with word wrap: height of the text wrapped at the width
    int OneLineWidth = 0;  // labels: width of the text in one line (of its widest line)
    int LinesHeight = 0;   // labels without word wrap: height of all their lines
    QSize TextRoom;        // labels: the contents rect (margins and frame off); empty: Bounds
    int CaptionWidth = 0;  // checks, buttons, group boxes: caption without accelerators
    std::vector<std::string> Items;
    std::vector<int> ItemWidths; // radio items without accelerators; combo items
    int Columns = 1;
    std::vector<int> SectionWidths;
    std::vector<int> ItemHeights;
    std::vector<QRect> Rooms; // in the widget's own coordinates
    std::vector<TAuditNode> Children;
};

// Findings of one window, WindowName being the first placeholder of each.
std::vector<std::string> AuditFindings(const std::string& WindowName, const TAuditNode& Window, int Ppi);

// Reads a window into nodes, measuring texts in each control's font.
TAuditNode BuildAuditTree(QWidget* Window);
std::string AuditControlPath(const QWidget* Control, const QWidget* Window);
void AuditLayout(QWidget* Window, std::vector<std::string>& Findings);
