// wide.h - wide text in tests that build for both systems: WCHAR is
// char16_t over the platform layer and wchar_t on Windows, so a literal is
// written FV_WIDE("text"), a string of them is a WideString, and WidePath
// gives a path in that form.
#ifndef FVTEST_WIDE_H
#define FVTEST_WIDE_H

#include <filesystem>
#include <string>

#ifdef _WIN32
#define FV_WIDE(text) L##text
using WideString = std::wstring;
#else
#define FV_WIDE(text) u##text
using WideString = std::u16string;
#endif

inline WideString WidePath(const std::filesystem::path &path)
{
#ifdef _WIN32
    return path.wstring();
#else
    return path.u16string();
#endif
}

#endif
