/*
 * Moves settings between an INI file and the live controls of the window, for the general settings
 * and for profiles. Loading fills a control's fields first and then asks its view to show them;
 * saving gathers the current values, starting from the stored ones where a part may be missing.
 * The profile parts hold a source function instead of pointers and call it on every save or apply,
 * so they work with whatever parts exist at that moment.
 */
#include "uWindowKeys.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>

#include "preview/uPreviewKeys.h"
#include "stack/uEnhanceKeys.h"
#include "stack/uPlanetKeys.h"
#include "stack/uStackKeys.h"
#include "tools/uToolsKeys.h"
#include "uEnhanceSection.h"
#include "uFlatCtrls.h"
#include "uHistogramPage.h"
#include "uIniFiles.h"
#include "uPreviewBinding.h"
#include "uStackSection.h"
#include "uToolsBinding.h"

namespace {

TFlatSpeed* DebayerButton(const TWindowKeyParts& P) {
    return P.Window ? P.Window->findChild<TFlatSpeed*>("btn_debayer") : nullptr;
}

// The stored values first, so that a part the window lacks keeps what the file holds.
THistogramKeys HistogramKeysOf(const TWindowKeyParts& P, const TQxCustomIniFile& Ini) {
    THistogramKeys k;
    LoadHistogramKeys(Ini, k);
    // The live values replace the stored ones; the tab and the two gains do so when there is a
    // page to read them from.
    CollectHistogramKeys(P.Preview->Pipeline().Stretch, k);
    if (const THistogramPage* page = P.Preview->Page()) {
        k.HistogramTab = page->FStretchTab;
        k.ColorR = page->seColorR->value();
        k.ColorB = page->seColorB->value();
    }
    return k;
}

void ShowHistogramKeys(const TWindowKeyParts& P, const THistogramKeys& K) {
    ApplyHistogramKeys(P.Preview->Pipeline().Stretch, K);
    THistogramPage* page = P.Preview->Page();
    if (!page) return;
    // The stored tab is remembered even when it is not visible now. A later save then writes the
    // same tab back instead of the one shown in its place.
    page->FStretchTab = K.HistogramTab;
    if (page->FStretchTabs->TabVisible(K.HistogramTab)) page->FStretchTabs->SetActiveIndex(K.HistogramTab);
    page->seColorR->setValue(K.ColorR);
    page->seColorB->setValue(K.ColorB);
}

void ShowStackFields(TStackBinding& S) {
    if (S.Control.View) S.Control.View->ShowFields();
}

// The Planets section's control once it is bound into the Live stack section, else null.
TPlanetControl* PlanetOf(TStackBinding& S) {
    // The cast gives null both for an empty link and for a link of another type, and callers
    // handle the two alike.
    return dynamic_cast<TPlanetControl*>(S.Control.Links.Planet);
}

TPreviewProfile PreviewProfileOf(const TWindowKeyParts& P) {
    TPreviewProfile p;
    TPreviewPipeline& pipe = P.Preview->Pipeline();
    p.BalanceMethod = pipe.Stretch.FBalanceMethod;
    // Without a page the two gains keep the defaults of TPreviewProfile.
    if (const THistogramPage* page = P.Preview->Page()) {
        p.ColorR = page->seColorR->value();
        p.ColorB = page->seColorB->value();
    }
    p.DebayerQuality = pipe.FDebayerQuality;
    p.Debayer = pipe.FDebayerDown;
    return p;
}

} // namespace

void LoadWindowKeys(const TWindowKeyParts& P, const TQxCustomIniFile& Ini) {
    if (P.Preview) {
        THistogramKeys k;
        LoadHistogramKeys(Ini, k);
        ShowHistogramKeys(P, k);
    }
    if (P.Stack) {
        TLiveStackControl& s = P.Stack->Control;
        LoadStackKeys(Ini, s.Fields);
        TPlanetControl* planet = PlanetOf(*P.Stack);
        // The planet mode is kept in the stack's fields, so it is read even when no planet control
        // is bound; the null pointer then leaves out the rest.
        LoadPlanetKeys(Ini, s.Fields.PlanetMode, planet ? &planet->Fields : nullptr);
        // Shown after both loads, because the planet mode is among the stack's fields too.
        ShowStackFields(*P.Stack);
        if (planet && planet->View) planet->View->ShowPlanetFields();
    }
    if (P.Tools) {
        TToolsKeys t;
        LoadToolsKeys(Ini, t);
        TCollimTool& c = P.Tools->Control.Collim;
        // CollimChange takes tool and sign together. The current tool is passed back unchanged, so
        // loading alters just the sign.
        c.CollimChange(c.Faces().Tool, t.InvertSign);
        // This emits valueChanged like a change in the field; the handler in BindFocalLength takes
        // it as the user's if the field has the focus.
        if (P.Tools->seFocal) P.Tools->seFocal->setValue(t.FocalLength);
    }
    if (P.Enhance) {
        LoadEnhanceKeys(Ini, P.Enhance->Control.Fields);
        if (P.Enhance->View) P.Enhance->View->ShowFields();
    }
}

