/* plain_module.cpp - a test module without an export table: GetProcAddress
 * takes its own ELF symbols, never the C library's (connect, send). */
#include <windows.h>

#include <sys/socket.h>

extern "C" __attribute__((visibility("default"))) INT WINAPI PlainAnswer()
{
    return 43;
}

/* A real module uses the C library, so the C library is among its
 * dependencies and dlsym on the module's handle finds the C library's
 * connect. This reference makes that so in every build configuration (a
 * linker that drops unused dependencies would otherwise leave the module
 * without any, and the test's premise would not hold). */
extern "C" __attribute__((visibility("default"))) void *PlainUsesTheCLibrary()
{
    return reinterpret_cast<void *>(&::connect);
}
