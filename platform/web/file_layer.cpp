// The module's view of files on the browser host: the C library's file calls
// work on Emscripten's file system as they are; only the mount of the page's
// storage is ours.
#include <errno.h>
#include <string.h>

#include "platform/ppapi/nacl_io.h"
#include "platform/web/host_internal.h"

extern "C" int nacl_io_init_ppapi(PP_Instance, PPB_GetInterface) { return 0; }

// The page prepares its storage (IndexedDB behind Emscripten's file system)
// before the module starts; a mount of "html5fs" finds it in place, or
// fails when the page has none.
extern "C" int mount(const char*, const char* target, const char* type, unsigned long,
                     const void*) {
  if (!target || !type || strcmp(type, "html5fs") != 0) {
    errno = ENODEV;
    return -1;
  }
  if (!earshot_js_storage(target)) {
    errno = ENODEV;
    return -1;
  }
  return 0;
}
