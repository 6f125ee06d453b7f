// The words for what the pipe's open and exchange found: one table of
// texts, which the client's console lines and the checker's findings both
// use.
#pragma once

#include <cstddef>

#include "platform/pipe.h"

// Words refusal (as pipe_connect of path filled it) as one line of
// printable ASCII in text (size bytes): what was seen and what would be
// accepted, with the text that others control escaped.
void word_refusal(const pipe_refusal& refusal, const char* path, char* text, std::size_t size);

// Words failure (as pipe_last_failure gave it) likewise: the system's text
// for its code, or that the server closed the connection, and why where the
// platform could tell. Gives whether the server closed it unread, as one
// that does not serve this user does.
bool word_pipe_failure(const pipe_failure& failure, char* text, std::size_t size);
