// The handles that the platform layer gives, and their empty values, apart
// from the services that make them: a file that only keeps a handle needs
// nothing else.
#pragma once

#include <cstdint>

// Handles are plain integers so that both platforms fit: a file descriptor
// here, a HANDLE there. Each kind has an explicit empty value.
using pipe_handle = std::intptr_t;
using mutex_handle = std::intptr_t;

constexpr pipe_handle invalid_pipe_handle = -1; // INVALID_HANDLE_VALUE on Win32
constexpr mutex_handle null_mutex_handle = 0;
