// The gateway's store of changes on their way to the broker: an SQLite file (WAL mode) holding, in the
// order they were seen, every tag message the gateway has not had acknowledged yet. A bounded queue:
// when full, the oldest change (or, by choice, the new one) is dropped and counted.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qvcmd {

// What the statistics topic, the web view and /metrics show of the store.
struct MqttStoreCounters {
  bool active = false;     // the store is open and in use
  uint64_t queued = 0;     // changes in the store now
  uint64_t stored = 0;     // changes appended since the start
  uint64_t forwarded = 0;  // changes the broker acknowledged, removed from the store
  uint64_t dropped = 0;    // changes dropped: the store was full, or the broker refused them
};

// What a stored change may hold: a topic MQTT can carry, and a payload far above any tag message. A
// row beyond these (or of another type than the store writes) was not written by a gateway.
constexpr size_t kStoredTopicLimit = 65535;
constexpr size_t kStoredPayloadLimit = 1 << 20;

struct MqttStoreOptions {
  std::string path;
  uint64_t limit = UINT64_MAX;  // changes waiting at most (store_limit)
  bool dropOldest = true;       // when full: drop the oldest change; false: drop the new one
  int64_t maxPages = 0;         // for tests: the file's size limit in pages (0: none), as a full disk
};

class MqttStore {
 public:
  struct Change {
    int64_t seq = 0;  // the order changes were stored in; never reused
    std::string topic;
    std::string payload;
    int64_t readMs = 0;  // wall-clock milliseconds the value was read at
  };

  // Opens (or makes) the store. Null with a message naming the file when it cannot be used: a link
  // or not a regular file, a directory that cannot be written, a damaged file, a file of another kind.
  static std::unique_ptr<MqttStore> Open(const MqttStoreOptions& options, std::string& error);
  ~MqttStore();
  MqttStore(const MqttStore&) = delete;
  MqttStore& operator=(const MqttStore&) = delete;

  // Appends a change. The limit counts the changes waiting to go: the `handed` changes up to seq
  // handedThrough are on their way to the broker, neither counted nor dropped. When the waiting
  // ones fill the limit the oldest of them is dropped first (or the new one is not stored, returning
  // 0). The new change's seq, or 0 (and !Ok() after a storage error).
  int64_t Append(const std::string& topic, const std::string& payload, int64_t readMs, int64_t storedMs,
                 int64_t handedThrough = 0, uint64_t handed = 0);
  // Up to `limit` changes after `afterSeq`, oldest first, into `out` (cleared first).
  bool After(int64_t afterSeq, size_t limit, std::vector<Change>& out);
  // Removes an acknowledged change; false when it was not there (dropped meanwhile).
  bool Remove(int64_t seq);
  // The distinct topics of the changes held.
  bool Topics(std::vector<std::string>& out);
  // Groups what follows into one transaction (one write to the file) until Commit.
  bool Begin();
  bool Commit();

  uint64_t Count() const { return count_; }
  int64_t LastSeq() const { return lastSeq_; }  // the highest seq ever given in this file
  uint64_t Stored() const { return stored_; }
  uint64_t Dropped() const { return dropped_; }
  // Rows the open found that no gateway writes (a store edited by hand, or damaged in a way SQLite's
  // check does not see): dropped there, and counted in Dropped() too.
  uint64_t Unfit() const { return unfit_; }
  const MqttStoreOptions& Options() const { return options_; }
  // False once a storage error happened (a full disk, an I/O error); Error() says what. The store
  // is not used after that.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  explicit MqttStore(const MqttStoreOptions& options) : options_(options) {}
  bool Prepare(std::string& error);
  bool Fail(int rc, const char* what);
  bool Step(sqlite3_stmt* statement, const char* what);
  bool DropOne(int64_t handedThrough);
  bool DropUnfitRows(std::string& error);

  MqttStoreOptions options_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* dropOldest_ = nullptr;
  sqlite3_stmt* after_ = nullptr;
  sqlite3_stmt* topics_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  uint64_t count_ = 0;
  int64_t lastSeq_ = 0;
  uint64_t stored_ = 0;
  uint64_t dropped_ = 0;
  uint64_t unfit_ = 0;
  bool inTransaction_ = false;
  std::string error_;
};

// The default store file: mqtt-store-<name>.db in $STATE_DIRECTORY (its first entry, as systemd
// sets it), else $XDG_STATE_HOME/quorvane, else ~/.local/state/quorvane.
std::string DefaultStorePath(const std::string& gatewayName);
// Makes the directories of the path that are missing (0700), as for the default file.
void MakeDirectoriesFor(const std::string& path);

}  // namespace qvcmd
