// The library's load hook. The dynamic loader on Linux needs none; on Windows the loader calls DllMain, which
// answers success for every reason: the library needs no initialisation before makeModule.
#ifdef _WIN32
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
