// reuse_posix.cpp -- the address-reuse socket option on POSIX systems.
#include <cerrno>
#include <sys/socket.h>

#include "platform.h"

int setReuse(uintptr_t socketHandle) {
    int one = 1;
    if (::setsockopt(static_cast<int>(socketHandle), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return errno;
    return 0;
}

void setListenerReuse(uintptr_t socketHandle) { setReuse(socketHandle); }
