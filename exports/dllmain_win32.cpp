// The DLL's entry point. Loading and unloading do no work: the process-wide
// values start at their initial values, and a port the application left
// open stays open until the process ends.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
