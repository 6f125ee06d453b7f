// The words for the accounts that the platform layer judged: a peer, and
// whom the trust rules accept. One place for the client's console lines
// and the checker's findings.
#pragma once

#include <cstddef>

#include "platform/trust.h"

// The account of peer as the platform names it: "alice (uid 1000)" or
// "uid 1000" (POSIX), "S-1-5-18 (NT AUTHORITY\SYSTEM)" or the SID alone
// (Windows); for an empty identity, that it could not be read.
void word_peer(const pipe_peer& peer, char* text, std::size_t size);

// Whom a list of trusted peers (the own user first) names: "root (uid 0)
// alone", "its own user alice (uid 1000) or root (uid 0)", the well-known
// accounts of Windows by their names.
void word_trusted_peers(const pipe_peer* peers, std::size_t count, char* text, std::size_t size);

// word_trusted_peers of pipe_trusted_peers' list.
void word_pipe_trusted_peers(char* text, std::size_t size);
