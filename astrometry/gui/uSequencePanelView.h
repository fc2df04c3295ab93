// The Sequence page on screen: a thin Qt view of TSequencePanel built in code into ten collapsible
// sections (run controls, steps, options, targets with the horizon, centring and dithering,
// autofocus, start and end, cooling, meridian flip, flats). Every control is bound to one field of
// the controller's control records; a change writes its group back and calls the group's
// handler, and the controller's ControlsChanged shows the records again. The steps list is drawn
// by the view, with a bar in the Warning colour on the step that is running.
#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sequence/uSequencePanel.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QSpinBox;
class TFlatButton;
class TFlatCheck;

class TSequencePanelView : public QObject, public TSeqPanelView {
    Q_OBJECT
public:
    // Prompts, when given, answers the dialogs in place of the program's message and file dialogs.
    TSequencePanelView(QObject* Owner, QWidget* Host, TSeqHost& SeqHost, TSeqPanelView* Prompts = nullptr);
    ~TSequencePanelView() override;

    QWidget* Host;
    // Sequence
    TFlatButton *btnStart = nullptr, *btnPause = nullptr, *btnStop = nullptr, *btnConfirm = nullptr;
    QWidget* pnlConfirm = nullptr;
    QLabel *lblConfirm = nullptr, *lblStatus = nullptr, *lblProgress = nullptr;
    QProgressBar* pbProgress = nullptr;
    // Sequence steps
    QListWidget* lbSteps = nullptr;
    TFlatButton *btnStepAdd = nullptr, *btnStepCopy = nullptr, *btnStepRemove = nullptr, *btnStepUp = nullptr,
                *btnStepDown = nullptr, *btnLoad = nullptr, *btnSave = nullptr;
    TFlatCheck* chkStepEnabled = nullptr;
    QComboBox *cbType = nullptr, *cbFilter = nullptr, *cbBin = nullptr;
    QDoubleSpinBox* seExposure = nullptr;
    QSpinBox *seCount = nullptr, *seGain = nullptr, *seOffset = nullptr;
    QLabel* lblSummary = nullptr;
    // Sequence targets
    QListWidget* lbTargets = nullptr;
    TFlatButton *btnTargetAdd = nullptr, *btnTargetRemove = nullptr, *btnTargetUp = nullptr,
                *btnTargetDown = nullptr;
    QLineEdit *edTargetName = nullptr, *edTargetRA = nullptr, *edTargetDec = nullptr;

    TSequencePanel& Model() { return *FModel; }
    void Tick();
    void LoadSettings(const TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);
    // All sections' content panels in order (for the tests and the window's section host).
    const std::vector<QWidget*>& Sections() const { return FSections; }
    // The control bound to a caption (row label, check box or button text), or null.
    QWidget* ControlOf(const std::string& Caption) const;

    // TSeqPanelView
    void ShowMessage(const std::string& Caption, const std::string& Text, bool Error) override;
    bool AskYesNo(const std::string& Caption, const std::string& Text) override;
    bool OpenFile(const std::string& Title, const std::string& Filter, const std::string& Folder,
                  std::string& Path) override;
    bool SaveFile(const std::string& Title, const std::string& Filter, const std::string& DefaultExt,
                  const std::string& Folder, const std::string& FileName, std::string& Path) override;
    void RepaintSteps() override;
    void ControlsChanged() override;
    void FilterItemsChanged() override;

private:
    enum TGroup { gOptions = 0, gStep = 1, gTarget = 2 };
    struct TBinding {
        TGroup Group;
        QWidget* Control;
        std::function<void()> Show, Read;
    };
    QWidget* NewSection(const std::string& Caption);
    void Row(QWidget* Parent, const std::string& Caption, QWidget* Control, int Width, int& Y);
    TFlatCheck* Check(QWidget* Parent, TGroup G, const std::string& Caption, bool* Field,
                      const std::string& Hint, int& Y, int Width = 274);
    void CheckWith(QWidget* Parent, TGroup G, const std::string& Caption, bool* Field, QWidget* Control,
                   int W, int& Y);
    QDoubleSpinBox* Spin(TGroup G, double* Field, double Min, double Max, double Step, int Decimals,
                         const std::string& Hint);
    QSpinBox* ISpin(TGroup G, int32_t* Field, int Min, int Max, const std::string& Hint);
    QLineEdit* Edit(TGroup G, std::string* Field, const std::string& Placeholder, const std::string& Hint);
    QComboBox* List(TGroup G, int32_t* Field, const std::string& Items, const std::string& Hint);
    TFlatButton* Button(QWidget* Parent, const std::string& Caption, int X, int Y, int W,
                        const std::function<void()>& Action, const std::string& Hint = "");
    void Bind(TGroup G, QWidget* Control, std::function<void()> Show, std::function<void()> Read);
    void Changed(TGroup G);
    void ReadGroup(TGroup G);
    void Act(const std::function<void()>& Action);
    void ShowSteps();
    void ShowTargets();

    TSeqPanelView* FPrompts;
    std::unique_ptr<TSequencePanel> FModel;
    std::vector<TBinding> FBindings;
    std::vector<QWidget*> FSections;
    std::vector<std::pair<std::string, QWidget*>> FCaptions;
    std::vector<TSeqStepLine> FLines;
    int FOrder = 0;
    bool FBuilt = false;
    bool FShowing = false;

    friend class TSeqStepDelegate;
};
