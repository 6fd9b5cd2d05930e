/* Basic types of the plug-in platform: handles, booleans, vars, completion
 * callbacks and result codes.
 *
 * This is the contract between the module in plugin/ and every host that
 * runs it (platform/native/ in-process, platform/web/ in a browser). It holds
 * exactly what the module uses; a host implements the tables of ppb.h over
 * these types, and the module implements those of ppp.h.
 */
#ifndef EARSHOT_PLATFORM_PPAPI_PP_TYPES_H
#define EARSHOT_PLATFORM_PPAPI_PP_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A module loaded by the host, an instance of it on a page, and a resource
 * (track, buffer, loader, message loop...) that the host owns. 0 is never a
 * valid handle. */
typedef int32_t PP_Module;
typedef int32_t PP_Instance;
typedef int32_t PP_Resource;

typedef enum { PP_FALSE = 0, PP_TRUE = 1 } PP_Bool;

/* Result codes of asynchronous calls and completions. Success is 0 (or a
 * positive byte count where a call says so); failures are negative. */
enum {
  PP_OK = 0,
  PP_OK_COMPLETIONPENDING = -1, /* the completion callback will run later */
  PP_ERROR_FAILED = -2,         /* unspecified failure (network error, ...) */
  PP_ERROR_ABORTED = -3,        /* the operation was cancelled or its source ended */
  PP_ERROR_BADARGUMENT = -4,
  PP_ERROR_BADRESOURCE = -5,    /* not a resource of the expected kind */
  PP_ERROR_NOMEMORY = -8,
  PP_ERROR_INPROGRESS = -11,    /* an earlier call of the same kind is still pending */
  PP_ERROR_FILENOTFOUND = -20
};

/* Type tag of a var. String, array-buffer and resource vars carry a
 * reference-counted object of the host's, named by value.as_id. */
typedef enum {
  PP_VARTYPE_UNDEFINED = 0,
  PP_VARTYPE_NULL = 1,
  PP_VARTYPE_BOOL = 2,
  PP_VARTYPE_INT32 = 3,
  PP_VARTYPE_DOUBLE = 4,
  PP_VARTYPE_STRING = 5,
  PP_VARTYPE_OBJECT = 6,
  PP_VARTYPE_ARRAY = 7,
  PP_VARTYPE_DICTIONARY = 8,
  PP_VARTYPE_ARRAY_BUFFER = 9,
  PP_VARTYPE_RESOURCE = 10
} PP_VarType;

union PP_VarValue {
  PP_Bool as_bool;
  int32_t as_int;
  double as_double;
  int64_t as_id;
};

/* A value passed between module and page. The undefined var is all zero. */
struct PP_Var {
  PP_VarType type;
  int32_t padding;
  union PP_VarValue value;
};

static inline struct PP_Var PP_MakeUndefined(void) {
  struct PP_Var v;
  v.type = PP_VARTYPE_UNDEFINED;
  v.padding = 0;
  v.value.as_id = 0;
  return v;
}

static inline struct PP_Var PP_MakeBool(PP_Bool value) {
  struct PP_Var v = PP_MakeUndefined();
  v.type = PP_VARTYPE_BOOL;
  v.value.as_bool = value;
  return v;
}

static inline struct PP_Var PP_MakeInt32(int32_t value) {
  struct PP_Var v = PP_MakeUndefined();
  v.type = PP_VARTYPE_INT32;
  v.value.as_int = value;
  return v;
}

/* A completion: func(user_data, result) runs once, on the thread that made
 * the call (for the module: the main thread). */
typedef void (*PP_CompletionCallback_Func)(void* user_data, int32_t result);

struct PP_CompletionCallback {
  PP_CompletionCallback_Func func;
  void* user_data;
  int32_t flags; /* always 0 here: the callback is required */
};

static inline struct PP_CompletionCallback PP_MakeCompletionCallback(
    PP_CompletionCallback_Func func, void* user_data) {
  struct PP_CompletionCallback cc;
  cc.func = func;
  cc.user_data = user_data;
  cc.flags = 0;
  return cc;
}

/* The host's interface lookup: the table for an interface string such as
 * "PPB_Var;1.2", or null when the host has none. */
typedef const void* (*PPB_GetInterface)(const char* interface_name);

#ifdef __cplusplus
}
#endif

#endif
