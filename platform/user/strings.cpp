/* strings.cpp - string resources: modules register tables of UTF-8 texts
 * by identifier for their module handle (FvRegisterStringTable), and
 * LoadStringA/LoadStringW copy a text, cut to the caller's buffer at a
 * character boundary, with the Windows results. */
#include "kernel/internal.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct StringTable {
    HMODULE module;
    const FV_STRING *entries;
    UINT count;
};

struct StringTables {
    std::mutex lock;
    std::vector<StringTable> tables;
};

StringTables &Tables()
{
    static StringTables *tables = new StringTables;
    return *tables;
}

/* NULL names the main program, as a NULL instance does on Windows. */
HMODULE ResolveModule(HINSTANCE hInstance)
{
    return hInstance != nullptr ? hInstance : fv::MainProgramModule();
}

/* The text of an identifier; a table's texts stay valid while it is
 * registered, which its owner guarantees for as long as it is used. */
const char *FindText(HINSTANCE hInstance, UINT uID, DWORD *error)
{
    HMODULE module = ResolveModule(hInstance);
    StringTables &tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    for (const StringTable &table : tables.tables) {
        if (table.module != module)
            continue;
        for (UINT i = 0; i < table.count; ++i) {
            if (table.entries[i].uID == uID && table.entries[i].szText != nullptr)
                return table.entries[i].szText;
        }
        *error = ERROR_RESOURCE_NAME_NOT_FOUND;
        return nullptr;
    }
    *error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return nullptr;
}

} // namespace

extern "C" {

void FvRegisterStringTable(HMODULE hModule, const FV_STRING *lpTable, UINT nEntries)
{
    StringTables &tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    for (StringTable &table : tables.tables) {
        if (table.module == hModule) {
            table.entries = lpTable;
            table.count = nEntries;
            return;
        }
    }
    tables.tables.push_back(StringTable{hModule, lpTable, nEntries});
}

void FvUnregisterStringTable(HMODULE hModule)
{
    StringTables &tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    for (auto it = tables.tables.begin(); it != tables.tables.end(); ++it) {
        if (it->module == hModule) {
            tables.tables.erase(it);
            return;
        }
    }
}

INT WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, INT cchBufferMax)
{
    if (lpBuffer == nullptr || cchBufferMax < 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD error = 0;
    const char *text = FindText(hInstance, uID, &error);
    if (text == nullptr) {
        lpBuffer[0] = '\0';
        SetLastError(error);
        return 0;
    }
    size_t length = std::strlen(text);
    size_t room = static_cast<size_t>(cchBufferMax) - 1;
    if (length > room) {
        /* Cut before a character that would be split. */
        length = room;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(lpBuffer, text, length);
    lpBuffer[length] = '\0';
    return static_cast<INT>(length);
}

INT WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, INT cchBufferMax)
{
    if (lpBuffer == nullptr || cchBufferMax < 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD error = 0;
    const char *text = FindText(hInstance, uID, &error);
    if (text == nullptr) {
        lpBuffer[0] = 0;
        SetLastError(error);
        return 0;
    }
    size_t units = fv::Utf8ToUtf16Prefix(text, std::strlen(text), lpBuffer, static_cast<size_t>(cchBufferMax) - 1);
    lpBuffer[units] = 0;
    return static_cast<INT>(units);
}

} // extern "C"
