#include "standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "handles.h"

int guard_standard_streams() {
    int rc = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() returns the lowest free descriptor, which is `fd` itself.
        UniqueFd opened(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
        if (opened.get() == fd) {
            (void)opened.release();  // it stays open as the standard stream
        } else {
            rc = -1;
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        rc = -1;
    }
    return rc;
}
