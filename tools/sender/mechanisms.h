// mechanisms.h - the login mechanisms fvsend knows by name, for --auth and
// the accounts file's "auth" key.
#ifndef FVSEND_MECHANISMS_H
#define FVSEND_MECHANISMS_H

#include <fvmail32.h>

#include <string_view>

namespace fvsend {

// The SMTP_AUTH_ value of a mechanism's name (login, plain, xoauth2,
// cram-md5, scram-sha-256, scram-sha-256-plus, oauthbearer, external,
// auto); false for any other name.
bool MechanismByName(std::string_view name, DWORD *mechanism);

// The names, for messages: "login, plain, ... or auto".
extern const char kMechanismNames[];

} // namespace fvsend

#endif
