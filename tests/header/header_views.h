/* header_views.h - what a C translation unit sees of the public header,
 * handed to the C++ tests: constant values, record layouts and the forms the
 * generic names map to, each as a named value, compared there with what C++
 * sees and with the documented values. */
#ifndef FV_TESTS_HEADER_VIEWS_H
#define FV_TESTS_HEADER_VIEWS_H

#include <fvmail32.h>
#ifndef _WIN32
/* IPPORT_SMTP comes from the C library on POSIX. */
#include <netinet/in.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a layout value that depends on the size of a pointer. */
#define FV_VARIES (-1)

typedef struct FV_NAMED_VALUE {
    const char *szName;
    INT nValue;
} FV_NAMED_VALUE;

typedef struct FV_NAMED_TEXT {
    const char *szName;
    const char *szText;
} FV_NAMED_TEXT;

/* Defined by header_c.c (C11). */
extern const FV_NAMED_VALUE FvConstantsSeenFromC[];
extern const UINT FvConstantsSeenFromCCount;
extern const FV_NAMED_VALUE FvLayoutSeenFromC[];
extern const UINT FvLayoutSeenFromCCount;
extern const FV_NAMED_TEXT FvGenericNamesSeenFromC[];
extern const UINT FvGenericNamesSeenFromCCount;

/* Defined by header_c99.c (C99, where the header's compile-time checks take
 * their fallback form): sizeof(INITDATAA) as C99 sees it. */
extern const UINT FvInitDataSizeSeenFromC99;

#ifdef __cplusplus
}
#endif

#endif /* FV_TESTS_HEADER_VIEWS_H */
