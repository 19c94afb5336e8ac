// loopback.h - the peer side of the fuzz targets' loopback connections, in
// plain POSIX calls (kept apart from the library's Winsock declarations).
//   ListenLoopback(&port)     a listener on 127.0.0.1 with a port of its own.
//   AcceptPeer(listener)      the next connection, its receive and send
//                             buffers enlarged so that a fuzz input fits.
//   WriteAll(fd, p, n)        the whole of p, or false.
//   ShutdownWrite(fd)         the end of the stream (the reader sees 0).
//   AbortClose(fd)            closes with a reset, so that no connection
//                             lingers in TIME_WAIT however many are made.
//   ReadAvailable(fd, out)    appends what has arrived, without waiting.
//   ReadUntil(fd, out, n, ms) appends until out holds n bytes or ms pass.
#ifndef FV_FUZZ_SUPPORT_LOOPBACK_H
#define FV_FUZZ_SUPPORT_LOOPBACK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

constexpr int kPeerBufferBytes = 1 << 20;

int ListenLoopback(std::uint16_t *lpPort);
int AcceptPeer(int nListener);
bool WriteAll(int fd, const void *lpData, std::size_t cbData);
void ShutdownWrite(int fd);
void AbortClose(int fd);
std::size_t ReadAvailable(int fd, std::string &out);
bool ReadUntil(int fd, std::string &out, std::size_t cbWanted, int nMilliseconds);

} // namespace fuzzsupport

#endif
