// What the two files of the Windows checker share (check.cpp, and
// check_owner.cpp on the pipe's owner and descriptor), and nothing else
// uses.
#pragma once

#include "platform/win32/internal.h"
#include "tools/check/check.h"

#include <cstddef>

// The contract's headings (docs/server-contract.md) that failures of both
// files point to.
inline constexpr char trust_section[] = "Windows: whom the client trusts";
inline constexpr char descriptor_section[] = "Windows: the pipe's descriptor";

// ---- check.cpp

// Appends entry to the list of *used bytes in list (size bytes), after ", "
// where it is not the first. An entry that does not fit whole is left out
// and "..." ends the list in its place, for which every entry keeps room;
// gives false then, and the caller appends no more.
bool check_list_append(char* list, std::size_t size, std::size_t* used, const char* entry);

// ---- check_owner.cpp

// The user that the server's process behind pipe runs as, where this user
// may ask.
bool server_process_user(HANDLE pipe, PSID user);

// Reports on the pipe's owner; gives whether the client trusts it.
bool check_owner(HANDLE pipe, PSID owner, PSID server_user, check_report report);

// Reports on whom the pipe's descriptor lets make instances of it.
void check_descriptor(PSID owner, PSID server_user, bool owner_trusted, const ACL* dacl, bool has_dacl,
                      check_report report);
