/* probe_module.cpp - a test module built into several folders, each copy
 * telling where it was built (FV_PROBE_WHERE), to show which copy
 * LoadLibraryA's search picked. */
#include <windows.h>

extern "C" __attribute__((visibility("default"))) INT WINAPI ProbeWhere()
{
    return FV_PROBE_WHERE;
}
