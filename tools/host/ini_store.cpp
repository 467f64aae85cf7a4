// Reading an INI file as the SCADA host's store reads it, and the host's parameter store of the
// [QUORVANE] keys.
#include "ini_store.h"

#include <ini.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "driver_key_ranges.h"
#include "host.h"
#include "typed_text.h"

namespace qvhost {
namespace {

// Feeds the INI library one line at a time, counting lines, and stops at a line it could not
// take whole.
struct IniLines {
  FILE* file = nullptr;
  IniSections* sections = nullptr;
  std::vector<IniSectionRun>* runs = nullptr;
  std::string runSection;  // the section of the latest key
  int headerLine = 0;      // the line of the latest section header
  int line = 0;
  int overlongLine = 0;
  int longestLine = 0;
  // What the lines look like, seen before the library takes them: an indented line under a key is
  // the library's continuation of that key's value, which replaces the value unseen; it is refused.
  bool afterKey = false;  // the latest line that was not blank or a comment held a key
  int keyLine = 0;
  std::string keyName;
  int continuationLine = 0;
  int badLine = 0;  // the first line that is not INI, and why
  std::string badReason;
  // The library keeps a section's name to a length of its own: a longer one, cut, would be read as
  // another section's. The name as written, to compare with what the library gives.
  std::string headerName;
  int cutSectionLine = 0;
  size_t cutSectionKept = 0;
};

// Sorts one line (without its line end) as the library will take it, noting what it refuses.
bool NoteIniLine(IniLines& lines, const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos || text[first] == ';' || text[first] == '#') return true;
  if (first > 0 && lines.afterKey) {
    lines.continuationLine = lines.line;
    return false;
  }
  const std::string shown = text.substr(first);
  const auto refuse = [&lines](const std::string& reason) {
    if (lines.badLine == 0) {
      lines.badLine = lines.line;
      lines.badReason = reason;
    }
  };
  lines.afterKey = false;
  if (text[first] == '[') {
    const size_t close = text.find(']', first);
    if (close == std::string::npos) refuse("'" + shown + "' has no closing ']'");
    lines.headerName = close == std::string::npos ? "" : text.substr(first + 1, close - first - 1);
    return true;
  }
  const size_t separator = text.find_first_of("=:", first);
  if (separator == std::string::npos) {
    refuse("'" + shown + "' is not KEY = VALUE, a [SECTION] header or a comment");
    return true;
  }
  lines.afterKey = true;
  lines.keyLine = lines.line;
  const size_t keyEnd = text.find_last_not_of(" \t", separator == 0 ? 0 : separator - 1);
  lines.keyName = separator == first ? "" : text.substr(first, keyEnd + 1 - first);
  return true;
}

char* ReadIniLine(char* buffer, int room, void* stream) {
  auto* lines = static_cast<IniLines*>(stream);
  // Room for the line, a carriage return, the line feed and the terminator.
  const size_t longest = room > 3 ? static_cast<size_t>(room - 3) : 0;
  std::string text;
  size_t length = 0;
  int last = 0;
  bool any = false;
  for (int c = std::fgetc(lines->file); c != EOF; c = std::fgetc(lines->file)) {
    any = true;
    if (c == '\n') break;
    if (text.size() <= longest) text.push_back(static_cast<char>(c));
    ++length;
    last = c;
  }
  if (!any) return nullptr;
  ++lines->line;
  if (last == '\r') --length;
  if (length > longest) {
    lines->overlongLine = lines->line;
    lines->longestLine = static_cast<int>(longest);
    return nullptr;
  }
  text.resize(length);  // without the carriage return
  if (!NoteIniLine(*lines, text)) return nullptr;
  const size_t first = text.find_first_not_of(" \t");
  if (first != std::string::npos && text[first] == '[') lines->headerLine = lines->line;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\n';
  buffer[text.size() + 1] = '\0';
  return buffer;
}

}  // namespace

