// The two signals between the client and the KZR-2 Server, carried by the
// existence of named mutexes.
#pragma once

#include "platform/handles.h"

// The caption of the client's message boxes: the warning and a start failure.
extern const char client_caption[];

// The client's mutex while announce_client holds it; null otherwise.
extern mutex_handle client_mutex;

// Warns, and waits for the warning to be dismissed, when the server's mutex
// does not exist, with a line on standard error that names what was found
// in its place. Takes no lasting hold of it.
void check_server_presence();

// Creates the client's mutex, not owned, and holds it until release_client.
// A mutex of that name held by another client is simply shared. A failed
// creation leaves client_mutex null, and the client runs on, having said
// why on standard error.
void announce_client();

// Lets go of the client's mutex.
void release_client();
