// The client's channel to the KZR-2 Server: one connection over the server's
// pipe, opened on first use and kept across exchanges.
#pragma once

#include <cstddef>
#include <mutex>

#include "contract/contract.h"
#include "platform/handles.h"

constexpr std::size_t reply_buffer_size = reply_limit + 1;

extern pipe_handle server_pipe;
extern std::mutex pipe_lock;

// Sends request_text (zero-terminated) and fills reply, a buffer of
// reply_buffer_size bytes, with the server's zero-terminated reply or with
// one of the failure texts. Exchanges run one at a time; a failed one drops
// the connection and the next exchange opens a new one.
void send_to_server(const char* request_text, char* reply);

// Makes every exchange that has not yet reached the server give up at once,
// for the stop: the page server writes nothing more by then, and a queue of
// submissions behind a silent server would otherwise hold the stop for 30
// seconds each.
void stop_server_link();

// Closes the connection, if open, at the end of the process, once nothing
// can call send_to_server any more.
void close_server_pipe();
