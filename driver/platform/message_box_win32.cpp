// The message box of the Windows user interface: modal, an OK button and the
// platform's default caption; returns when the user has pressed OK.
#if defined(_WIN32)
#include <windows.h>

#include "vortan/bravik.h"

extern "C" void ShowMessageBox(const char* text) { MessageBoxA(nullptr, text, nullptr, MB_OK); }
#endif
