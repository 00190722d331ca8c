/*
 * Unloads a library when its owner goes.
 */
#include "frame/owners.h"

#include <dlfcn.h>

#include "frame/log.h"

namespace velk::frame {

void DlClose::operator()(void *handle) const {
  if (dlclose(handle) != 0) {
    // Read once: dlerror clears the message it returns.
    const char *why = dlerror();
    VELK_LOG_DEBUG("%s:%d dlclose got failure. %s", source, __LINE__, why ? why : "");
  }
}

}  // namespace velk::frame
