// The exit status of a child the tests started through the process seam,
// which keeps no status of its own (tests/support/process_testutil.h).
#include <windows.h>

namespace nimbra::test {

int childExitStatus(int pid) {
    // The child's handle is still held by its Process, so the id is not reused.
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return -1;
    DWORD code = 0;
    BOOL ok = GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return ok && code != STILL_ACTIVE ? static_cast<int>(code) : -1;
}

}  // namespace nimbra::test
