// fake_security.cpp - a security provider module that cannot be used: its
// InitSecurityInterfaceA gives no function table, and counts its calls, so
// that a test sees whether a binding was attempted again.
#include <windows.h>

#include <security.h>

extern "C" {
__attribute__((visibility("default"))) LONG FakeInitCalls = 0;
}

extern "C" __attribute__((visibility("default"))) PSecurityFunctionTableA WINAPI InitSecurityInterfaceA(void)
{
    ++FakeInitCalls;
    return nullptr;
}
