// What a mutex's existence is, the same on every platform: the answer of
// mutex_exists_why, without its cause.
#include "platform/mutex.h"

bool mutex_exists(const char* name)
{
    mutex_absence absence{};
    return mutex_exists_why(name, &absence);
}
