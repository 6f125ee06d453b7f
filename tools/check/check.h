// Checks of a KZR-2 Server against its contract (kzr2-check-server): the
// tool's policy over the platform layer's primitives, implemented in
// posix/check*.cpp and win32/check*.cpp beside this header. They judge the
// server with the client's own open and trust rule.
#pragma once

#include "platform/handles.h"

enum class check_verdict { ok, fail, note };

// The contract's headings (docs/server-contract.md), and the fixes, that
// the checks of both platforms and the program's exchanges share.
inline constexpr char who_section[] = "Who may connect";
inline constexpr char serving_section[] = "Linux: serving each connection";
inline constexpr char serve_fix[] =
    "serve this user: a server run by a user serves that user and root, one run as root every local user, "
    "unless it narrows that on purpose";
inline constexpr char serving_fix[] =
    "keep accepting while connections are open, and serve each connection on its own (a thread for each, "
    "or one poll loop over the listener and every connection)";

// One finding. name: the check, a few fixed words ("pipe", "mutex", ...).
// seen: what was found, in one line; text of others in it (account names,
// the system's messages) is escaped with escape_outside_text. fix: for a failure, what the server
// must do, and section: the heading of the contract document that says so;
// both nullptr otherwise.
using check_report = void (*)(check_verdict verdict, const char* name, const char* seen, const char* fix,
                              const char* section);

// Checks from outside, as a user who will run the client, the server that
// serves pipe_path and holds mutex_name, and reports each finding in turn.
// Writes nothing to the pipe as this user: every connection of its own is
// closed unwritten. Where it connects as another user to see that user
// turned away (POSIX, as root), it sends a request of its own (never a
// text of the user's) beside a silent connection where other_user_request
// is true, and only to the server that it judged.
void check_server(const char* pipe_path, const char* mutex_name, bool other_user_request,
                  check_report report);

// Whether the server has accepted pipe, a connection that pipe_connect
// gave, or left it waiting in the listener's queue; unknown where no queue
// can be seen (Windows).
enum class connection_acceptance { accepted, waiting, unknown };
connection_acceptance check_pipe_accepted(const char* pipe_path, pipe_handle pipe);
