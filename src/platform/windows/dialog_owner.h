// The window the file dialogs and message boxes belong to (setDialogOwner).
#pragma once
#include <windows.h>

#include <string>

namespace nimbra::platform::win {

// The visible top-level window of process `pid` titled `title`, else one
// whose title holds it, else its first visible one with a title; nullptr
// when it shows none.
HWND processWindow(DWORD pid, const std::wstring& title);
// The owner for a dialog shown now: the window of the process set by
// setDialogOwner, or nullptr.
HWND dialogOwner();

}  // namespace nimbra::platform::win
