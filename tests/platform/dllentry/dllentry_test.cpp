/* dllentry_test.cpp - the start-up shim, linked here with a stand-in entry
 * point and string table: attach comes before main with the program's own
 * module handle and the table already registered; detach, at exit, comes
 * before the table is unregistered (a fault there aborts the program). */
#include <fvplatform.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" __attribute__((visibility("hidden"))) const FV_STRING FvLibraryStrings[] = {
    {27110, "Unable to resolve host name"},
    {27111, "second"},
};
extern "C" __attribute__((visibility("hidden"))) const UINT FvLibraryStringCount = 2;

namespace {

/* Constant-initialized, as everything the entry point touches must be:
 * attach runs before the program's dynamic initializers. */
struct EntryCalls {
    int attaches = 0;
    int detaches = 0;
    HINSTANCE instance = nullptr;
    bool attachReservedNull = false;
    char textAtAttach[32] = {};
};
constinit EntryCalls g_calls;

void ProgramMarker() {}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        ++g_calls.attaches;
        g_calls.instance = hInstance;
        g_calls.attachReservedNull = lpReserved == nullptr;
        LoadStringA(hInstance, 27110, g_calls.textAtAttach, sizeof g_calls.textAtAttach);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        ++g_calls.detaches;
        char text[16];
        /* Detach happens once, for the same module, with its texts still there. */
        if (g_calls.detaches != 1 || hInstance != g_calls.instance || lpReserved == nullptr ||
            LoadStringA(hInstance, 27111, text, sizeof text) != 6)
            std::abort();
    }
    return TRUE;
}

TEST(DllEntry, AttachRanBeforeMainWithTheModuleAndItsTexts)
{
    EXPECT_EQ(g_calls.attaches, 1);
    EXPECT_EQ(g_calls.detaches, 0);
    EXPECT_TRUE(g_calls.attachReservedNull);
    EXPECT_EQ(g_calls.instance, FvModuleFromAddress(reinterpret_cast<const void *>(&ProgramMarker)));
    EXPECT_STREQ(g_calls.textAtAttach, "Unable to resolve host name");
    char text[16];
    EXPECT_EQ(LoadStringA(g_calls.instance, 27111, text, sizeof text), 6);
}
