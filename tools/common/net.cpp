// common/net.cpp -- the Winsock and POSIX forms of the socket shim.
#include "common/net.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qvtool {

#ifdef _WIN32

void close_socket(socket_t s) { closesocket(s); }

bool start_network() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void stop_network() { WSACleanup(); }

bool make_non_blocking(socket_t s) {
    u_long non_blocking = 1;
    return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

bool receive_was_reset() { return WSAGetLastError() == WSAECONNRESET; }

#else

void close_socket(socket_t s) { close(s); }

bool start_network() { return true; }

void stop_network() {}

bool make_non_blocking(socket_t s) {
    const int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool receive_was_reset() { return false; }

#endif

}  // namespace qvtool
