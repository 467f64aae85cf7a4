#include "live_table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver_errors.h"

namespace qvcmd {
namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr size_t kWarningsShown = 3;
constexpr size_t kMessagesShownAtLeast = 3;

size_t Columns(const std::string& text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// `text` fitted into exactly `width` columns: cut with an ellipsis, or padded with spaces.
std::string Cell(const std::string& text, size_t width) {
  std::string cell = FitTo(text, width);
  cell.append(width - Columns(cell), ' ');
  return cell;
}

// The last `columns` columns of a text.
std::string Tail(const std::string& text, size_t columns) {
  size_t keep = 0, at = text.size();
  while (at > 0 && keep < columns) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++keep;
  }
  return text.substr(at);
}

// A name cut in its middle, where names of one plant differ least ("north.pu…ump7.flow").
std::string NameCell(const std::string& name, size_t width) {
  if (Columns(name) <= width || width < 5) return Cell(name, width);
  const size_t head = (width - 1) / 2;
  return FitTo(name, head + 1).substr(0, FitTo(name, head + 1).size() - std::strlen(kEllipsis)) + kEllipsis +
         Tail(name, width - 1 - head);
}

std::string Age(uint64_t ms) {
  char text[24];
  if (ms < 10000) {
    std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ms) / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(ms / 1000));
  }
  return text;
}

std::string ChannelLine(const qvhost::ChannelConfig& channel, int number, qvhost::Host& host) {
  const DriverStats stats = host.Statistics(number);
  char text[256];
  std::snprintf(
      text, sizeof text, "channel %s %s line %s  sent %d  resent %d  invalid %d  send errors %d  reconnects %u",
      channel.name.c_str(), channel.port.c_str(), host.LineUp(number) ? "up" : "down", int32_t{stats.sentPackets},
      int32_t{stats.resentPackets}, int32_t{stats.invalidPackets}, int32_t{stats.sendErrors}, host.Reconnects(number));
  return text;
}

// Every unit of a channel on one line: "  units: 1 on line, 2 off line (21 no answer)".
std::string UnitsLine(const qvhost::ChannelConfig& channel, const qvhost::TagRunner& runner) {
  std::string line = "  units:";
  bool first = true;
  for (const auto& [key, unit] : runner.Units()) {
    if (unit.channel != channel.name) continue;
    line += first ? " " : ", ";
    first = false;
    line += unit.unit + " " + qvhost::UnitStateName(unit.state);
    if (unit.state == qvhost::UnitState::OffLine && unit.lastError > 0) {
      line += " (" + qvhost::DriverErrorText(unit.lastError) + ")";
    }
  }
  return first ? line + " none" : line;
}

// The tag columns for a width: the tag's name and its value share what the fixed columns leave. With
// scaled tags, their raw values have a column of their own beside the values, taken from the errors'.
struct TagColumns {
  size_t tag, value, raw = 0, quality = 8, age = 6, error, reads = 6;
};
constexpr size_t kRawColumn = 8;  // a signed word and more; a longer real is cut like any cell
TagColumns ColumnsFor(size_t width, bool raw) {
  TagColumns c{};
  const size_t fixed = c.quality + c.age + c.reads + 5;  // and the five spaces between the six columns
  const size_t left = width > fixed + 30 ? width - fixed : 30;
  c.tag = left * 4 / 10;
  c.value = left / 4;
  c.error = left - c.tag - c.value;
  if (raw && c.error >= 2 * (kRawColumn + 1)) {
    c.raw = kRawColumn;
    c.error -= kRawColumn + 1;
  }
  return c;
}

std::string TagRow(const TagColumns& c, const std::string& tag, const std::string& value, const std::string& raw,
                   const std::string& quality, const std::string& age, const std::string& error,
                   const std::string& reads) {
  std::string row = NameCell(tag, c.tag) + " " + Cell(value, c.value) + " " +
                    (c.raw > 0 ? Cell(raw, c.raw) + " " : std::string()) + Cell(quality, c.quality) + " " +
                    Cell(age, c.age) + " " + Cell(error, c.error) + " " + FitTo(reads, c.reads);
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

}  // namespace

TableSize TerminalSize() {
  TableSize size;
  winsize window{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0 && window.ws_row > 0) {
    size.columns = window.ws_col;
    size.rows = window.ws_row;
  }
  return size;
}

std::string FitTo(const std::string& text, size_t columns) {
  if (Columns(text) <= columns) return text;
  if (columns == 0) return "";
  std::string cut;
  size_t used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && ++used == columns) break;
    cut += text[i];
  }
  return cut + kEllipsis;
}

