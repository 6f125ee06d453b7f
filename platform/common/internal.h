// What the two platforms' parts of the layer share, and beyond them only the
// checker's parts (tools/check/) use: the forms of the names that the
// client is given, and the filling of a refusal.
#pragma once

#include "platform/pipe.h"

// A pipe's path and a mutex's name are given in their Windows forms on
// every platform; the POSIX layer maps them onto its own objects.
inline constexpr char pipe_prefix[] = "\\\\.\\pipe\\";
inline constexpr char mutex_prefix[] = "Global\\";

// Sets why (zero-filled by the open's start, or filled with what the open
// saw) to the failed step, and gives invalid_pipe_handle.
inline pipe_handle refuse(pipe_refusal* why, pipe_refusal_cause cause, pipe_open_step step,
                          unsigned long error = 0)
{
    why->cause = cause;
    why->step = step;
    why->error = error;
    return invalid_pipe_handle;
}
