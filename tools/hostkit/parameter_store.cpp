/*
 * Answers the driver's parameter reads from two maps and keeps a record of what was asked. Both
 * getters go through NoteRead first, which decides whether the maps are consulted at all.
 */
#include "parameter_store.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qvkit {

bool ParameterStore::NoteRead(const char* section, const char* key) {
  // A null key counts as a read of another section, so no lookup sees one.
  if (section == nullptr || std::strcmp(section, kSection) != 0 || key == nullptr) {
    ++otherSectionReads;
    return false;
  }
  // Noted before the lookup, so a key that falls back to its default is recorded too.
  if (recordKeysRead) keysRead.push_back(key);
  return true;
}

int32_t ParameterStore::ParamGetInt(const char* section, const char* key, int32_t defaultValue) {
  if (!NoteRead(section, key)) return defaultValue;
  auto found = ints.find(std::string_view(key));
  return found == ints.end() ? defaultValue : found->second;
}

const char* ParameterStore::ParamGetString(const char* section, const char* key, const char* defaultText) {
  if (!NoteRead(section, key)) return defaultText;
  auto found = strings.find(std::string_view(key));
  return found == strings.end() ? defaultText : found->second.c_str();
}

bool ParameterStore::KeyWasRead(const std::string& key) const {
  return std::find(keysRead.begin(), keysRead.end(), key) != keysRead.end();
}

}  // namespace qvkit
