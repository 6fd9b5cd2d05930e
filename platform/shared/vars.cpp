// The var table and the var interfaces every host hands to the module.
#include "platform/shared/vars.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace platform_shared {

namespace {

// Set together by set_current; every interface function below reaches the var table only through
// these two.
VarHost* g_host = nullptr;
VarTable* g_table = nullptr;

// Every interface call passes through here: with no host current it prints `what` and aborts, and
// otherwise the host's check_main may abort a call made off its main thread.
VarTable& table(const char* what) {
  if (!g_host || !g_table) {
    fprintf(stderr, "platform: %s called with no host alive\n", what);
    abort();
  }
  g_host->check_main(what);
  return *g_table;
}

// --- PPB_Var ----------------------------------------------------------------

void var_release(PP_Var v) { table("PPB_Var.Release").release(v); }

PP_Var var_from_utf8(const char* data, uint32_t len) {
  return table("PPB_Var.VarFromUtf8").make_string(data, len);
}

// The pointer points into the table's own string, so it lasts only while the var keeps a live
// reference. A non-string or unknown var gives null and a length of 0.
const char* var_to_utf8(PP_Var v, uint32_t* len) {
  VarObject* o = v.type == PP_VARTYPE_STRING ? table("PPB_Var.VarToUtf8").find(v) : nullptr;
  if (len) *len = o ? static_cast<uint32_t>(o->text.size()) : 0;
  return o ? o->text.c_str() : nullptr;
}

// Only resource vars count: any other var, or one whose object holds resource 0, yields 0 and adds
// no reference.
PP_Resource var_to_resource(PP_Var v) {
  VarObject* o = v.type == PP_VARTYPE_RESOURCE ? table("PPB_Var.VarToResource").find(v) : nullptr;
  if (!o || o->resource == 0) return 0;
  g_host->add_ref_resource(o->resource);  // the caller's own reference
  return o->resource;
}

// --- PPB_VarDictionary ------------------------------------------------------------

PP_Var dictionary_create() {
  VarObject o;
  o.type = PP_VARTYPE_DICTIONARY;
  return table("PPB_VarDictionary.Create").make(std::move(o));
}

PP_Bool dictionary_set(PP_Var dict, PP_Var key, PP_Var value) {
  return table("PPB_VarDictionary.Set").set_entry(dict, key, value) ? PP_TRUE : PP_FALSE;
}

// --- PPB_VarArrayBuffer -----------------------------------------------------------

PP_Var array_buffer_create(uint32_t size) {
  // Null bytes give a zero-filled buffer of `size` bytes.
  return table("PPB_VarArrayBuffer.Create").make_array_buffer(nullptr, size);
}

PP_Bool array_buffer_byte_length(PP_Var v, uint32_t* length) {
  VarObject* o = v.type == PP_VARTYPE_ARRAY_BUFFER ? table("PPB_VarArrayBuffer.ByteLength").find(v)
                                                   : nullptr;
  if (!o || !length) return PP_FALSE;
  *length = o->byte_length;
  return PP_TRUE;
}

// The pointer is the buffer's own storage, so writes through it change the var in place. A
// zero-length buffer still maps to its one allocated byte.
void* array_buffer_map(PP_Var v) {
  VarObject* o = v.type == PP_VARTYPE_ARRAY_BUFFER ? table("PPB_VarArrayBuffer.Map").find(v) : nullptr;
  return o ? o->bytes.data() : nullptr;
}

// Nothing needs undoing after Map; the call still runs the host and thread checks.
void array_buffer_unmap(PP_Var) { table("PPB_VarArrayBuffer.Unmap"); }

}  // namespace

// These are positional initializers, so the order must match the member order of each PPB struct
// in ppb.h.
const PPB_Var_1_2 kVarInterface = {var_release, var_from_utf8, var_to_utf8, var_to_resource};
const PPB_VarDictionary_1_0 kVarDictionaryInterface = {dictionary_create, dictionary_set};
const PPB_VarArrayBuffer_1_0 kVarArrayBufferInterface = {
    array_buffer_create, array_buffer_byte_length, array_buffer_map, array_buffer_unmap};

