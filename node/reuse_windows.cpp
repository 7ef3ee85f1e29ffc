// reuse_windows.cpp -- the address-reuse socket option on Windows.
//
// The level and option numbers are spelled out rather than taken from the headers:
// SOL_SOCKET is 0xFFFF and SO_REUSEADDR is 4 on Windows, with a 4-byte integer value.
#include <winsock2.h>

#include "platform.h"

int setReuse(uintptr_t socketHandle) {
    constexpr int kSolSocket = 0xFFFF;
    constexpr int kSoReuseAddr = 4;
    int one = 1;
    if (::setsockopt(static_cast<SOCKET>(socketHandle), kSolSocket, kSoReuseAddr,
                     reinterpret_cast<const char*>(&one), sizeof one) != 0)
        return ::WSAGetLastError();
    return 0;
}

// Left unset on purpose: on Windows SO_REUSEADDR lets a second listener share a port
// that is already taken, and the six-port fallback would then never move on.
void setListenerReuse(uintptr_t) {}
