/*
 * Reads a configuration file into a Config and stops at the first error. The loader parses the
 * file, notes where each section starts, then reads the sections in file order, and checks tags
 * against channels once all are in. Section readers get their keys as a SectionKeys, which looks
 * up values and words the errors. Doubtful findings become warnings, or errors when strict. Values
 * are written straight into the caller's Config, so after a failed load it may be partly filled.
 */
#include "config_loader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "config_sections.h"
#include "did_you_mean.h"
#include "driver_key_ranges.h"
#include "typed_text.h"
#include "word_protection.h"

namespace qvhost {

SectionKeys::SectionKeys(const std::string& path, std::string section, int line, std::map<std::string, IniValue> keys)
    : path_(path), section_(std::move(section)), line_(line), keys_(std::move(keys)) {}

// Looks the key up exactly as given, unlike Int, so it must be spelled as the map holds it: in
// lower case for the keys LoadSection passes. A missing key and an empty value both give an empty
// string.
std::string SectionKeys::Text(const char* key) const {
  auto found = keys_.find(key);
  return found == keys_.end() ? std::string() : found->second.text;
}

int SectionKeys::LineOf(const char* key) const {
  auto found = keys_.find(key);
  // A missing key falls back to the section's line, so a message about it still points into the
  // file.
  return found == keys_.end() ? line_ : found->second.line;
}

std::string SectionKeys::At(int line) const { return path_ + ":" + std::to_string(line) + ": "; }

// A missing key succeeds and leaves out alone, so callers put the default there first. On false,
// out may already hold the rejected number and must not be used.
bool SectionKeys::Int(const char* key, long low, long high, long& out, std::string& error) const {
  auto found = keys_.find(LowerCase(key));
  if (found == keys_.end()) return true;
  if (!ParseInteger(found->second.text, out) || out < low || out > high) {
    error = At(found->second.line) + "[" + section_ + "]: " + key + " = '" + found->second.text +
            "' is not a number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  return true;
}

// Stops at the first unknown key in map order, which is by name and not by line.
bool SectionKeys::OnlyKnown(const std::vector<std::string>& known, std::string& error) const {
  for (const auto& [key, value] : keys_) {
    const char* keyText = key.c_str();  // clang before 16 does not capture structured bindings
    const bool isKnown = std::any_of(known.begin(), known.end(),
                                     [&](const std::string& name) { return strcasecmp(name.c_str(), keyText) == 0; });
    if (isKnown) continue;
    // The spelling used in the file, where it was kept, rather than the lower-case map key.
    const std::string& written = value.key.empty() ? key : value.key;
    error = At(value.line) + "[" + section_ + "]: unknown key '" + written + "'" + DidYouMean(Nearest(written, known));
    return false;
  }
  return true;
}

bool SectionKeys::YesNo(const char* key, bool& out, std::string& error) const {
  const std::string text = Text(key);
  // A missing or empty value is accepted and leaves out as the caller set it.
  if (text.empty() || ReadYesNo(text, out)) return true;
  error = Where(key) + NotYesNo(key, text);
  return false;
}

std::string NotYesNo(const std::string& key, const std::string& text) {
  return key + " = '" + text + "' is not yes/no, true/false, on/off or 1/0";
}

namespace {

enum class SectionKind { Driver, Channel, Tag, Reader, Other };

bool HasPrefix(const std::string& section, const char* prefix) {
  return strncasecmp(section.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The keys of a section by their lower-case names, the later line winning, as [QUORVANE] keys do.
std::map<std::string, IniValue> ByLowerCase(const std::map<std::string, IniValue>& values) {
  std::map<std::string, IniValue> lowered;
  for (const auto& [key, value] : values) {
    IniValue& kept = lowered[LowerCase(key)];
    if (value.line >= kept.line) kept = value;
  }
  return lowered;
}

// Gives 0 for a section without keys, which therefore sorts ahead of the others in Load.
int FirstLine(const std::map<std::string, IniValue>& values) {
  int first = 0;
  for (const auto& [key, value] : values) {
    if (first == 0 || value.line < first) first = value.line;
  }
  return first;
}

// Reads a file's sections into a Config; every message starts with the file and line.
class ConfigLoader {
 public:
  ConfigLoader(const std::string& path, Config& config, bool strict, const std::vector<SectionReader>& readers)
      : path_(path), config_(config), strict_(strict), readers_(readers) {}

  bool Load(std::string& error) {
    IniSections sections;
    std::vector<IniSectionRun> runs;
    if (!ReadIni(path_, sections, error, &runs)) return false;
    // Has to run before any section is loaded, because SectionLine reads the lines noted here.
    if (!FindSectionLines(runs, error)) return false;
    if (!CheckDevicesUsedOnce(path_, sections, error)) return false;
    // In file order, so that the first mistake in the file is the one reported.
    std::vector<std::pair<int, std::string>> order;
    for (const auto& entry : sections) order.emplace_back(FirstLine(entry.second), entry.first);
    std::sort(order.begin(), order.end());
    for (const auto& [line, section] : order) {
      if (!KeysGivenOnce(section, sections.at(section), error)) return false;
      if (!LoadSection(section, ByLowerCase(sections.at(section)), error)) return false;
    }
    // Waits until every section is read, since a tag may stand before its channel in the file.
    return CheckTagsAgainstChannels(path_, config_, tagLines_, error);
  }

 private:
  std::string At(int line) const { return path_ + ":" + std::to_string(line) + ": "; }

  // The pointer leads into the caller's list of readers; null when no name matches, ignoring case.
  const SectionReader* ReaderOf(const std::string& section) const {
    for (const SectionReader& reader : readers_) {
      if (strcasecmp(section.c_str(), reader.name.c_str()) == 0) return &reader;
    }
    return nullptr;
  }

  // The driver, channel and tag names are tested first, so a reader registered under one of them
  // is not reached.
  SectionKind KindOf(const std::string& section) const {
    if (strcasecmp(section.c_str(), "QUORVANE") == 0) return SectionKind::Driver;
    if (HasPrefix(section, "channel:")) return SectionKind::Channel;
    if (HasPrefix(section, "tag:")) return SectionKind::Tag;
    if (ReaderOf(section) != nullptr) return SectionKind::Reader;
    return SectionKind::Other;
  }

  // One section of the file under its own name (for [channel:] and [tag:], the kind in lower case).
  std::string SectionIdentity(const std::string& section) const {
    // Only the kind is folded: [Channel:A] and [channel:A] are the same section, while [channel:a]
    // is another. The 8 and 4 below are the lengths of "channel:" and "tag:".
    switch (KindOf(section)) {
      case SectionKind::Driver:
        return "quorvane";
      case SectionKind::Channel:
        return "channel:" + section.substr(8);
      case SectionKind::Tag:
        return "tag:" + section.substr(4);
      case SectionKind::Reader:
        return ReaderOf(section)->name;
      case SectionKind::Other:
        return section;
    }
    return section;
  }

  int SectionLine(const std::string& section) const {
    auto found = sectionLines_.find(SectionIdentity(section));
    return found == sectionLines_.end() ? 0 : found->second;
  }

  bool LoadSection(const std::string& section, std::map<std::string, IniValue> keys, std::string& error) {
    const SectionKind kind = KindOf(section);
    // The driver's section is named as the driver names it, however the file spells it.
    const SectionKeys read(path_, kind == SectionKind::Driver ? "QUORVANE" : section, SectionLine(section),
                           std::move(keys));
    switch (kind) {
      case SectionKind::Driver:
        return LoadDriverSection(read, error);
      case SectionKind::Channel:
        return LoadChannelSection(read, config_, error);
      case SectionKind::Tag:
        return LoadTagSection(read, config_, tagLines_, error);
      case SectionKind::Reader:
        // Not null here: KindOf answers Reader only when ReaderOf has found one.
        return ReaderOf(section)->read(read, error);
      case SectionKind::Other:
        return OtherSection(section, error);
    }
    return true;
  }

  // Warned about, or with --strict refused.
  bool Doubtful(const std::string& text, std::string& error) {
    // Callers stop on false, so the same finding ends a strict load and lets any other go on.
    if (strict_) {
      error = text;
      return false;
    }
    config_.warnings.push_back(text);
    return true;
  }

  // Works on the runs as they stand in the file, because the parsed map has one entry for each
  // section name and cannot show a repeat. The line kept is that of the first run.
  bool FindSectionLines(const std::vector<IniSectionRun>& runs, std::string& error) {
    for (const IniSectionRun& run : runs) {
      const std::string identity = SectionIdentity(run.section);
      auto first = sectionLines_.find(identity);
      if (first == sectionLines_.end()) {
        sectionLines_[identity] = run.line;
        continue;
      }
      // The host merges a [QUORVANE] given twice; the command's sections would silently replace each other.
      const SectionKind kind = KindOf(run.section);
      if (kind == SectionKind::Channel || kind == SectionKind::Tag || kind == SectionKind::Reader) {
        error =
            At(run.line) + "[" + run.section + "] is given twice (first on line " + std::to_string(first->second) + ")";
        return false;
      }
    }
    return true;
  }

  // A key given twice in a section of the command's is refused: the later line would silently win.
  // In [QUORVANE], as the SCADA host's store takes it, it is only warned about.
  bool KeysGivenOnce(const std::string& section, const std::map<std::string, IniValue>& values, std::string& error) {
    std::vector<const IniValue*> repeated;
    for (const auto& [key, value] : values) {
      if (value.earlierLine != 0) repeated.push_back(&value);
    }
    // Collected by name, so sorted by line to report the earliest repeat first.
    std::sort(repeated.begin(), repeated.end(), [](const IniValue* a, const IniValue* b) { return a->line < b->line; });
    for (const IniValue* value : repeated) {
      const std::string text = At(value->line) + "[" + section + "]: " + value->key +
                               " is given twice (first on line " + std::to_string(value->earlierLine) + ")";
      if (KindOf(section) == SectionKind::Other) return true;  // not read: warned about as a whole
      if (KindOf(section) == SectionKind::Driver) {
        if (!Doubtful(text, error)) return false;
        continue;
      }
      error = text;
      return false;
    }
    return true;
  }

  bool LoadDriverSection(const SectionKeys& keys, std::string& error) {
    // Starts from the present value, which Int leaves alone when the key is missing. The bounds
    // are positive and below 2^32, so the casts to uint32_t lose nothing.
    long scan = config_.scanMs;
    if (!keys.Int("ScanRate", 50, 3600000, scan, error)) return false;
    config_.scanMs = static_cast<uint32_t>(scan);
    long retry = config_.unitRetryMs;
    if (!keys.Int("UnitRetryTime", 1000, 86400000, retry, error)) return false;
    config_.unitRetryMs = static_cast<uint32_t>(retry);
    // The SCADA host passes unknown keys by, so a mistyped one is only warned about.
    std::vector<std::string> known = DriverKeyNames();
    // Both were read above, so they must count as known here.
    known.insert(known.end(), {"ScanRate", "UnitRetryTime"});
    std::vector<std::pair<std::string, IniValue>> inFileOrder(keys.Keys().begin(), keys.Keys().end());
    std::sort(inFileOrder.begin(), inFileOrder.end(),
              [](const auto& a, const auto& b) { return a.second.line < b.second.line; });
    for (const auto& [key, value] : inFileOrder) {
      std::string unknown;
      // OnlyKnown stops at its first unknown key. Handing it one key at a time gets a warning for
      // each of them, in file order.
      if (SectionKeys(path_, keys.Section(), keys.Line(), {{key, value}}).OnlyKnown(known, unknown)) continue;
      if (!Doubtful(unknown, error)) return false;
    }
    return true;
  }

  bool OtherSection(const std::string& section, std::string& error) {
    const int line = SectionLine(section);
    const size_t colon = section.find(':');
    if (colon != std::string::npos) {
      const std::string kind = section.substr(0, colon);
      const std::string kindMeant = Nearest(kind, {"channel", "tag"});
      // A near miss of a channel or tag is refused even when not strict, as its settings would
      // otherwise be left out with just a warning. The suggestion keeps the name: if "chanel" is
      // taken for "channel", [chanel:A] is answered with [channel:A].
      if (!kindMeant.empty()) {
        error =
            At(line) + "unknown section [" + section + "]" + DidYouMean("[" + kindMeant + section.substr(colon) + "]");
        return false;
      }
    }
    return Doubtful(At(line) + "section [" + section + "] is not one quorvane reads" +
                        DidYouMean(Nearest(section, {"QUORVANE"}).empty() ? "" : "[QUORVANE]"),
                    error);
  }

  // The path, config and readers are held by reference and must outlive the loader, which
  // LoadConfig keeps within one call.
  const std::string& path_;
  Config& config_;
  bool strict_;
  const std::vector<SectionReader>& readers_;
  std::map<std::string, int> sectionLines_;  // by SectionIdentity
  // Filled as tags are loaded, then handed to the final check.
  TagLines tagLines_;
};

}  // namespace

bool LoadConfig(const std::string& path, Config& config, std::string& error, bool strict,
                const std::vector<SectionReader>& readers) {
  ConfigLoader loader(path, config, strict, readers);
  if (!loader.Load(error)) return false;
  // Runs on the complete, checked list of tags; a failed load returns before it.
  ProtectWords(config.tags);
  return true;
}

}  // namespace qvhost
