#pragma once

// The main window's controller, free of any widget.
class TMainController {
public:
    TMainController();
    ~TMainController();
};
