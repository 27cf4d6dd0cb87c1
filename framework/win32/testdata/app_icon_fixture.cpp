// A DLL that carries the program's icon resource as the executable does (every size of it), for
// the window icon's tests: the test program itself carries none.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
