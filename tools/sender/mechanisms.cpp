// mechanisms.cpp - the names of the login mechanisms fvsend offers and
// their SMTP_AUTH_ values.
#include "mechanisms.h"

namespace fvsend {

namespace {

constexpr struct {
    const char *name;
    DWORD mechanism;
} kMechanisms[] = {
    {"login", SMTP_AUTH_LOGIN},
    {"plain", SMTP_AUTH_PLAIN},
    {"xoauth2", SMTP_AUTH_XOAUTH2},
    {"cram-md5", SMTP_AUTH_CRAMMD5},
    {"scram-sha-256", SMTP_AUTH_SCRAMSHA256},
    {"scram-sha-256-plus", SMTP_AUTH_SCRAMSHA256PLUS},
    {"oauthbearer", SMTP_AUTH_OAUTHBEARER},
    {"external", SMTP_AUTH_EXTERNAL},
    {"auto", SMTP_AUTH_AUTO},
};

} // namespace

const char kMechanismNames[] =
    "login, plain, xoauth2, cram-md5, scram-sha-256, scram-sha-256-plus, oauthbearer, external or auto";

bool MechanismByName(std::string_view name, DWORD *mechanism)
{
    for (const auto &m : kMechanisms)
        if (name == m.name) {
            *mechanism = m.mechanism;
            return true;
        }
    return false;
}

} // namespace fvsend
