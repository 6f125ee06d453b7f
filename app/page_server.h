// The page server's hold on its addresses, from before its start to after
// its stop: 127.0.0.1:49374, which it serves, and [::1]:49374, which it
// serves where the library can and otherwise keeps from anyone else.
#pragma once

#include <cstddef>

struct mg_callbacks;
struct mg_context;

// Why the start failed; a field left empty, false or 0 was not found.
struct start_failure {
    char address[64];       // the address that could not be served
    char connection[48];    // the other end of another program's connection there
    bool tables_unreadable; // the system's tables of connections could not be read
    char bound[48];         // the address of another program's socket only bound there
    unsigned bound_uid;     // that socket's owner
    int bound_list_error;   // the system's code where the list of such sockets could not be read
};

// Claims [::1] and starts the library on the loopback addresses with the
// given callbacks and options, whose listening_ports value is written into
// listening_ports (listening_ports_size bytes). Serves only once both
// addresses are ours and no other program has a socket on either.
// Gives the running server, or null with *failure filled in, having let go
// of whatever it claimed.
mg_context* start_page_server(const mg_callbacks* callbacks, const char** options, char* listening_ports,
                              std::size_t listening_ports_size, start_failure* failure);

// mg_stop, with the library's listening thread woken so that the stop need
// not wait for its poll to end, then lets go of the addresses.
void stop_page_server(mg_context* server_context);

// One try at an address: done (ours, or nothing there to take), lingering
// (only closed connections that end by themselves stand in the way), or
// taken (a program's socket).
enum class address_try { done, lingering, taken };

// Calls try_once(context) until it gives done or taken; while it gives
// lingering, again every interval_ms, for at most bound_ms, having said
// once on standard error that it waits for address. Gives the last outcome:
// lingering when the bound ran out.
address_try wait_out_lingering(const char* address, address_try (*try_once)(void*), void* context,
                               int bound_ms, int interval_ms);
