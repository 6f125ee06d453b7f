// The names and bounds that the client, the KZR-2 Server and the tools
// agree on (docs/server-contract.md), each written here once.
#pragma once

#include <cstddef>

// The server's pipe and the two programs' mutexes, in their Windows forms
// on every platform.
inline constexpr char server_pipe_path[] = "\\\\.\\pipe\\KZR-2";
inline constexpr char server_mutex_name[] = "Global\\KZR-2 Server";
inline constexpr char client_mutex_name[] = "Global\\KZR-2 Client";

// The page's port, on 127.0.0.1 and [::1].
constexpr int client_port = 49374;

// At most this many bytes of a POST's body are read, of a request text
// sent, and of a reply taken.
constexpr std::size_t body_limit = 1023;
constexpr std::size_t request_limit = 255;
constexpr std::size_t reply_limit = 511;

// One exchange's bound: the write, the flush and the read together.
constexpr int reply_timeout_ms = 30000;
