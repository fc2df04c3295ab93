// Plate solving of the live stack and of a stack from files through the astrometry panel: the
// Solve stack button hands the stack to the panel, an annotated export waits for the panel's
// solution and draws the deep-sky catalogue's objects over the stretched image with it.
#pragma once

#include <functional>

#include "ZorvSkyDso.h"
#include "stack/uStackLinks.h"
#include "uPlateSolve.h"

class TSolvePanel;

class TStackSolveOverPanel : public TStackSolveLink {
public:
    explicit TStackSolveOverPanel(TSolvePanel& Panel) : FPanel(Panel) {}
    // Brings the Astrometry page forward (unset: nothing).
    std::function<void()> ShowPanel;
    // The deep-sky list of the annotation; the shared catalogue when unset.
    std::function<TZorvDsos()> DsoList;

    void SolveStack(const TQXFrame& Frame, int32_t Scale) override;
    bool SolveForExport(const TQXFrame& Frame, int32_t Scale, int32_t& SolvedWidth,
                        int32_t& SolvedHeight) override;
    bool CatalogueEmpty() override;
    int32_t ExportAnnotated(const TQXFrame& Image, const TRgbLUT& Lut, bool Tiff,
                            const std::string& FileName) override;

private:
    TZorvDsos Objects();
    TSolvePanel& FPanel;
    TSolveResult FExportSolution; // of the last successful SolveForExport
    bool FHasExportSolution = false;
};
