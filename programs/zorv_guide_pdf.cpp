// Build tool: turns a user guide kept as Markdown text into the PDF that Help > User guide opens.
// Usage: zorv_guide_pdf <guide.md> <output.pdf> <document title>
// Runs on the offscreen platform, so the build needs no display.
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextDocument>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zorv_guide_pdf <guide.md> <output.pdf> <title>\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "zorv_guide_pdf: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString text = QString::fromUtf8(in.readAll());
    const QString out = QString::fromLocal8Bit(argv[2]);
    const QString temp = out + ".tmp";
    {
        QPdfWriter pdf(temp);
        pdf.setTitle(QString::fromUtf8(argv[3]));
        pdf.setCreator(QStringLiteral("Zorv suite"));
        pdf.setResolution(300);
        pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(18, 18, 18, 20),
                                      QPageLayout::Millimeter));
        QTextDocument doc;
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPointSizeF(10.5);
        doc.setDefaultFont(font);
        doc.setMarkdown(text);
        // print() lays the text out on the writer's pages and adds nothing of its own.
        doc.print(&pdf);
    }
    if (QFileInfo(temp).size() == 0) {
        std::fprintf(stderr, "zorv_guide_pdf: nothing written to %s\n", argv[2]);
        QFile::remove(temp);
        return 1;
    }
    QFile::remove(out);
    if (!QFile::rename(temp, out)) {
        std::fprintf(stderr, "zorv_guide_pdf: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
