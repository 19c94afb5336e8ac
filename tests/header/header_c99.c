/* header_c99.c - the public header compiled as C99, where C11's
 * _Static_assert is not available and its compile-time checks take their
 * fallback form. */
#include "header_views.h"

const UINT FvInitDataSizeSeenFromC99 = sizeof(INITDATAA);
