// The host's parameter store for an in-process host: integers and texts of the driver's section,
// and the keys the driver read, in order.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvkit {

class ParameterStore {
 public:
  static constexpr const char* kSection = "QUORVANE";

  // A key of the section, or its default; a read of any other section gets its default and is
  // counted in otherSectionReads. An integer key is not a text key, nor the other way round.
  int32_t ParamGetInt(const char* section, const char* key, int32_t defaultValue);
  // The text stays valid until the key is set again.
  const char* ParamGetString(const char* section, const char* key, const char* defaultText);
  bool KeyWasRead(const std::string& key) const;

  std::map<std::string, int32_t, std::less<>> ints;
  std::map<std::string, std::string, std::less<>> strings;
  // Keys read, in order, unless recordKeysRead is off (the fuzz targets, whose every input reads the
  // keys again).
  std::vector<std::string> keysRead;
  bool recordKeysRead = true;
  int otherSectionReads = 0;

 private:
  bool NoteRead(const char* section, const char* key);
};

}  // namespace qvkit
