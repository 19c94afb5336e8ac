/* module_test.cpp - modules by name: the "X.DLL" to libx.so mapping, the
 * search order (LD_LIBRARY_PATH as it is at the call, the private module
 * folder beside the platform library, beside the platform library, then the
 * dynamic loader's own search), export tables versus ELF
 * symbols, and module handles from addresses. */
#include <fvplatform.h>
#include <windows.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using AnswerFn = INT(WINAPI *)();

AnswerFn Entry(HMODULE module, const char *name)
{
    return reinterpret_cast<AnswerFn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

/* Sets LD_LIBRARY_PATH for one test and puts the old value back. */
class LibraryPath {
public:
    explicit LibraryPath(const std::string &value)
    {
        if (const char *old = getenv("LD_LIBRARY_PATH")) {
            had_ = true;
            old_ = old;
        }
        setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    }
    ~LibraryPath()
    {
        if (had_)
            setenv("LD_LIBRARY_PATH", old_.c_str(), 1);
        else
            unsetenv("LD_LIBRARY_PATH");
    }

private:
    bool had_ = false;
    std::string old_;
};

void MainProgramMarker() {}

/* Whether the process began with exactly this LD_LIBRARY_PATH (the
 * environment it was started with, not the current one). */
bool StartedWithLibraryPath(const std::string &folder)
{
    std::ifstream environ("/proc/self/environ", std::ios::binary);
    std::string entry;
    while (std::getline(environ, entry, '\0')) {
        if (entry == "LD_LIBRARY_PATH=" + folder)
            return true;
    }
    return false;
}

} // namespace

TEST(LoadLibrary, MapsWindowsNamesToSharedObjects)
{
    LibraryPath path(FV_TEST_MODULE_DIR);
    HMODULE first = LoadLibraryA("FVTESTPLAIN.DLL");
    ASSERT_NE(first, nullptr);
    const char *spellings[] = {"fvtestplain.dll", "FvTestPlain", "FVTESTPLAIN.",
                               "C:\\Windows\\System32\\FVTESTPLAIN.DLL"};
    for (const char *name : spellings) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LoadLibraryA(name), first);
    }
    AnswerFn answer = Entry(first, "PlainAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 43);
}

