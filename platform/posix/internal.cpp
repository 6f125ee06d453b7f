// The helpers of internal.h that belong to no one concern: the request to
// the kernel's socket diagnostics, the system's text for an error (and
// error.h's), and the clock of every bounded wait.
#include "platform/posix/internal.h"

#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <unistd.h>

int ask_sock_diag(const void* request, std::size_t request_size, bool dump)
{
    // Large enough for every request the layer and the checker make.
    struct {
        nlmsghdr header;
        char body[128];
    } message{};
    if (request_size > sizeof message.body) {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return -1;
    }
    message.header.nlmsg_len = static_cast<unsigned>(NLMSG_LENGTH(request_size));
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.header.nlmsg_seq = sock_diag_sequence;
    std::memcpy(message.body, request, request_size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, message.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(message.header.nlmsg_len)) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void error_text(int error, char* text, std::size_t size)
{
    const char* description = strerrordesc_np(error);
    const char* name = strerrorname_np(error);
    if (description != nullptr && name != nullptr) {
        std::snprintf(text, size, "%s (%s)", description, name);
    } else {
        std::snprintf(text, size, "errno %d", error);
    }
}

void system_error_text(unsigned long error, char* text, std::size_t size)
{
    error_text(static_cast<int>(error), text, size);
}

long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
