/* channel.cpp - release of the secure channel. This build binds no security
 * provider yet, so no client holds a context or credentials and there is no
 * process-wide binding to undo. */
#include "secure/channel.h"

void CloseSecureChannel(INT hClient)
{
    (void)hClient;
}

void UnbindSecurityProvider(void)
{
}
