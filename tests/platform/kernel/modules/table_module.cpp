/* table_module.cpp - a test module with an export table: GetProcAddress
 * must find TableAnswer through the table and nothing that the table lacks,
 * not even the module's own ELF symbol ElfOnly. */
#include <fvplatform.h>

namespace {

INT WINAPI TableAnswer()
{
    return 42;
}

} // namespace

extern "C" __attribute__((visibility("default"))) INT WINAPI ElfOnly()
{
    return 7;
}

extern "C" __attribute__((visibility("default"))) const FV_EXPORT FvExportTable[] = {
    {"TableAnswer", reinterpret_cast<void *>(&TableAnswer)},
    {nullptr, nullptr},
};
