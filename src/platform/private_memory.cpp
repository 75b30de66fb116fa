#include "platform/private_memory.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <string_view>

void Keep_memory_private() {
  const char* debuggable = std::getenv(kDebuggableVariable);
  if (debuggable != nullptr && std::string_view(debuggable) == "1") return;
  // It cannot fail for a process of its own; there would be nothing to do.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
