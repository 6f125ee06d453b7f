// A service's mutex on Windows: LocalSystem's alone.
#include "tools/serving/service_mutex.h"

#include "platform/win32/internal.h"

// After windows.h, which it needs.
#include <sddl.h>

mutex_handle mutex_create_system_only(const char* name)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("O:SYD:P(A;;GA;;;SY)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return null_mutex_handle;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    const HANDLE mutex = CreateMutexA(&attributes, FALSE, name);
    LocalFree(descriptor);
    return from_handle(mutex);
}
