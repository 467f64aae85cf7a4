// The loader's own sections: [channel:NAME] and [tag:NAME], and the checks across them.
#pragma once
#include <map>
#include <string>
#include <utility>

#include "config_loader.h"

namespace qvhost {

// By tag name: the lines of its channel and unit keys, for the checks made once every section is read.
using TagLines = std::map<std::string, std::pair<int, int>>;

bool LoadChannelSection(const SectionKeys& keys, Config& config, std::string& error);
bool LoadTagSection(const SectionKeys& keys, Config& config, TagLines& tagLines, std::string& error);
// One device serves one channel: a second channel on it would never get its units' answers.
bool CheckDevicesUsedOnce(const std::string& path, const IniSections& sections, std::string& error);
// A tag is read only through a unit its channel binds: any other would stay pending for ever.
bool CheckTagsAgainstChannels(const std::string& path, const Config& config, const TagLines& tagLines,
                              std::string& error);

}  // namespace qvhost
