// What the web view serves: the state of the run as the event loop last published it. The server
// reads only snapshots, never the host or the tag runner, so a browser never makes the loop wait.
//
// Other parts of `run` add their own figures (an MQTT connection's state, a store's counters)
// through Figure: a contributor registered with the publisher fills `figures` at each publish,
// and the JSON, the metrics and the page show them without knowing what they are.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "report.h"
#include "tags.h"

namespace qvweb {

using qvcmd::kStatCounters;

struct ChannelSnapshot {
  std::string name;
  std::string port;
  int number = -1;
  bool lineUp = false;
  uint32_t reconnects = 0;
  int32_t stats[kStatCounters] = {};
  double exchangesPerSecond = 0;  // answers taken a second since the last publish
  double errorsPerSecond = 0;     // invalid packets, resends, send errors and rejected polls a second
};

struct UnitSnapshot {
  std::string channel;
  std::string unit;
  qvhost::UnitState state = qvhost::UnitState::Starting;
  int32_t lastError = -1;
};

struct TagSnapshot {
  std::string name;
  std::string channel;
  std::string unit;
  std::string type;   // the unit type's name
  std::string value;  // empty while pending
  qvhost::Quality quality = qvhost::Quality::Pending;
  uint64_t ageMs = 0;
  int64_t readWallMs = 0;  // when the value was read; 0 never
  int32_t error = 0;
  bool numeric = false;  // value is a number a trend and a metric can carry
  double number = 0;
  bool writable = false;  // by its configuration; the page also needs writes on
  std::string writeFormat;
};

// A figure another part of `run` adds: a gauge or a counter with its labels.
struct Figure {
  enum class Kind { Gauge, Counter };
  std::string name;  // a metric name: quorvane_mqtt_connected, quorvane_store_rows_written_total
  std::string help;
  Kind kind = Kind::Gauge;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

struct Snapshot {
  uint64_t sequence = 0;
  uint64_t layout = 0;  // which channels and tags: a new number at each reload that may change them
  int64_t wallMs = 0;
  int64_t startWallMs = 0;
  bool writesEnabled = false;
  const char* const* statLabels = nullptr;  // the driver's labels of the 20 counters
  std::vector<ChannelSnapshot> channels;
  std::vector<UnitSnapshot> units;
  std::vector<TagSnapshot> tags;
  std::vector<Figure> figures;
};

// Makes a snapshot at each publish from the host and the tag runner.
class SnapshotMaker {
 public:
  using Contributor = std::function<void(Snapshot&)>;
  SnapshotMaker(qvhost::Host& host, const qvhost::TagRunner& runner, bool writesEnabled);
  // A part of `run` that adds figures of its own; called at every publish, on the loop.
  void AddContributor(Contributor contributor) { contributors_.push_back(std::move(contributor)); }
  // After a reload that changed the tags: the parts of each tag that do not change are made again.
  void TagsChanged();
  // Whether the page offers writes, from the next snapshot on.
  void SetWritesEnabled(bool enabled) { writesEnabled_ = enabled; }
  std::shared_ptr<const Snapshot> Make();

 private:
  qvhost::Host& host_;
  const qvhost::TagRunner& runner_;
  bool writesEnabled_;
  std::vector<Contributor> contributors_;
  std::vector<TagSnapshot> tagTemplates_;  // by tag place: the parts that do not change
  std::vector<bool> numericType_;
  uint64_t layout_ = 0;
  std::shared_ptr<const Snapshot> last_;
  uint64_t lastLoopMs_ = 0;
  int64_t startWallMs_;
};

// The channels' exchanges and errors a second since the last snapshot, `seconds` before: each
// channel against the one of its name there (a reload may add, remove or reorder channels).
void SetRates(Snapshot& now, const Snapshot& last, double seconds);

// Unit types whose values are plain numbers.
bool IsNumericType(int32_t utype);

}  // namespace qvweb
