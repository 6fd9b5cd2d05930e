/* Module side of the plug-in platform: the three entry points a module
 * exports and the two interfaces the host asks it for.
 *
 * Start-up: the host calls PPP_InitializeModule once with its interface
 * lookup, asks PPP_GetInterface for "PPP_Instance;1.1" and
 * "PPP_Messaging;1.0", and calls DidCreate for an instance on a page. Every
 * call arrives on the host's main thread.
 */
#ifndef EARSHOT_PLATFORM_PPAPI_PPP_H
#define EARSHOT_PLATFORM_PPAPI_PPP_H

#include "platform/ppapi/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPP_INSTANCE_INTERFACE_1_1 "PPP_Instance;1.1"
#define PPP_MESSAGING_INTERFACE_1_0 "PPP_Messaging;1.0"

typedef int32_t (*PPP_InitializeModule_Func)(PP_Module module, PPB_GetInterface get_browser_interface);
typedef void (*PPP_ShutdownModule_Func)(void);
typedef const void* (*PPP_GetInterface_Func)(const char* interface_name);

/* The module's entry table, as the platform's start routine receives it. */
struct PP_StartFunctions {
  PPP_InitializeModule_Func Initialize;
  PPP_ShutdownModule_Func Shutdown;
  PPP_GetInterface_Func GetInterface;
};

/* The entry points every module defines. */
int32_t PPP_InitializeModule(PP_Module module, PPB_GetInterface get_browser_interface);
void PPP_ShutdownModule(void);
const void* PPP_GetInterface(const char* interface_name);

/* "PPP_Instance;1.1". */
typedef struct PPP_Instance_1_1 {
  PP_Bool (*DidCreate)(PP_Instance instance, uint32_t argc, const char* argn[],
                       const char* argv[]);
  void (*DidDestroy)(PP_Instance instance);
  void (*DidChangeView)(PP_Instance instance, PP_Resource view);
  void (*DidChangeFocus)(PP_Instance instance, PP_Bool has_focus);
  PP_Bool (*HandleDocumentLoad)(PP_Instance instance, PP_Resource url_loader);
} PPP_Instance_1_1;

/* "PPP_Messaging;1.0". The message carries one reference, which the
 * module owns and drops when it is done with it. */
typedef struct PPP_Messaging_1_0 {
  void (*HandleMessage)(PP_Instance instance, struct PP_Var message);
} PPP_Messaging_1_0;

#ifdef __cplusplus
}
#endif

#endif
