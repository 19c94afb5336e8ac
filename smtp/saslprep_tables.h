/* saslprep_tables.h - the stringprep tables that SASLprep uses (RFC 3454
 * over Unicode 3.2), each a sorted array of disjoint code-point ranges, and
 * the lookup in them. The tables are generated (saslprep_tables.cpp, by
 * scripts/gen-saslprep-tables.py). */
#ifndef FV_SMTP_SASLPREP_TABLES_H
#define FV_SMTP_SASLPREP_TABLES_H

#include <windows.h>

#include <cstddef>

struct SASLPREPRANGE {
    DWORD dwFirst;
    DWORD dwLast;
};

struct SASLPREPTABLE {
    const SASLPREPRANGE *lpRanges;
    size_t nRanges;
};

extern const SASLPREPTABLE SaslPrepMapToNothing; /* B.1 */
extern const SASLPREPTABLE SaslPrepMapToSpace;   /* C.1.2 */
extern const SASLPREPTABLE SaslPrepProhibited;   /* C.1.2, C.2.1 to C.9 */
extern const SASLPREPTABLE SaslPrepRandAL;       /* D.1 */
extern const SASLPREPTABLE SaslPrepL;            /* D.2 */

/* Whether dwChar lies in one of the table's ranges (a binary search). */
inline bool SaslPrepInTable(const SASLPREPTABLE &table, DWORD dwChar)
{
    size_t nLow = 0;
    size_t nHigh = table.nRanges;
    while (nLow < nHigh) {
        size_t nMid = nLow + (nHigh - nLow) / 2;
        if (dwChar < table.lpRanges[nMid].dwFirst)
            nHigh = nMid;
        else if (dwChar > table.lpRanges[nMid].dwLast)
            nLow = nMid + 1;
        else
            return true;
    }
    return false;
}

#endif /* FV_SMTP_SASLPREP_TABLES_H */
