// loopback.h - small POSIX helpers for the conversation tests, kept apart
// from the library's Winsock declarations.
#ifndef FV_TESTS_SMTP_LOOPBACK_H
#define FV_TESTS_SMTP_LOOPBACK_H

#include <cstdint>

// A loopback port that nothing listens on (bound once, then closed).
std::uint16_t ClosedLoopbackPort();

#endif
