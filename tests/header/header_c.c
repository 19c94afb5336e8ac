/* header_c.c - the public header compiled as C11: its constants, record
 * layouts and generic names as C sees them, plus compile-time checks that
 * the records, the event callback type and the generic names can be used
 * from C. */
#include "header_views.h"

#define FV_STRINGIZE2(x) #x
#define FV_STRINGIZE(x) FV_STRINGIZE2(x)

const FV_NAMED_VALUE FvConstantsSeenFromC[] = {
#define FV_CONSTANT(name, value) {#name, (INT)(name)},
#define FV_ERROR(name, value, text) {#name, (INT)(name)},
#include "expected_constants.inc"
#undef FV_CONSTANT
#undef FV_ERROR
};
const UINT FvConstantsSeenFromCCount = sizeof(FvConstantsSeenFromC) / sizeof(FvConstantsSeenFromC[0]);

const FV_NAMED_VALUE FvLayoutSeenFromC[] = {
#define FV_OFFSET(type, field, offset) {FV_STRINGIZE(type.field), (INT)offsetof(type, field)},
#define FV_SIZE(type, bytes) {FV_STRINGIZE(sizeof(type)), (INT)sizeof(type)},
#include "record_layout.inc"
#undef FV_OFFSET
#undef FV_SIZE
};
const UINT FvLayoutSeenFromCCount = sizeof(FvLayoutSeenFromC) / sizeof(FvLayoutSeenFromC[0]);

const FV_NAMED_TEXT FvGenericNamesSeenFromC[] = {
#define FV_GENERIC(name) {#name, FV_STRINGIZE(name)},
#include "generic_names.inc"
#undef FV_GENERIC
};
const UINT FvGenericNamesSeenFromCCount = sizeof(FvGenericNamesSeenFromC) / sizeof(FvGenericNamesSeenFromC[0]);

/* The generic names are the A forms here, and have the A forms' types (an
 * unevaluated _Generic, so nothing is linked). */
_Static_assert(_Generic(&SmtpConnect, INT(WINAPI *)(LPCSTR, INT, INT) : 1, default : 0),
               "SmtpConnect is SmtpConnectA in C");
_Static_assert(_Generic(&SmtpGetSecurityInformation, BOOL(WINAPI *)(INT, LPSECURITYINFOA) : 1, default : 0),
               "SmtpGetSecurityInformation takes SECURITYINFOA in C");

/* A callback written in C fits SMTPEVENTPROC, convention included. */
static void CALLBACK OnEvent(INT hClient, UINT nEvent, DWORD dwError, DWORD_PTR dwParam)
{
    (void)hClient;
    (void)nEvent;
    (void)dwError;
    (void)dwParam;
}
extern SMTPEVENTPROC FvEventProcFromC;
SMTPEVENTPROC FvEventProcFromC = OnEvent;

/* The records and the generic record names are usable as C types. */
INT FvUseRecordsFromC(void);
INT FvUseRecordsFromC(void)
{
    INITDATA data = {0};
    SECURITYINFO info = {0};
    LPINITDATA lpData = &data;
    LPSECURITYINFO lpInfo = &info;
    DLLVERSIONINFO version = {0};
    lpData->dwSize = sizeof(INITDATA);
    lpInfo->dwSize = sizeof(SECURITYINFO);
    version.cbSize = sizeof(version);
    return (INT)(lpData->dwSize + lpInfo->dwSize + version.cbSize) + (lpInfo->lpszCertIssuer == NULL ? 0 : 1);
}
