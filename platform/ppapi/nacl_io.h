/* The POSIX file layer over the host's file systems.
 *
 * After nacl_io_init_ppapi, a module mounts a host file system with the
 * standard mount() call and then uses the C library's fopen, fread, fwrite,
 * fseek, ftell, fclose, rename and remove on paths below the mount point.
 *
 *   nacl_io_init_ppapi(instance, get_browser_interface);
 *   mount("", "/persistent", "html5fs", 0, "type=PERSISTENT,expected_size=1048576");
 *   FILE* f = fopen("/persistent/settings", "w");
 *
 * File system types: "html5fs" (the page's storage; data
 * "type=PERSISTENT,..." keeps files across page loads). mount returns 0, or
 * -1 with errno set when the host has no such storage; opening a file below
 * a mount point whose storage is unavailable fails.
 */
#ifndef EARSHOT_PLATFORM_PPAPI_NACL_IO_H
#define EARSHOT_PLATFORM_PPAPI_NACL_IO_H

#include <sys/mount.h>

#include "platform/ppapi/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ties the file layer to an instance and the host's interfaces. 0 on success. */
int nacl_io_init_ppapi(PP_Instance instance, PPB_GetInterface get_interface);

#ifdef __cplusplus
}
#endif

#endif
