// What the Win32 parts of the layer share, and beyond them only the Win32
// part of the serving end (tools/serving/win32/) uses: windows.h as the
// whole layer includes it, the handles' forms, and the helpers of two or
// more concerns, each defined in the file named above it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/trust.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// A pipe_handle or mutex_handle holds a HANDLE's bits.
inline HANDLE to_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
inline std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// ---- pipe_connect.cpp: the paths that both ends take

// Whether path is "\\.\pipe\NAME" and nothing that Windows folds into a
// file or a device.
bool is_pipe_path(const char* path);

// ---- trust.cpp: the trust rule's parts that the pipe's ends apply

// The SID of the user this process runs as, copied into sid (at least
// SECURITY_MAX_SID_SIZE bytes).
bool own_user_sid(PSID sid);

// Whether a pipe owned by owner may be the KZR-2 Server's.
bool sid_is_trusted(PSID owner);

// The owner of an open pipe, read through our own handle (READ_CONTROL), so
// it is the object we are connected to. owner is copied into a buffer of
// SECURITY_MAX_SID_SIZE bytes; *has_owner is false for a pipe without one.
// Gives the error of the read, ERROR_SUCCESS when it worked.
DWORD pipe_owner(HANDLE pipe, PSID owner, bool* has_owner);

// A SID as text ("S-1-5-18"); empty where it cannot be converted.
void sid_text(PSID sid, char* text, std::size_t size);

// Fills peer with sid as the trust rule judges it, and its account's name;
// an empty identity where the SID cannot be converted.
void judge_sid(PSID sid, pipe_peer* peer);

// ---- internal.cpp

// The system's text for an error, one line, escaped: it may be in any
// language and code page.
void error_text(DWORD error, char* text, std::size_t size);

// Whether a row of the table of TCP connections (a MIB_TCP_STATE) is in
// its close: under way, or done but for the wait of TIME_WAIT.
bool tcp_close_under_way(DWORD state);
