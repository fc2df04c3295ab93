/*
 * Passes stacks to the astrometry panel for solving and keeps the last export solution, so
 * SolveForExport has to succeed before ExportAnnotated can draw.
 */
#include "uStackSolveLink.h"

#include "ZorvAnnotate.h"
#include "uCommon.h"
#include "uObjectCatalog.h"
#include "uSolvePanel.h"
#include "uTranslate.h"

void TStackSolveOverPanel::SolveStack(const TQXFrame& Frame, int32_t Scale) {
    if (ShowPanel) ShowPanel();
    FPanel.SolveStack(Frame, Scale);
}

bool TStackSolveOverPanel::SolveForExport(const TQXFrame& Frame, int32_t Scale, int32_t& SolvedWidth,
                                          int32_t& SolvedHeight) {
    // Zeroed first, so a failed solve reports a size of 0 x 0 and not the caller's old numbers.
    SolvedWidth = SolvedHeight = 0;
    // A failed solve leaves no solution behind that a later export could draw with.
    FHasExportSolution = false;
    TSolveResult r;
    if (!FPanel.SolveStackAndWait(Frame, Scale, r) || !r.Solved) return false;
    FExportSolution = r;
    FHasExportSolution = true;
    SolvedWidth = r.Width;
    SolvedHeight = r.Height;
    return true;
}

TZorvDsos TStackSolveOverPanel::Objects() {
    return DsoList ? DsoList() : GetDsoCatalogue();
}

bool TStackSolveOverPanel::CatalogueEmpty() {
    return Objects().empty();
}

int32_t TStackSolveOverPanel::ExportAnnotated(const TQXFrame& Image, const TRgbLUT& Lut, bool Tiff,
                                              const std::string& FileName) {
    if (!FHasExportSolution) throw Exception(Translate("The stack was not solved."));
    // The leading :: selects the free function, which the member of the same name would otherwise
    // hide.
    return ::ExportAnnotated(Image, Lut, FExportSolution, Objects(), Tiff, FileName);
}
