/* lasterror.h - the one way a library call fails: it stores the error as
 * the calling thread's last error and returns SMTP_ERROR. */
#ifndef FV_CORE_LASTERROR_H
#define FV_CORE_LASTERROR_H

#include "include/fvmail32.h"

inline INT FailWith(INT nError)
{
    SmtpSetLastError(nError);
    return SMTP_ERROR;
}

#endif /* FV_CORE_LASTERROR_H */
