// Texts a widget paints itself, which no label or caption property shows to the GUI tour: the
// widget tells the audits what it paints, in which font and in what room, so that a caption cut
// by its room or by the widget's edge is found like a cut label, and its words are checked for
// translation like any other text.
#pragma once

#include <QFont>
#include <QRect>

#include <string>
#include <vector>

struct TPaintedText {
    std::string Text; // as painted; a line break starts a new line
    QFont Font;
    // Where the text may go, in the widget's coordinates: the rectangle it is painted into, or
    // from its point to the widget's edges for a text painted at a point.
    QRect Room;
    // Wrapped at the room's width: only its height can be too small.
    bool WordWrap = false;
};

class TPaintsTexts {
public:
    virtual std::vector<TPaintedText> PaintedTexts() const = 0;

protected:
    ~TPaintsTexts() = default;
};

// The room of a text painted with its top left corner at At in a widget of the size Size.
inline QRect RoomFrom(QPoint At, QSize Size) {
    return {At, QSize(Size.width() - At.x(), Size.height() - At.y())};
}