void set_current(VarHost* host, VarTable* t) {
  g_host = host;
  g_table = t;
}

// Ids come from a counter starting at 1, so no two vars share one and a released id is not handed
// out again. The type is stored with the object so that find can reject a var whose id matches but
// whose type does not.
PP_Var VarTable::make(VarObject object) {
  PP_Var v = PP_MakeUndefined();
  v.type = object.type;
  v.value.as_id = next_++;
  objects_.emplace(v.value.as_id, std::move(object));
  return v;
}

PP_Var VarTable::make_string(const char* data, size_t length) {
  VarObject o;
  o.type = PP_VARTYPE_STRING;
  if (length) o.text.assign(data, length);
  return make(std::move(o));
}

PP_Var VarTable::make_array_buffer(const void* bytes, uint32_t length) {
  VarObject o;
  o.type = PP_VARTYPE_ARRAY_BUFFER;
  // At least one byte is allocated so bytes.data() points at storage even for length 0, while
  // byte_length keeps the real size: length 0 gives bytes of size 1 and byte_length 0.
  o.bytes.assign(length ? length : 1, 0);
  if (bytes && length) memcpy(o.bytes.data(), bytes, length);
  o.byte_length = length;
  return make(std::move(o));
}

// The var owns one host reference to the resource, which release gives back when the var dies.
PP_Var VarTable::make_resource(PP_Resource resource) {
  VarObject o;
  o.type = PP_VARTYPE_RESOURCE;
  o.resource = resource;
  host_->add_ref_resource(resource);
  return make(std::move(o));
}

VarObject* VarTable::find(PP_Var v) {
  // Undefined, null, bool, int32 and double sort below string in PP_VarType and have no object.
  if (v.type < PP_VARTYPE_STRING) return nullptr;
  auto it = objects_.find(v.value.as_id);
  if (it == objects_.end() || it->second.type != v.type) return nullptr;
  return &it->second;
}

void VarTable::add_ref(PP_Var v) {
  if (VarObject* o = find(v)) ++o->refs;
}

void VarTable::release(PP_Var v) {
  auto it = v.type >= PP_VARTYPE_STRING ? objects_.find(v.value.as_id) : objects_.end();
  if (it == objects_.end() || it->second.type != v.type) return;
  // Objects start with refs 1 from make, so the last release brings the count to 0.
  if (--it->second.refs > 0) return;
  // The object is moved out and erased before its entries are released, so the recursive releases
  // see a table that no longer holds it.
  VarObject dead = std::move(it->second);
  objects_.erase(it);
  for (auto& entry : dead.entries) release(entry.second);
  if (dead.resource) host_->release_resource(dead.resource);
}

bool VarTable::set_entry(PP_Var dict, PP_Var key, PP_Var value) {
  VarObject* d = dict.type == PP_VARTYPE_DICTIONARY ? find(dict) : nullptr;
  VarObject* k = key.type == PP_VARTYPE_STRING ? find(key) : nullptr;
  if (!d || !k) return false;
  // A value type passes without a lookup, but an object value must be live, so the dictionary
  // never stores a var the table doesn't know.
  if (value.type >= PP_VARTYPE_STRING && !find(value)) return false;
  // The reference is taken before the old entry is released, so setting a key again to the var it
  // already holds never drops that var's count to zero in between.
  add_ref(value);
  // Keys are compared by text in a linear scan, and a replaced entry keeps its place in insertion
  // order.
  for (auto& entry : d->entries) {
    if (entry.first == k->text) {
      PP_Var old = entry.second;
      entry.second = value;
      release(old);
      return true;
    }
  }
  // The key's text is copied; the key var itself gains no reference.
  d->entries.emplace_back(k->text, value);
  return true;
}

}  // namespace platform_shared
