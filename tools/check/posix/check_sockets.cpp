// The Unix sockets of this network namespace, as the kernel's sock_diag
// gives them: each name as bytes with its length, so that no name can pass
// for another (the text of /proc/net/unix can be forged by a name that
// holds a newline). For the checker alone.
#include "tools/check/posix/check_internal.h"

#include "platform/console.h"
#include "platform/posix/internal.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The states of a Unix socket as sock_diag gives them (TCP's numbers).
constexpr unsigned char state_listening = 10;

// Reads one attribute of a sock_diag reply into the entry.
void take_attribute(const nlattr* attribute, unix_socket_entry* entry)
{
    const auto* data = reinterpret_cast<const unsigned char*>(attribute) + NLA_HDRLEN;
    const std::size_t length = attribute->nla_len - NLA_HDRLEN;
    switch (attribute->nla_type) {
    case UNIX_DIAG_NAME:
        entry->name_length = length < sizeof entry->name ? length : sizeof entry->name;
        std::memcpy(entry->name, data, entry->name_length);
        break;
    case UNIX_DIAG_PEER: entry->connected = true; break;
    case UNIX_DIAG_ICONS:
        entry->waiting = data;
        entry->waiting_count = length / sizeof(std::uint32_t);
        break;
    case UNIX_DIAG_RQLEN:
        if (length >= sizeof(unix_diag_rqlen)) {
            unix_diag_rqlen queue{};
            std::memcpy(&queue, data, sizeof queue);
            entry->queued = queue.udiag_rqueue;
            entry->backlog = queue.udiag_wqueue;
        }
        break;
    default: break;
    }
}

// The socket that one message of a sock_diag reply describes.
unix_socket_entry entry_of(const nlmsghdr* header)
{
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    unix_socket_entry entry{};
    entry.type = message->udiag_type;
    entry.listening = message->udiag_state == state_listening;
    entry.inode = message->udiag_ino;
    auto attributes_left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (const auto* attribute = reinterpret_cast<const nlattr*>(message + 1);
         attributes_left >= static_cast<int>(NLA_HDRLEN) && attribute->nla_len >= NLA_HDRLEN &&
         attribute->nla_len <= attributes_left;) {
        take_attribute(attribute, &entry);
        const int step = static_cast<int>(NLA_ALIGN(attribute->nla_len));
        attributes_left -= step;
        attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attribute) + step);
    }
    return entry;
}

} // namespace

bool each_unix_socket(void (*each)(const unix_socket_entry& entry, void* context), void* context)
{
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = ~0U;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_ICONS | UDIAG_SHOW_RQLEN;
    const int fd = ask_sock_diag(&request, sizeof request, true);
    if (fd < 0) {
        return false;
    }
    // Each read gives whole messages, as many as fit.
    alignas(nlmsghdr) static char buffer[32768];
    bool complete = false;
    bool failed = false;
    while (!complete && !failed) {
        const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            break;
        }
        auto left = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                complete = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                failed = true;
                break;
            }
            const unix_socket_entry entry = entry_of(header);
            each(entry, context);
        }
    }
    close(fd);
    return complete;
}

bool socket_inode(int fd, std::uint32_t* inode)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    *inode = static_cast<std::uint32_t>(status.st_ino);
    return true;
}

connection_acceptance accepted_yet(int fd, const sockaddr_un& address, socklen_t length)
{
    struct search {
        const char* name;
        std::size_t name_length;
        std::uint32_t inode;
        bool listener_found;
        bool waiting;
    } wanted{address.sun_path, length - offsetof(sockaddr_un, sun_path), 0, false, false};
    if (!socket_inode(fd, &wanted.inode)) {
        return connection_acceptance::unknown;
    }
    const auto look = [](const unix_socket_entry& entry, void* context) {
        auto* search = static_cast<struct search*>(context);
        // Each socket type has a namespace of its own: the client's is seqpacket.
        if (!entry.listening || entry.type != SOCK_SEQPACKET || entry.name_length != search->name_length ||
            std::memcmp(entry.name, search->name, entry.name_length) != 0) {
            return;
        }
        search->listener_found = true;
        for (std::size_t i = 0; i < entry.waiting_count; ++i) {
            std::uint32_t inode = 0;
            std::memcpy(&inode, entry.waiting + i * sizeof inode, sizeof inode);
            search->waiting = search->waiting || inode == search->inode;
        }
    };
    if (!each_unix_socket(look, &wanted) || !wanted.listener_found) {
        return connection_acceptance::unknown;
    }
    return wanted.waiting ? connection_acceptance::waiting : connection_acceptance::accepted;
}

