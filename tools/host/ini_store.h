// Reading an INI file as the SCADA host's store reads it: sections, keys and the lines they are on.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace qvhost {

// Sections of an INI file: section name -> key -> value, with the line it was read from.
struct IniValue {
  std::string text;
  int line = 0;
  std::string key;      // the key as it was written
  int earlierLine = 0;  // the line of an earlier value of the same key (any case) in the section, or 0
};
using IniSections = std::map<std::string, std::map<std::string, IniValue>>;
// A run of keys under one section header, with the header's line: a section given twice has two.
struct IniSectionRun {
  std::string section;
  int line = 0;
};
// Refuses a file that cannot be read, a syntax error (with what is wrong with the line), an indented
// line that would continue the value above it, and a line too long for the INI library to take whole
// (rather than reading its tail as a line of its own), each as "FILE:LINE: ...". With runs, also
// lists the section headers that have keys, in file order.
bool ReadIni(const std::string& path, IniSections& sections, std::string& error,
             std::vector<IniSectionRun>* runs = nullptr);

}  // namespace qvhost
