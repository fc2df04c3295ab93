// The mouse wheel over a spin box or a combo box. Turned over such a control that does not have
// the keyboard focus, the wheel scrolls the panel the control sits in, so that scrolling a long
// side panel never re-bins the camera or changes the gain on the way; with the focus the control
// steps as usual. The rule holds for every spin box and combo box of the program: it is
// installed once per application (the kit does it when the application object is made).
#pragma once

// Installs the rule on the running QApplication; later calls do nothing. Without a
// QApplication (a console program) nothing happens.
void InstallWheelRule();