std::vector<std::string> TableLines(qvhost::TagRunner& runner, qvhost::Host& host,
                                    const std::vector<std::string>& messages, const TableSize& size,
                                    const std::string& gatewayLine) {
  // A line exactly as wide as the terminal would leave the cursor past its edge: one column less.
  const size_t width = static_cast<size_t>(std::max(size.columns - 1, 20));
  const size_t rows = static_cast<size_t>(std::max(size.rows - 1, 4));
  std::vector<std::string> top;
  if (!gatewayLine.empty()) top.push_back(gatewayLine);
  for (const qvhost::ChannelConfig& channel : runner.GetConfig().channels) {
    top.push_back(ChannelLine(channel, runner.ChannelNumber(channel.name), host));
    top.push_back(UnitsLine(channel, runner));
  }
  std::vector<std::string> warnings;
  const std::vector<std::string>& configWarnings = runner.GetConfig().warnings;
  for (size_t i = 0; i < configWarnings.size() && i < kWarningsShown; ++i) {
    warnings.push_back("warning: " + configWarnings[i]);
  }
  if (configWarnings.size() > kWarningsShown) {
    warnings.push_back("and " + std::to_string(configWarnings.size() - kWarningsShown) +
                       " more warnings (all of them on standard error at the start)");
  }

  const uint64_t now = host.Loop().NowMs();
  const std::vector<qvhost::TagConfig>& configured = runner.GetConfig().tags;
  const bool scaled = std::any_of(configured.begin(), configured.end(),
                                  [](const qvhost::TagConfig& tag) { return tag.engineering.ShapesValue(); });
  const TagColumns columns = ColumnsFor(width, scaled);
  std::vector<std::string> tags;
  for (const auto& [name, value] : runner.Values()) {
    const qvhost::Quality quality = runner.QualityOf(name, now);
    std::string shown = quality == qvhost::Quality::Pending ? "pending" : value.text;
    const qvhost::TagConfig* tag = runner.TagNamed(name);
    if (quality != qvhost::Quality::Pending && tag != nullptr && !tag->engineering.unit.empty()) {
      shown += " " + tag->engineering.unit;
    }
    const std::string raw =
        quality != qvhost::Quality::Pending && tag != nullptr && tag->engineering.ShapesValue() ? value.raw : "";
    const std::string age = value.goodMs ? Age(runner.AgeMs(name, now)) : "-";
    const std::string error = runner.ReasonOf(name, now);
    tags.push_back(
        TagRow(columns, name, shown, raw, qvhost::QualityName(quality), age, error, std::to_string(value.reads)));
  }

  // What must stay: the lines and units, the header, the warnings. Then the tags, leaving room for a
  // few of the latest messages; the tags that do not fit are counted.
  const size_t messagesWanted = std::min(messages.size(), kMessagesShownAtLeast);
  const size_t fixed = top.size() + 2 + (warnings.empty() ? 0 : warnings.size() + 1) + (messagesWanted ? 1 : 0);
  size_t tagRows = rows > fixed + messagesWanted ? rows - fixed - messagesWanted : 1;
  if (tags.size() > tagRows && tagRows > 1) --tagRows;  // the row that counts the rest
  const size_t tagsShown = std::min(tags.size(), tagRows);

  std::vector<std::string> lines;
  for (const std::string& line : top) lines.push_back(FitTo(line, width));
  lines.emplace_back();
  lines.push_back(TagRow(columns, "TAG", "VALUE", "RAW", "QUALITY", "AGE", "ERROR", "READS"));
  for (size_t i = 0; i < tagsShown; ++i) lines.push_back(tags[i]);
  if (tagsShown < tags.size()) {
    lines.push_back(FitTo(kEllipsis + std::string(" ") + std::to_string(tags.size() - tagsShown) +
                              " more tags (a taller terminal, or --json, shows them)",
                          width));
  }
  if (!warnings.empty()) {
    lines.emplace_back();
    for (const std::string& warning : warnings) lines.push_back(FitTo(warning, width));
  }
  const size_t room = rows > lines.size() + 1 ? rows - lines.size() - 1 : 0;
  const size_t messagesShown = std::min(messages.size(), room);
  if (messagesShown > 0) {
    lines.emplace_back();
    for (size_t i = messages.size() - messagesShown; i < messages.size(); ++i) {
      lines.push_back(FitTo(messages[i], width));
    }
  }
  if (lines.size() > rows) lines.resize(rows);
  return lines;
}

}  // namespace qvcmd
