// What screen readers and accessibility clients see of the flat controls: the controls paint
// themselves, so without this they report neither a role nor a name, and cannot be pressed.
#pragma once

// Installs the accessibility factory of the flat controls once; every flat control calls it when it
// is made, so a program needs nothing of its own.
void InstallFlatAccess();
