// The about box, the park warning and the manual-filter prompt, and the toolbar dialog: thin
// Qt views of their models.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "uSmallForms.h"
#include "uToolbarModel.h"

class QLabel;
class QListWidget;
class TFlatButton;
class TFlatRadioGroup;

// Opens the web address; tests replace it.
extern std::function<bool(const std::string& Url)> OpenUrlHook;

class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    // The texts of Model are copied into the labels once, here; later changes to Model do not
    // reach the screen.
    TfrmAbout(QWidget* Owner, const std::string& Version);
    TAboutModel Model;
    QLabel *Image1 = nullptr, *lblTitle = nullptr, *lblSubtitle = nullptr, *lblInfo = nullptr,
           *lblAuthor = nullptr, *lblWeb = nullptr;
    TFlatButton* btnOK = nullptr;
    // Has to run again after a label's text or font changes.
    void ArrangeLabels();
    void lblWebClick();
    bool eventFilter(QObject* O, QEvent* E) override;
};
// Blocks until the box is closed.
void ShowAboutBox(QWidget* Owner, const std::string& Version);

class TfrmParkWarn : public QDialog {
    Q_OBJECT
public:
    explicit TfrmParkWarn(QWidget* Owner);
    TParkWarnModel Model;
    QLabel* lblMessage = nullptr;
    TFlatButton *btnStop = nullptr, *btnClose = nullptr;
    // Stores the text in the model and in the label, so the two stay equal; assigning
    // Model.Message alone changes nothing on screen.
    void SetMessage(const std::string& Text);
};

// Escape has no effect, and closing depends on Model.CanClose. AskFilter shows the window;
// ShowCapturing only changes its state.
class TfrmFilterPrompt : public QDialog {
    Q_OBJECT
public:
    explicit TfrmFilterPrompt(QWidget* Owner);
    TFilterPromptModel Model;
    QLabel *lblMessage = nullptr, *lblCounts = nullptr;
    TFlatRadioGroup* rgFilter = nullptr;
    TFlatButton *btnGo = nullptr, *btnStop = nullptr;
    void AskFilter(int32_t Index);
    void ShowCapturing();
    void SetCounts(const std::string& Text);
    // Follows each click in the group, so it is current before Capture is pressed.
    int32_t FilterIndex() const { return Model.FilterIndex; }
    std::string FilterName() const { return Model.FilterName(); }
    // Needed after a direct change of Model.
    void Sync();

protected:
    void closeEvent(QCloseEvent* E) override;
    void reject() override;
};

class TTbDlg : public QDialog {
    Q_OBJECT
public:
    // The list stays empty until LoadLayout is called, so that call belongs before exec.
    TTbDlg(QWidget* Owner, const std::vector<std::string>& Ids, const std::vector<std::string>& Captions,
           const std::string& DefaultLayout);
    TToolbarModel Model;
    QLabel* lblInfo = nullptr;
    QListWidget* lbItems = nullptr;
    TFlatButton *btnUp = nullptr, *btnDown = nullptr, *btnAddSep = nullptr, *btnRemoveSep = nullptr,
                *btnDefault = nullptr, *btnOK = nullptr, *btnCancel = nullptr;
    void LoadLayout(const std::vector<std::string>& Layout);
    std::vector<std::string> GetLayout();
    void Sync();

private:
    void ReadChecks();
    // True while Sync rebuilds the list; the row and tick handlers then leave the model alone.
    bool FSyncing = false;
};
bool EditToolbarLayout(QWidget* Owner, const std::vector<std::string>& Ids,
                       const std::vector<std::string>& Captions, std::vector<std::string>& Layout,
                       const std::string& DefaultLayout);
