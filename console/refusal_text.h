// The words for what pipe_connect found: one table of texts, which the
// client's console line and the checker's findings both use.
#pragma once

#include <cstddef>

#include "platform/pipe.h"

// Words why (as pipe_connect of path filled it) as one line of printable
// ASCII in text (size bytes): what was seen and what would be accepted,
// with the text that others control escaped.
void word_refusal(const pipe_refusal& why, const char* path, char* text, std::size_t size);
