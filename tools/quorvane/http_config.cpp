/*
 * Turns the text of [http] into an HttpConfig. ReadHttpSection rejects unknown keys, converts each
 * entry, with ParseListenAddress taking the listen value apart, and checks last what depends on
 * several keys together. The first error stops it with a message.
 */
#include "http_config.h"

#include <arpa/inet.h>

#include <charconv>

#include "typed_text.h"

namespace qvcmd {

bool ParseListenAddress(const std::string& text, std::string& address, int& port, std::string& error) {
  std::string host;
  std::string portText = text;
  // Brackets keep the colons of an IPv6 address apart from the port's: in "[::1]:8080" the "]:" is
  // at 4, giving "::1" and "8080".
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) {
      error = "'" + text + "' is not [ADDRESS]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, status] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  // Comparing end with the end of the text rejects trailing characters such as "80a", and status
  // catches signs and numbers too large for unsigned. Port 0 passes.
  if (portText.empty() || status != std::errc() || end != portText.data() + portText.size() || value > 65535) {
    error = "'" + text + "' is not [ADDRESS:]PORT with a port from 0 to 65535";
    return false;
  }
  if (!host.empty()) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET, host.c_str(), bytes) != 1 && inet_pton(AF_INET6, host.c_str(), bytes) != 1) {
      error = "'" + host + "' is not an IPv4 or IPv6 address";
      return false;
    }
    // Both outputs are written only after every check has passed, so a failed parse leaves address
    // and port as they were.
    address = host;
  }
  port = static_cast<int>(value);
  return true;
}

bool ReadHttpSection(const qvhost::SectionKeys& keys, HttpConfig& http, std::string& error) {
  if (!keys.OnlyKnown({"listen", "writes", "token_file", "tag_values"}, error)) return false;
  http.present = true;
  http.line = keys.Line();
  for (const auto& [key, entry] : keys.Keys()) {
    const std::string at = keys.Where(key.c_str());
    bool ok = true;
    if (key == "listen") {
      ok = ParseListenAddress(entry.text, http.address, http.port, error);
      if (!ok) error = at + "listen = " + error;
    } else if (key == "token_file") {
      // The last branch takes any key but "writes" as tag_values. That holds only because
      // OnlyKnown has limited the keys, so a new key needs a branch of its own before it.
      http.tokenFile = entry.text;
    } else if (!qvhost::ReadYesNo(entry.text, key == "writes" ? http.writes : http.tagValues)) {
      ok = false;
      error = at + qvhost::NotYesNo(key, entry.text);
    }
    if (!ok) return false;
  }
  // Checked after the loop, since writes may be read before token_file. An empty token_file counts
  // as none.
  if (http.writes && http.tokenFile.empty()) {
    error = keys.Where() + "writes = yes needs token_file (the token a write from the page carries)";
    return false;
  }
  return true;
}

}  // namespace qvcmd
