// common/net.h -- the operating system's socket headers and the few calls
// that differ between Winsock and POSIX, for the reference programs: one
// socket type, its "no socket" value, closing, and the network's start and
// stop (Winsock must be started before the first socket).
#pragma once

#ifdef _WIN32
#include "common/win32.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#endif

namespace qvtool {

#ifdef _WIN32
using socket_t = SOCKET;
inline const socket_t kNoSocket = INVALID_SOCKET;
#else
using socket_t = int;
inline const socket_t kNoSocket = -1;
#endif

void close_socket(socket_t s);
// False when the network cannot be used; each true answer wants one
// stop_network.
bool start_network();
void stop_network();
bool make_non_blocking(socket_t s);
// Whether the last failed receive was the reset an earlier datagram to a
// closed port leaves behind (Winsock reports it on the next receive); such
// a failure does not mean that nothing more is waiting.
bool receive_was_reset();

}  // namespace qvtool
