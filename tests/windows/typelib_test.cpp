/* typelib_test.cpp - the type library in FVMAIL32.DLL's resources: it loads
 * from the DLL, its module SmtpClientFunctions declares the functions, and
 * each function's entry is an ordinal that GetProcAddress resolves to the
 * export of the same name (its A form for a text function). */
#include "servers.h"

#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Keeps the low byte of each character, which suits the ASCII identifiers compared here. A null
// BSTR gives an empty string.
std::string Narrow(BSTR bstr)
{
    std::string text;
    for (const OLECHAR *p = bstr; p != nullptr && *p != 0; ++p)
        text.push_back(static_cast<char>(*p));
    return text;
}

} // namespace

TEST(WindowsTypeLibrary, EntriesAreTheExportsOrdinals)
{
    // Finds the DLL already loaded in this process. The handle adds no reference, so it must not
    // be freed.
    HMODULE hModule = GetModuleHandleA("FVMAIL32.DLL");
    ASSERT_NE(hModule, nullptr);
    WCHAR szPath[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(hModule, szPath, MAX_PATH), 0u);

    ITypeLib *lpTypeLib = nullptr;
    // REGKIND_NONE loads the type library without registering it on the machine.
    ASSERT_EQ(LoadTypeLibEx(szPath, REGKIND_NONE, &lpTypeLib), S_OK);
    ITypeInfo *lpModule = nullptr;
    // A non-null lpModule ends the loop, so the first module found is used and only one reference
    // is held.
    for (UINT i = 0; i < lpTypeLib->GetTypeInfoCount() && lpModule == nullptr; ++i) {
        TYPEKIND kind;
        if (lpTypeLib->GetTypeInfoType(i, &kind) == S_OK && kind == TKIND_MODULE)
            lpTypeLib->GetTypeInfo(i, &lpModule);
    }
    ASSERT_NE(lpModule, nullptr);
    BSTR bstrModule = nullptr;
    // MEMBERID_NIL asks for the name of the module itself instead of one of its members.
    ASSERT_EQ(lpModule->GetDocumentation(MEMBERID_NIL, &bstrModule, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Narrow(bstrModule), "SmtpClientFunctions");
    SysFreeString(bstrModule);

    TYPEATTR *lpAttr = nullptr;
    ASSERT_EQ(lpModule->GetTypeAttr(&lpAttr), S_OK);
    // Copied out because lpAttr is no longer valid once released, while the loop still needs the
    // count.
    const WORD cFuncs = lpAttr->cFuncs;
    lpModule->ReleaseTypeAttr(lpAttr);
    EXPECT_GE(cFuncs, 40);
    for (WORD i = 0; i < cFuncs; ++i) {
        FUNCDESC *lpFunc = nullptr;
        ASSERT_EQ(lpModule->GetFuncDesc(i, &lpFunc), S_OK);
        BSTR bstrName = nullptr;
        lpModule->GetDocumentation(lpFunc->memid, &bstrName, nullptr, nullptr, nullptr);
        const std::string name = Narrow(bstrName);
        SysFreeString(bstrName);
        SCOPED_TRACE(name);
        BSTR bstrDll = nullptr, bstrEntry = nullptr;
        WORD wOrdinal = 0;
        // For an entry declared by ordinal, GetDllEntry leaves the name null and fills in
        // wOrdinal.
        ASSERT_EQ(lpModule->GetDllEntry(lpFunc->memid, INVOKE_FUNC, &bstrDll, &bstrEntry, &wOrdinal), S_OK);
        EXPECT_EQ(bstrEntry, nullptr) << "an entry by name";
        EXPECT_NE(wOrdinal, 0);
        // MAKEINTRESOURCEA carries the ordinal in the low word of the name pointer, which
        // GetProcAddress tells apart from a string.
        FARPROC lpfnByOrdinal = GetProcAddress(hModule, MAKEINTRESOURCEA(wOrdinal));
        FARPROC lpfnByName = GetProcAddress(hModule, name.c_str());
        // Text functions are declared without a suffix: SmtpConnect, for instance, is not found as
        // such and resolves as SmtpConnectA.
        if (lpfnByName == nullptr)
            lpfnByName = GetProcAddress(hModule, (name + "A").c_str());
        EXPECT_NE(lpfnByName, nullptr);
        EXPECT_EQ(lpfnByOrdinal, lpfnByName);
        SysFreeString(bstrDll);
        // SysFreeString accepts null, so the expected missing entry name needs no test.
        SysFreeString(bstrEntry);
        lpModule->ReleaseFuncDesc(lpFunc);
    }
    lpModule->Release();
    lpTypeLib->Release();
}
