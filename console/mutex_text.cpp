#include "console/mutex_text.h"

#include <cstring>

#include "console/console_note.h"
#include "console/peer_text.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/pipe.h"

namespace {

const char* kind_name(mutex_object_kind kind)
{
    switch (kind) {
    case mutex_object_kind::none:
    case mutex_object_kind::regular_file: break;
    case mutex_object_kind::symbolic_link: return "a symbolic link";
    case mutex_object_kind::fifo: return "a FIFO";
    case mutex_object_kind::folder: return "a folder";
    case mutex_object_kind::socket: return "a socket";
    case mutex_object_kind::device: return "a device";
    case mutex_object_kind::event: return "an event";
    case mutex_object_kind::semaphore: return "a semaphore";
    case mutex_object_kind::waitable_timer: return "a waitable timer";
    case mutex_object_kind::file_mapping: return "a file mapping";
    case mutex_object_kind::other: break;
    }
    return "an object of another kind";
}

// A mutex's name as Windows gives it: the namespace's prefix as it is, as a
// pipe's is, the name after it escaped.
void show_mutex_name(const char* name, char* shown, std::size_t size)
{
    const char prefix[] = "Global\\";
    const std::size_t prefix_length =
        std::strncmp(name, prefix, sizeof prefix - 1) == 0 ? sizeof prefix - 1 : 0;
    std::memcpy(shown, name, prefix_length);
    escape_outside_text(name + prefix_length, std::strlen(name + prefix_length), shown + prefix_length,
                        size - prefix_length);
}

void word_windows_absence(const mutex_absence& absence, const char* shown, const char* error, char* text,
                          std::size_t size)
{
    switch (absence.cause) {
    case mutex_absence_cause::not_found:
        format_line(text, size, "there is no mutex %s (ERROR_FILE_NOT_FOUND)", shown);
        return;
    case mutex_absence_cause::other_kind:
        format_line(text, size, "%s is %s, not a mutex (ERROR_INVALID_HANDLE)", shown,
                    kind_name(absence.found));
        return;
    default: format_line(text, size, "the mutex %s cannot be opened: %s", shown, error); return;
    }
}

void word_file_absence(const mutex_absence& absence, const char* shown, const char* error, char* text,
                       std::size_t size)
{
    if (absence.step == mutex_look_step::name) {
        format_line(text, size, "the name is not of the form Global\\NAME");
        return;
    }
    const bool locking = absence.step == mutex_look_step::lock;
    switch (absence.cause) {
    case mutex_absence_cause::none: break;
    case mutex_absence_cause::not_found:
        if (locking) {
            format_line(text, size, "%s is there, but no process holds a lock on it", shown);
        } else {
            format_line(text, size, "there is no %s", shown);
        }
        return;
    case mutex_absence_cause::other_kind:
        format_line(text, size, "%s is %s, not a regular file", shown, kind_name(absence.found));
        return;
    case mutex_absence_cause::no_access: {
        char owner[200] = {};
        word_peer(absence.owner, owner, sizeof owner);
        format_line(text, size, "this user may not open %s, a file of %s with mode %04o (%s)", shown, owner,
                    absence.mode, error);
        return;
    }
    case mutex_absence_cause::other: break;
    }
    format_line(text, size, "%s cannot be %s: %s", shown, locking ? "locked" : "opened", error);
}

} // namespace

void word_mutex_absence(const mutex_absence& absence, char* text, std::size_t size)
{
    char error[256] = {};
    system_error_text(absence.error, error, sizeof error);
    char shown[300] = {};
    if (pipe_platform_naming == pipe_naming::named_pipe) {
        show_mutex_name(absence.where, shown, sizeof shown);
        word_windows_absence(absence, shown, error, text, size);
    } else {
        escape_outside_text(absence.where, std::strlen(absence.where), shown, sizeof shown);
        word_file_absence(absence, shown, error, text, size);
    }
}
