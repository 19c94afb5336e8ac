/* attach.cpp - for a Windows test program that links the library's objects
 * itself instead of loading FVMAIL32.DLL: calls the library's entry point
 * with DLL_PROCESS_ATTACH for the program's module (whose resources hold
 * the same string table) before any other constructor, and with
 * DLL_PROCESS_DETACH after them all at exit. */
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);

namespace {

__attribute__((constructor(101))) void AttachLibrary()
{
    DllMain(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor(101))) void DetachLibrary()
{
    DllMain(GetModuleHandleA(nullptr), DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1));
}

} // namespace
