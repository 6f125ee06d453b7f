// The words for what mutex_exists_why found in a mutex's place: one table
// for the client's line beside its warning and the checker's finding.
#pragma once

#include <cstddef>

#include "platform/mutex.h"

// Words absence as one line of printable ASCII in text (size bytes), the
// text that others control escaped: "there is no /dev/shm/NAME.lock".
void word_mutex_absence(const mutex_absence& absence, char* text, std::size_t size);
