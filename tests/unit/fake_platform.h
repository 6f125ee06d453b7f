// A scripted KZR-2 Server behind the platform layer, for testing the server
// link without a real pipe. Written requests queue up like bytes on a real
// connection, and each read answers the oldest one, so exchanges that
// interleave get each other's replies, as they would on the wire. A message
// the server sent unasked waits ahead of every reply until it is read or
// discarded.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "platform/peer.h"
#include "platform/pipe.h"

struct fake_server {
    bool connect_ok = true;
    pipe_refusal_cause refusal_cause = pipe_refusal_cause::no_server; // when connect_ok is false
    std::string refusal_detail = "nothing there";                     // its words (word_refusal)
    pipe_io_result write_result = pipe_io_result::ok; // timed_out: as a write that found no room
    pipe_io_result flush_result = pipe_io_result::ok; // timed_out: as a flush that never returned
    pipe_io_result read_result = pipe_io_result::ok;
    bool echo = true; // reply "echo: " + the request, else fixed_reply
    std::string fixed_reply;
    int write_delay_ms = 0;     // how long a write takes, of the exchange's bound
    int flush_delay_ms = 0;     // how long a flush takes, likewise
    int read_delay_ms = 0;      // widens the window in which exchanges could mix
    bool keeps_sending = false; // unasked messages outlast the drain's bound

    int connects = 0;
    int closes = 0;
    int open_handles = 0;
    int writes = 0; // failed ones too, as last_request
    int flushes = 0;
    int reads = 0;
    std::string last_request;
    std::size_t last_read_limit = 0;
    int last_write_timeout_ms = 0;
    int last_flush_timeout_ms = 0;
    int last_timeout_ms = 0; // the read's
    // Who made each connection to the page, as connection_peer_of tells.
    connection_peer peer{peer_kind::own_user, peer_lookup_failure::none, {"1000", "alice", true}, 0};
    int peer_lookups = 0;
    std::string peer_remote_address; // as the last lookup was given it
    std::deque<std::string> queued;
    std::deque<std::string> unasked;
    std::mutex lock;
};

extern fake_server fake;

// Puts the fake back to a well-behaved server with no history.
void reset_fake();
