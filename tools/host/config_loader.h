// Reading a configuration file. The loader reads [QUORVANE], [channel:NAME] and [tag:NAME] itself; a
// command that reads sections of its own (the gateway's [mqtt] and [http]) hands it a reader for each.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ini_store.h"
#include "tag_config.h"

namespace qvhost {

// One section as its reader sees it: its keys by their lower-case names (the later line winning), and
// the "FILE:LINE: [SECTION]: " that its messages start with. A key is asked for by its lower-case
// name; Int also takes it as its message spells it ("ScanRate").
class SectionKeys {
 public:
  SectionKeys(const std::string& path, std::string section, int line, std::map<std::string, IniValue> keys);
  // The section's name as the messages give it.
  const std::string& Section() const { return section_; }
  // The line of the section's first header.
  int Line() const { return line_; }
  const std::map<std::string, IniValue>& Keys() const { return keys_; }
  bool Has(const char* key) const { return keys_.count(key) > 0; }
  // The key's value; empty when it is not given.
  std::string Text(const char* key) const;
  // The key's line, or the section's when it is not given.
  int LineOf(const char* key) const;
  // "FILE:LINE: ".
  std::string At(int line) const;
  // "FILE:LINE: [SECTION]: " at the key's line (the section's when the key is not given).
  std::string Where(const char* key) const { return At(LineOf(key)) + "[" + section_ + "]: "; }
  // "FILE:LINE: [SECTION]: " at the section's line.
  std::string Where() const { return At(line_) + "[" + section_ + "]: "; }
  // A number from low to high, as a user types it, into out when the key is given; false with a
  // message for anything else. key is spelled as the message gives it.
  bool Int(const char* key, long low, long high, long& out, std::string& error) const;
  // False with a message (and the known key it may have been meant for) for a key not in known.
  bool OnlyKnown(const std::vector<std::string>& known, std::string& error) const;
  // Yes or no into out when the key is given a value; false with a message for anything else.
  bool YesNo(const char* key, bool& out, std::string& error) const;

 private:
  const std::string& path_;
  std::string section_;
  int line_;
  std::map<std::string, IniValue> keys_;
};

// The message for a value that is not a yes or a no: "KEY = 'TEXT' is not yes/no, ...".
std::string NotYesNo(const std::string& key, const std::string& text);

// A section kind of a command's own. Its name is matched ignoring case; a section given twice or a
// key given twice in it is refused, as in [channel:] and [tag:].
struct SectionReader {
  std::string name;  // in lower case: "mqtt"
  std::function<bool(const SectionKeys& keys, std::string& error)> read;
};

// Reads [channel:NAME] and [tag:NAME] sections (and ScanRate and UnitRetryTime in [QUORVANE]), and
// hands each section a reader is given for to that reader; section kinds and keys match ignoring case.
// False with a "file:line: " message for a missing file, an unknown key, a value that does not parse, a
// section given twice, or a tag on a unit its channel does not list. An unknown [QUORVANE] key or
// section is a warning in config.warnings, or with strict an error.
bool LoadConfig(const std::string& path, Config& config, std::string& error, bool strict = false,
                const std::vector<SectionReader>& readers = {});

}  // namespace qvhost
