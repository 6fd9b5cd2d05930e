// Vars as every host of the module keeps them: strings, array buffers,
// dictionaries and resource vars are reference-counted objects in a table;
// bools, numbers and undefined are plain values.
//
// A host owns one VarTable and hands the shared interface tables below to
// the module; they find the table, and the host's resource counting and
// thread check, through the VarHost that is current.
#ifndef EARSHOT_PLATFORM_SHARED_VARS_H
#define EARSHOT_PLATFORM_SHARED_VARS_H

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ppapi/ppb.h"

namespace platform_shared {

// The object behind a string, array-buffer, dictionary or resource var.
struct VarObject {
  PP_VarType type = PP_VARTYPE_UNDEFINED;
  int refs = 1;
  std::string text;                                     // string
  std::vector<uint8_t> bytes;                           // array buffer (at least 1 byte allocated)
  uint32_t byte_length = 0;
  std::vector<std::pair<std::string, PP_Var>> entries;  // dictionary, in insertion order
  PP_Resource resource = 0;                             // resource var (holds one reference)
};

// What the var functions need from their host.
class VarHost {
 public:
  virtual ~VarHost() = default;
  virtual void check_main(const char* what) = 0;
  virtual void add_ref_resource(PP_Resource resource) = 0;
  virtual void release_resource(PP_Resource resource) = 0;
};

class VarTable {
 public:
  explicit VarTable(VarHost* host) : host_(host) {}
  // A new var of the object's type, holding one reference.
  PP_Var make(VarObject object);
  PP_Var make_string(const char* data, size_t length);
  PP_Var make_array_buffer(const void* bytes, uint32_t length);  // null bytes: zero-filled
  PP_Var make_resource(PP_Resource resource);  // takes a reference to the resource
  // The object behind `v`, or null (values, unknown or released vars).
  VarObject* find(PP_Var v);
  void add_ref(PP_Var v);
  void release(PP_Var v);
  // Sets a dictionary entry; the dictionary takes its own reference.
  bool set_entry(PP_Var dict, PP_Var key, PP_Var value);
  size_t size() const { return objects_.size(); }
  void clear() { objects_.clear(); }

 private:
  VarHost* host_;
  std::unordered_map<int64_t, VarObject> objects_;
  int64_t next_ = 1;
};

// The current host and its table (set by the host while it lives).
void set_current(VarHost* host, VarTable* table);

extern const PPB_Var_1_2 kVarInterface;
extern const PPB_VarDictionary_1_0 kVarDictionaryInterface;
extern const PPB_VarArrayBuffer_1_0 kVarArrayBufferInterface;

}  // namespace platform_shared

#endif