bool ReadIni(const std::string& path, IniSections& sections, std::string& error, std::vector<IniSectionRun>* runs) {
  IniLines lines;
  lines.file = std::fopen(path.c_str(), "r");
  if (lines.file == nullptr) {
    error = "cannot read " + path;
    return false;
  }
  lines.sections = &sections;
  lines.runs = runs;
  auto handler = [](void* user, const char* section, const char* name, const char* value) -> int {
    auto* read = static_cast<IniLines*>(user);
    if (read->runs != nullptr &&
        (read->runs->empty() || read->runSection != section || read->runs->back().line != read->headerLine)) {
      read->runs->push_back(IniSectionRun{section, read->headerLine});
      read->runSection = section;
    }
    if (read->cutSectionLine == 0 && read->headerName != section && read->headerName.rfind(section, 0) == 0) {
      read->cutSectionLine = read->headerLine;
      read->cutSectionKept = std::strlen(section);
    }
    std::map<std::string, IniValue>& keys = (*read->sections)[section];
    IniValue entry{value, read->line, name};
    for (const auto& [key, earlier] : keys) {
      if (strcasecmp(key.c_str(), name) == 0) entry.earlierLine = earlier.line;
    }
    keys[name] = entry;
    return 1;
  };
  const int rc = ini_parse_stream(ReadIniLine, &lines, handler, &lines);
  std::fclose(lines.file);
  if (lines.overlongLine != 0) {
    error = path + ":" + std::to_string(lines.overlongLine) + ": line longer than " +
            std::to_string(lines.longestLine) + " characters";
    return false;
  }
  if (lines.cutSectionLine != 0) {
    error = path + ":" + std::to_string(lines.cutSectionLine) + ": a section name is at most " +
            std::to_string(lines.cutSectionKept) + " characters long (a longer one is cut by the INI reader)";
    return false;
  }
  if (lines.continuationLine != 0) {
    error = path + ":" + std::to_string(lines.continuationLine) +
            ": an indented line here would continue the value of '" + lines.keyName + "' (line " +
            std::to_string(lines.keyLine) + "): continuation lines are not taken; give the value on one line";
    return false;
  }
  if (rc == 0) return true;
  if (rc < 0) {
    error = "cannot read " + path;
  } else {
    const std::string reason = lines.badLine == rc ? lines.badReason : "this line is not INI";
    error = path + ":" + std::to_string(rc) + ": " + reason;
  }
  return false;
}

bool Host::LoadIni(const std::string& path, std::string& error) {
  std::map<std::string, std::string> keys;
  if (!ReadKeys(path, keys, error)) return false;
  for (const auto& [key, value] : keys) params_[key] = value;
  return true;
}

bool Host::ReadKeys(const std::string& path, std::map<std::string, std::string>& keys, std::string& error) {
  IniSections sections;
  if (!ReadIni(path, sections, error)) return false;
  for (const auto& [section, values] : sections) {
    if (strcasecmp(section.c_str(), "QUORVANE") != 0) continue;
    for (const auto& [key, value] : values) {
      if (!CheckDriverKey(path, key, value, error)) return false;
    }
  }
  // A key written twice in different cases: the value on the later line wins.
  std::map<std::string, IniValue> latest;
  for (const auto& [section, values] : sections) {
    if (strcasecmp(section.c_str(), "QUORVANE") != 0) continue;
    for (const auto& [key, value] : values) {
      IniValue& kept = latest[LowerCase(key)];
      if (value.line >= kept.line) kept = value;
    }
  }
  for (const auto& [key, value] : latest) keys[key] = value.text;
  return true;
}

// INI keys are matched ignoring case, as the host's own store does: one entry per key, the last
// value given wins.
void Host::SetParam(const std::string& key, const std::string& value) { params_[LowerCase(key)] = value; }

const std::string* Host::Param(const std::string& key) const {
  auto found = params_.find(LowerCase(key));
  return found == params_.end() ? nullptr : &found->second;
}

}  // namespace qvhost