TEST(LoadLibrary, MissingModuleFails)
{
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("NOSUCHMODULE.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
}

TEST(LoadLibrary, SearchesLibraryPathAsItIsAtEachCall)
{
    HMODULE fromA, fromB;
    {
        LibraryPath path(std::string(FV_TEST_PROBE_A_DIR) + ":" + FV_TEST_PROBE_B_DIR);
        fromA = LoadLibraryA("FVTESTPROBE.DLL");
    }
    {
        LibraryPath path(std::string("/nonexistent-folder::") + FV_TEST_PROBE_B_DIR + ":" + FV_TEST_PROBE_A_DIR);
        fromB = LoadLibraryA("FVTESTPROBE.DLL");
    }
    ASSERT_NE(fromA, nullptr);
    ASSERT_NE(fromB, nullptr);
    EXPECT_NE(fromA, fromB);
    EXPECT_EQ(Entry(fromA, "ProbeWhere")(), 'A');
    EXPECT_EQ(Entry(fromB, "ProbeWhere")(), 'B');
}

TEST(LoadLibrary, FindsModulesBesideThePlatformLibrary)
{
    LibraryPath path(FV_TEST_PROBE_A_DIR); /* holds no such module */
    HMODULE module = LoadLibraryA("FVTESTBESIDE.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Entry(module, "ProbeWhere")(), 'L');
}

TEST(LoadLibrary, FindsModulesInThePrivateFolderBeforeThePlatformLibrarysOwn)
{
    /* The installed layout: modules in fvmail32/ beside the platform
     * library. A module of the same name in the platform library's own
     * folder (in the system's library folder, another package's library)
     * does not stand in for it. */
    LibraryPath path(FV_TEST_PROBE_A_DIR); /* holds no such module */
    HMODULE privateOnly = LoadLibraryA("FVTESTPRIVATE.DLL");
    ASSERT_NE(privateOnly, nullptr);
    EXPECT_EQ(Entry(privateOnly, "ProbeWhere")(), 'P');
    HMODULE both = LoadLibraryA("FVTESTBOTH.DLL");
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(Entry(both, "ProbeWhere")(), 'P');
}

TEST(LoadLibrary, LibraryPathComesBeforeThePrivateFolder)
{
    /* Tests replace a module through LD_LIBRARY_PATH. */
    LibraryPath path(FV_TEST_MODULE_DIR);
    HMODULE module = LoadLibraryA("FVTESTPRIVATE.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Entry(module, "ProbeWhere")(), 'M');
}

TEST(LoadLibrary, FallsBackToTheLoadersOwnSearch)
{
    /* The process started with the module's folder on LD_LIBRARY_PATH (see
     * the test's environment); with the variable changed now, only the
     * dynamic loader's search of the bare name can still find it. */
    if (!StartedWithLibraryPath(FV_TEST_STARTUP_DIR))
        GTEST_SKIP() << "run through ctest, which starts it with LD_LIBRARY_PATH=" FV_TEST_STARTUP_DIR;
    LibraryPath path(FV_TEST_PROBE_A_DIR);
    HMODULE module = LoadLibraryA("FVTESTSTARTUP.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Entry(module, "ProbeWhere")(), 'S');
}

TEST(GetProcAddress, ExportTableIsTheOnlySourceWhenPresent)
{
    LibraryPath path(FV_TEST_MODULE_DIR);
    HMODULE module = LoadLibraryA("FVTESTTABLE.DLL");
    ASSERT_NE(module, nullptr);
    AnswerFn answer = Entry(module, "TableAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    /* ElfOnly is an exported ELF symbol of the module, but not in its table. */
    ASSERT_NE(dlsym(module, "ElfOnly"), nullptr);
    SetLastError(0);
    EXPECT_EQ(Entry(module, "ElfOnly"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(Entry(module, "connect"), nullptr);
}

TEST(GetProcAddress, WithoutTableTakesOnlyTheModulesOwnSymbols)
{
    LibraryPath path(FV_TEST_MODULE_DIR);
    HMODULE module = LoadLibraryA("FVTESTPLAIN.DLL");
    ASSERT_NE(module, nullptr);
    /* dlsym alone would hand back the C library's functions. */
    ASSERT_NE(dlsym(module, "connect"), nullptr);
    const char *foreign[] = {"connect", "send", "select", "malloc", "GetTickCount"};
    for (const char *name : foreign) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(Entry(module, name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    EXPECT_NE(Entry(module, "PlainAnswer"), nullptr);
    /* An ordinal is not a name. */
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(1))), nullptr);
}

TEST(GetProcAddress, RefusesValuesThatAreNotModuleHandles)
{
    int notAModule = 0;
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&notAModule), "PlainAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetProcAddress(nullptr, "PlainAnswer"), nullptr);
}

TEST(FreeLibrary, NeverUnloads)
{
    LibraryPath path(FV_TEST_MODULE_DIR);
    HMODULE module = LoadLibraryA("FVTESTTABLE.DLL");
    ASSERT_NE(module, nullptr);
    AnswerFn answer = Entry(module, "TableAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(Entry(module, "TableAnswer"), answer);
}

TEST(FvModuleFromAddress, GivesTheHandleOfTheContainingObject)
{
    LibraryPath path(FV_TEST_MODULE_DIR);
    HMODULE module = LoadLibraryA("FVTESTTABLE.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(FvModuleFromAddress(reinterpret_cast<const void *>(Entry(module, "TableAnswer"))), module);

    /* The platform library itself, found by name beside itself. */
    HMODULE platform = FvModuleFromAddress(dlsym(RTLD_DEFAULT, "GetTickCount"));
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(LoadLibraryA("FVPLATFORM.DLL"), platform);
    EXPECT_NE(Entry(platform, "GetTickCount"), nullptr);
    EXPECT_EQ(Entry(platform, "connect"), nullptr);

    /* The main program is its own module, distinct from the others. */
    HMODULE program = FvModuleFromAddress(reinterpret_cast<const void *>(&MainProgramMarker));
    ASSERT_NE(program, nullptr);
    EXPECT_NE(program, platform);
    EXPECT_NE(program, module);
    static int programData = 0;
    EXPECT_EQ(FvModuleFromAddress(&programData), program);
}

TEST(SetErrorMode, ReturnsThePreviousMode)
{
    UINT original = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    EXPECT_EQ(SetErrorMode(SEM_FAILCRITICALERRORS), static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
    EXPECT_EQ(SetErrorMode(original), static_cast<UINT>(SEM_FAILCRITICALERRORS));
}
