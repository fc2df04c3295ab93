// The about box, the park warning and the manual-filter prompt without widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TAboutModel {
    std::string Title, Subtitle, Info, Author, Web;
    explicit TAboutModel(const std::string& Version);
};

// The rule of the about box's arrangement: each label gets its widest line + 4 and its lines x
// the line height; they stack with a gap; the form only grows. Sizes in pixels.
struct TAboutLayout {
    struct TLabel {
        int Left = 0, Top = 0, Width = 0, Height = 0;
    };
    std::vector<TLabel> Labels;
    int ButtonTop = 0, ClientWidth = 0, ClientHeight = 0;
};
TAboutLayout ArrangeAboutLabels(const std::vector<std::string>& Texts, int Left, int Top,
                                const std::function<int(const std::string&)>& TextWidth, int LineHeight,
                                int Gap, int Margin4, int Margin16, int ButtonTop, int ButtonHeight,
                                int ClientWidth, int ClientHeight);

class TParkWarnModel {
public:
    std::string Message;
    bool Visible = false;
    std::function<void(TParkWarnModel&)> OnStop;
    // STOP hides the window before the stop handler runs.
    void StopClick() {
        Visible = false;
        if (OnStop) OnStop(*this);
    }
    void CloseClick() { Visible = false; }
};

class TFilterPromptModel {
public:
    std::vector<std::string> Filters{"L", "R", "G", "B"};
    int32_t FilterIndex = 0;
    bool Choosing = true; // filter group and "Capture" enabled
    bool Visible = false;
    std::string Message, Counts;
    std::function<void(TFilterPromptModel&)> OnGo, OnStop;

    void AskFilter(int32_t Index);
    void ShowCapturing();
    // True when the text changed.
    bool SetCounts(const std::string& Text);
    std::string FilterName() const;
    void GoClick() {
        if (OnGo) OnGo(*this);
    }
    void StopClick() {
        if (OnStop) OnStop(*this);
    }
    // The prompt never closes by itself; its owner hides it.
    bool CanClose() const { return false; }
};
