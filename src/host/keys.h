// The driver's configuration keys as the driver reads them: each read takes its default from the
// public table (quorvane/driver_keys.h), and a key is named by a text checked against that table
// when the driver is compiled.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/host_ops.h"
#include "quorvane/driver_keys.h"

namespace qv {

struct IntKey {
  const char* name;
  int kind;
  int32_t defaultValue;
  int32_t low;
  int32_t high;
  int scope;
};

struct TextKey {
  const char* name;
  const char* defaultText;
  int scope;
};

#define QV_INT_KEY_(name, kind, defaultValue, low, high, scope) IntKey{#name, kind, defaultValue, low, high, scope},
#define QV_TEXT_KEY_(name, defaultText, scope) TextKey{#name, defaultText, scope},
inline constexpr IntKey kIntKeys[] = {QV_DRIVER_INT_KEY_LIST(QV_INT_KEY_)};
inline constexpr TextKey kTextKeys[] = {QV_DRIVER_TEXT_KEY_LIST(QV_TEXT_KEY_)};
#undef QV_INT_KEY_
#undef QV_TEXT_KEY_

// The key of that name; a name the table does not hold does not compile.
consteval const IntKey& Key(std::string_view name) {
  for (const IntKey& key : kIntKeys) {
    if (name == key.name) return key;
  }
  throw "not a key of the driver";
}
consteval const TextKey& Text(std::string_view name) {
  for (const TextKey& key : kTextKeys) {
    if (name == key.name) return key;
  }
  throw "not a text key of the driver";
}

// The key's value from the host's parameter store, its default when the store has none.
inline int32_t ReadInt(const IntKey& key) { return host::ParamGetInt(key.name, key.defaultValue); }
inline int32_t ReadInt(const IntKey& key, int32_t defaultValue) { return host::ParamGetInt(key.name, defaultValue); }
// A flag: 1 for any value but 0.
inline int16_t ReadFlag(const IntKey& key) { return ReadInt(key) != 0 ? 1 : 0; }
inline void ReadText(const TextKey& key, char* out, size_t outSize) {
  host::ParamGetString(key.name, key.defaultText, out, outSize);
}

}  // namespace qv