namespace {

// "a seqpacket socket (SOCK_SEQPACKET)", and so on.
const char* socket_kind(unsigned type)
{
    switch (type) {
    case SOCK_STREAM: return "a stream socket (SOCK_STREAM)";
    case SOCK_DGRAM: return "a datagram socket (SOCK_DGRAM)";
    case SOCK_SEQPACKET: return "a seqpacket socket (SOCK_SEQPACKET)";
    default: return "a socket of another type";
    }
}

bool same_letters(const char* a, std::size_t a_length, const char* b, std::size_t b_length)
{
    if (a_length != b_length) {
        return false;
    }
    for (std::size_t i = 0; i < a_length; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether a name that is not the pipe's is one that a server's author may
// have taken for it: the abstract name with zero bytes after it (an address
// length that counts the buffer, not the name), or in another case, or a
// path whose last part is the name.
bool near_name(const char* name, std::size_t length, const char* wanted, std::size_t wanted_length)
{
    while (length > 0 && name[length - 1] == '\0') {
        --length;
    }
    if (length > 0 && name[0] == '\0') {
        return same_letters(name + 1, length - 1, wanted, wanted_length);
    }
    const char* last = name;
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] == '/') {
            last = name + i + 1;
        }
    }
    return same_letters(last, length - static_cast<std::size_t>(last - name), wanted, wanted_length);
}

struct neighbours {
    const char* name; // the pipe's address after its family
    std::size_t name_length;
    unsigned bound_type;
    bool near_found;
    unsigned near_type;
    char near[108];
    std::size_t near_length;
};

} // namespace

bool describe_neighbours(const sockaddr_un& address, socklen_t length, char* text, std::size_t size)
{
    neighbours found{};
    found.name = address.sun_path;
    found.name_length = length - offsetof(sockaddr_un, sun_path);
    const auto look = [](const unix_socket_entry& entry, void* context) {
        auto* so_far = static_cast<neighbours*>(context);
        const bool exact = entry.name_length == so_far->name_length &&
                           std::memcmp(entry.name, so_far->name, entry.name_length) == 0;
        // A connection that a listener accepted carries the listener's
        // name, and keeps it once the listener is gone: it holds no name.
        if (exact && !entry.listening && !entry.connected && so_far->bound_type == 0) {
            so_far->bound_type = entry.type != 0 ? entry.type : ~0U;
        } else if (!exact && entry.listening && !so_far->near_found &&
                   near_name(entry.name, entry.name_length, so_far->name + 1, so_far->name_length - 1)) {
            so_far->near_found = true;
            so_far->near_type = entry.type;
            so_far->near_length = entry.name_length;
            std::memcpy(so_far->near, entry.name, entry.name_length);
        }
    };
    if (!each_unix_socket(look, &found)) {
        return false;
    }
    if (found.bound_type != 0) {
        std::snprintf(text, size, "%s is bound there but does not listen", socket_kind(found.bound_type));
        return true;
    }
    if (!found.near_found) {
        return false;
    }
    char shown[4 * sizeof found.near + 1] = {};
    if (found.near[0] == '\0') {
        escape_outside_text(found.near + 1, found.near_length - 1, shown, sizeof shown);
        std::snprintf(text, size,
                      "%s listens at a near name, the abstract @%s: %zu bytes after the family where the "
                      "pipe's address has %zu, a name of its own",
                      socket_kind(found.near_type), shown, found.near_length, found.name_length);
    } else {
        std::size_t path_length = found.near_length;
        while (path_length > 0 && found.near[path_length - 1] == '\0') {
            --path_length;
        }
        escape_outside_text(found.near, path_length, shown, sizeof shown);
        std::snprintf(text, size,
                      "%s listens at a near name, the path %s in the file system, where the pipe is an "
                      "abstract name (a zero byte first)",
                      socket_kind(found.near_type), shown);
    }
    return true;
}

connection_acceptance check_pipe_accepted(const char* pipe_path, pipe_handle pipe)
{
    sockaddr_un address{};
    socklen_t length = 0;
    if (!pipe_address(pipe_path, &address, &length)) {
        return connection_acceptance::unknown;
    }
    return accepted_yet(static_cast<int>(pipe), address, length);
}
