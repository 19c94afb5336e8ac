/* plain_module.cpp - a test module without an export table: GetProcAddress
 * takes its own ELF symbols, never the C library's (connect, send). */
#include <windows.h>

extern "C" __attribute__((visibility("default"))) INT WINAPI PlainAnswer()
{
    return 43;
}
