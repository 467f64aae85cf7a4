// The [http] section of a configuration: where `run` serves its web page and metrics, and whether
// the page may write.
#pragma once
#include <string>

#include "config_loader.h"

namespace qvcmd {

struct HttpConfig {
  bool present = false;
  int line = 0;  // of the section, for messages
  std::string address = "127.0.0.1";
  int port = -1;          // -1: not given; 0: any free port (the one taken is printed)
  bool writes = false;    // writes from the page are refused unless turned on
  std::string tokenFile;  // the first line is the token a write must carry
  bool tagValues = true;  // metrics carry a value series for every numeric tag
  bool operator==(const HttpConfig&) const = default;
};

// "[ADDR:]PORT" as --http and `listen` take it: "8080", "127.0.0.1:8080", "[::1]:8080". An address
// that is not given stays as it is in `address`. False with a message for anything else.
bool ParseListenAddress(const std::string& text, std::string& address, int& port, std::string& error);
// Reads an [http] section into http; false with a "FILE:LINE: [http]: " message.
bool ReadHttpSection(const qvhost::SectionKeys& keys, HttpConfig& http, std::string& error);

}  // namespace qvcmd
