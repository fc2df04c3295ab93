#include "uAstrometryBinding.h"

#include "uGuidePanel.h"
#include "uIniFiles.h"

TAstrometryBinding::TAstrometryBinding(QObject* Owner, QWidget* GuideHost,
                                       std::function<void(const std::vector<std::string>&)> Log) {
    FGuide = TGuidePanel::Create(Owner, GuideHost);
    FGuide->OnLog = std::move(Log);
}

void TAstrometryBinding::LoadSettings(const TQxCustomIniFile& Ini) {
    FGuide->LoadSettings(Ini);
}

void TAstrometryBinding::SaveSettings(TQxCustomIniFile& Ini) {
    FGuide->SaveSettings(Ini);
}

void TAstrometryBinding::Tick() {
    FGuide->Tick();
}

void TAstrometryBinding::StopGuiding() {
    FGuide->StopGuiding();
}
