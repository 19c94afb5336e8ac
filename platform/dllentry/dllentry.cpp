/* dllentry.cpp - the module start-up shim, linked into the library and into
 * programs that link its internals: at load it registers the library's
 * string table for the module's handle and calls DllMain with
 * DLL_PROCESS_ATTACH; at unload (process exit) DLL_PROCESS_DETACH. */
#include <fvplatform.h>
#include <windows.h>

/* Generated from res/ (the error texts); hidden in the module. */
extern "C" __attribute__((visibility("hidden"))) const FV_STRING FvLibraryStrings[];
extern "C" __attribute__((visibility("hidden"))) const UINT FvLibraryStringCount;

/* The library's entry point (core/). */
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);

namespace {

HMODULE g_hModule = nullptr;

/* Priority 101, the earliest a program may use: the library is attached
 * before any other constructor of its module (or program) could call it,
 * and, as destructors run in the opposite order, detached after them all.
 * So the module's dynamic initializers run after attach: everything that
 * DllMain touches must be constant-initialized (plain globals, constexpr
 * tables), which the library's process-wide state is. */
__attribute__((constructor(101))) void AttachModule()
{
    g_hModule = FvModuleFromAddress(reinterpret_cast<const void *>(&AttachModule));
    FvRegisterStringTable(g_hModule, FvLibraryStrings, FvLibraryStringCount);
    DllMain(reinterpret_cast<HINSTANCE>(g_hModule), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor(101))) void DetachModule()
{
    /* Modules are never unloaded before the end, so this is process exit,
     * which the entry point learns from a non-NULL lpReserved. */
    DllMain(reinterpret_cast<HINSTANCE>(g_hModule), DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1));
    FvUnregisterStringTable(g_hModule);
}

} // namespace
