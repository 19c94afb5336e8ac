/* exports_test.cpp - the socket module exports exactly the 48 Winsock entry
 * points, by name through its export table, and none of them as a symbol of
 * its own that could stand in for the C library's connect or send. */
#include <dlfcn.h>

#include <set>
#include <string>

#include "fvplatform.h"
#include "winsock_api.h"

namespace {

/* The module's own dlopen handle and load address, found from one of its
 * functions. */
struct ModuleImage {
    void *handle = nullptr;
    void *base = nullptr;
};

ModuleImage OpenImage()
{
    Dl_info info{};
    ModuleImage image;
    if (dladdr(reinterpret_cast<void *>(Ws().connect), &info) == 0)
        return image;
    image.base = info.dli_fbase;
    image.handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    return image;
}

} // namespace

TEST(Exports, EveryEntryPointResolvesByName)
{
    const HMODULE hModule = Ws().hModule;
    ASSERT_NE(hModule, nullptr);
    for (const char *name : kWinsockNames)
        EXPECT_NE(GetProcAddress(hModule, name), nullptr) << name;
    /* Names the module does not have: Winsock 2 calls, the inner names. */
    for (const char *name : {"WSARecv", "WSASocketA", "fvws_connect", "Connect"})
        EXPECT_EQ(GetProcAddress(hModule, name), nullptr) << name;
}

TEST(Exports, TableHoldsExactlyTheWinsockNames)
{
    const ModuleImage image = OpenImage();
    ASSERT_NE(image.handle, nullptr);
    const auto *table = static_cast<const FV_EXPORT *>(dlsym(image.handle, FV_EXPORT_TABLE_SYMBOL));
    ASSERT_NE(table, nullptr);

    std::set<std::string> exported;
    size_t count = 0;
    for (; table[count].szName != nullptr && count < 100; ++count) {
        EXPECT_NE(table[count].lpAddress, nullptr) << table[count].szName;
        exported.insert(table[count].szName);
    }
    const std::set<std::string> expected(std::begin(kWinsockNames), std::end(kWinsockNames));
    EXPECT_EQ(count, 48u);
    EXPECT_EQ(exported, expected);
    dlclose(image.handle);
}

TEST(Exports, NoWinsockNameIsASymbolOfTheModule)
{
    const ModuleImage image = OpenImage();
    ASSERT_NE(image.handle, nullptr);
    for (const char *name : kWinsockNames) {
        /* A lookup through the module's handle may find the C library's
         * function of that name, never one that lies in the module. */
        void *symbol = dlsym(image.handle, name);
        if (symbol == nullptr)
            continue;
        Dl_info info{};
        ASSERT_NE(dladdr(symbol, &info), 0) << name;
        EXPECT_NE(info.dli_fbase, image.base) << name << " is exported by the socket module";
    }
    EXPECT_EQ(dlsym(image.handle, "fvws_connect"), nullptr);
    dlclose(image.handle);
}
