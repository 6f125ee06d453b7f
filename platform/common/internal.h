// What the two platforms' parts of the layer share, and beyond them only the
// checker's parts (tools/check/) use: the forms of the names that the
// client is given, and the start of every refusal's detail.
#pragma once

#include "platform/pipe.h"

// A pipe's path and a mutex's name are given in their Windows forms on
// every platform; the POSIX layer maps them onto its own objects.
inline constexpr char pipe_prefix[] = "\\\\.\\pipe\\";
inline constexpr char mutex_prefix[] = "Global\\";

// Sets why's cause and gives its detail to fill, with snprintf and
// pipe_refusal_detail_size.
inline char* refusal_detail(pipe_refusal* why, pipe_refusal_cause cause)
{
    *why = pipe_refusal{};
    why->cause = cause;
    return why->detail;
}
