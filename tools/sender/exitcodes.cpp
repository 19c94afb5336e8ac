// exitcodes.cpp - the failed step of a send turned into a sysexits.h status:
// a 4xx reply is always temporary, a 5xx reply is judged by the step it
// answers, and a failure without a reply by the library's error.
#include "exitcodes.h"

namespace fvsend {
namespace {

// A 5xx reply refuses for good; what it refuses depends on the step.
int permanentRefusal(Stage stage)
{
    switch (stage) {
    case Stage::Connect:
    case Stage::Hello:
        return kExitUnavailable;
    case Stage::Login:
    case Stage::Sender:
        return kExitNoPerm;
    case Stage::Recipient:
        return kExitNoUser;
    case Stage::Data:
        break;
    }
    return kExitDataErr;
}

} // namespace

int exitStatusFor(Stage stage, INT error, int reply, bool from_message)
{
    if (reply >= 400 && reply <= 499)
        return kExitTempFail;
    if (reply >= 500 && reply <= 599)
        return permanentRefusal(stage);

    switch (error) {
    case ERROR_SMTP_HOSTNAME:
        return kExitNoHost;
    // The connection failed or the server is busy: a later try may work.
    case ERROR_SMTP_NETWORK:
    case ERROR_SMTP_SOCKET:
    case ERROR_SMTP_CONNECT:
    case ERROR_SMTP_TIMEOUT:
    case ERROR_SMTP_READ:
    case ERROR_SMTP_WRITE:
    case ERROR_SMTP_CLOSED:
    case ERROR_SMTP_BLOCKED:
    case ERROR_SMTP_CANCELED:
    case ERROR_SMTP_UNAVAILABLE:
    case ERROR_SMTP_ABORTED:
        return kExitTempFail;
    case ERROR_SMTP_SERVER:
    case ERROR_SMTP_UNEXPECTED:
        return kExitProtocol;
    // TLS that cannot be set up or a certificate that fails will fail again.
    case ERROR_SMTP_SECURE_INITIALIZE:
    case ERROR_SMTP_SECURE_CONTEXT:
    case ERROR_SMTP_SECURE_CREDENTIALS:
    case ERROR_SMTP_SECURE_CERTIFICATE:
        return kExitUnavailable;
    case ERROR_SMTP_FILENAME:
    case ERROR_SMTP_FILETYPE:
        return kExitIoErr;
    case ERROR_SMTP_MEMORY:
        return kExitOsErr;
    case ERROR_SMTP_AUTHFAILED:
    case ERROR_SMTP_AUTHREQUIRED:
        return kExitNoPerm;
    case ERROR_SMTP_PARAMETER:
    case ERROR_SMTP_ADDRESS:
    case ERROR_SMTP_RECIPIENT:
    case ERROR_SMTP_FORMAT:
        // Refused before anything was sent: the address itself is unusable.
        if (stage == Stage::Sender || stage == Stage::Recipient)
            return from_message ? kExitDataErr : kExitUsage;
        break;
    default:
        break;
    }
    // What is left: a greeting or login the server cannot give (no login
    // mechanism offered, say), or a failure inside the library.
    switch (stage) {
    case Stage::Connect:
    case Stage::Hello:
    case Stage::Login:
        return kExitUnavailable;
    default:
        return kExitSoftware;
    }
}

} // namespace fvsend
