/* exports.h - pulls in the platform's public declarations with default
 * visibility, so that the definitions of those names are exported from
 * libfvplatform.so while everything else in it stays hidden. Include it first. */
#ifndef FV_PLATFORM_EXPORTS_H
#define FV_PLATFORM_EXPORTS_H

#pragma GCC visibility push(default)
#include "windows.h"
#include "fvplatform.h"
#pragma GCC visibility pop

#endif /* FV_PLATFORM_EXPORTS_H */