void SaveWindowKeys(const TWindowKeyParts& P, TQxCustomIniFile& Ini) {
    // Gathered once and used twice: the histogram keys are written first and the colour gains at
    // the very end from the same values.
    THistogramKeys hist;
    if (P.Preview) {
        hist = HistogramKeysOf(P, Ini);
        SaveHistogramKeys(Ini, hist);
    }
    if (P.Stack) SaveStackKeys(Ini, P.Stack->Control.Fields);
    if (P.Tools) {
        TToolsKeys t;
        // Read before it is overwritten, so without a focal-length field the stored length is
        // written back unchanged.
        LoadToolsKeys(Ini, t);
        t.InvertSign = P.Tools->Control.Collim.Faces().SignChecked;
        if (P.Tools->seFocal) t.FocalLength = P.Tools->seFocal->value();
        SaveToolsKeys(Ini, t);
    }
    if (P.Stack) {
        const TPlanetControl* planet = PlanetOf(*P.Stack);
        SavePlanetKeys(Ini, P.Stack->Control.Fields.PlanetMode, planet ? &planet->Fields : nullptr);
    }
    if (P.Enhance) SaveEnhanceKeys(Ini, P.Enhance->Control.Fields);
    if (P.Preview) SaveColorGainKeys(Ini, hist);
}

TProfilePart StackProfilePart(TWindowKeySource Source) {
    return {[Source](TQxCustomIniFile& Ini, const std::string& S) {
                const TWindowKeyParts P = Source();
                if (P.Stack) SaveStackProfile(P.Stack->Control.Fields, Ini, S);
                if (P.Preview) SavePreviewProfile(PreviewProfileOf(P), Ini, S);
            },
            [Source](TQxCustomIniFile& Ini, const std::string& S) {
                const TWindowKeyParts P = Source();
                if (P.Stack) {
                    ApplyStackProfile(P.Stack->Control.Fields, Ini, S);
                    ShowStackFields(*P.Stack);
                }
                if (!P.Preview) {
                    // With no preview the stack options are the whole profile part, so the stacker
                    // is told here and the preview steps are skipped.
                    if (P.Stack) P.Stack->Control.StackOptionChange();
                    return;
                }
                TPreviewPipeline& pipe = P.Preview->Pipeline();
                // Starts from the window's present values, so what ApplyPreviewProfile does not
                // touch stays as it is.
                TPreviewProfile p = PreviewProfileOf(P);
                ApplyPreviewProfile(p, Ini, S);
                // As a click on the method would: the preview is balanced again with it.
                if (p.BalanceMethod != pipe.Stretch.FBalanceMethod)
                    pipe.Stretch.BalanceMethodClick(p.BalanceMethod);
                // Set after the balance click, so the profile's gains are the last ones written to
                // the fields before the stacker is told.
                if (THistogramPage* page = P.Preview->Page()) {
                    page->seColorR->setValue(p.ColorR);
                    page->seColorB->setValue(p.ColorB);
                }
                if (P.Stack) P.Stack->Control.StackOptionChange();
                if (QComboBox* q = P.Preview->DebayerQuality()) {
                    // The list's own signal would act on the new quality while the button still
                    // shows the old state. With it blocked, the DebayerChange below applies both
                    // in one go.
                    const QSignalBlocker quiet(q);
                    q->setCurrentIndex(p.DebayerQuality);
                }
                if (TFlatSpeed* b = DebayerButton(P)) b->SetDown(p.Debayer);
                pipe.DebayerChange(p.Debayer, p.DebayerQuality);
            }};
}

TProfilePart FocalProfilePart(TWindowKeySource Source) {
    return {[Source](TQxCustomIniFile& Ini, const std::string& S) {
                const TWindowKeyParts P = Source();
                if (P.Tools && P.Tools->seFocal) SaveFocalProfile(P.Tools->seFocal->value(), Ini, S);
            },
            [Source](TQxCustomIniFile& Ini, const std::string& S) {
                const TWindowKeyParts P = Source();
                if (!P.Tools || !P.Tools->seFocal) return;
                int32_t focal = P.Tools->seFocal->value();
                // The field is touched when the profile supplied a length; otherwise the current
                // one stays.
                if (ApplyFocalProfile(focal, Ini, S)) P.Tools->seFocal->setValue(focal);
            }};
}
