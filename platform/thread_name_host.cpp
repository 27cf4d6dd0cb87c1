/*
 * Names the calling thread through pthreads and ignores the result code.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace tolvane::platform {

void set_current_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace tolvane::platform
