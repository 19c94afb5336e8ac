/* module.h - the normalization module's one function, with the Windows
 * name, signature and normalization forms (our own declarations). */
#ifndef FV_NORMALIZ_MODULE_H
#define FV_NORMALIZ_MODULE_H

#include "windows.h"

typedef enum _NORM_FORM {
    NormalizationOther = 0,
    NormalizationC = 0x1,
    NormalizationD = 0x2,
    NormalizationKC = 0x5,
    NormalizationKD = 0x6
} NORM_FORM;

extern "C" int WINAPI NormalizeString(NORM_FORM NormForm, LPCWSTR lpSrcString, int cwSrcLength, LPWSTR lpDstString,
                                      int cwDstLength);

#endif /* FV_NORMALIZ_MODULE_H */
