#include "mqtt_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utf8_text.h"

namespace qvcmd {
namespace {

// Marks the file as this gateway's store ("QVSF"), so another program's database is not taken for one.
constexpr int kApplicationId = 0x51565346;
constexpr int kSchemaVersion = 1;
// The table of changes, as it is made and as the file must hold it.
constexpr const char* kChangesColumns =
    "(seq INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL, payload BLOB NOT NULL, read_ms INTEGER NOT NULL,"
    " stored_ms INTEGER NOT NULL)";

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path that is there must be a regular file, not a link, a directory or a device.
bool RegularOrAbsent(const std::string& path, std::string& error) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(status.st_mode)) {
    error = path + " is a link: the store is only kept in a regular file";
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  return true;
}

bool Exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// The first column of the first row of a constant query, as text; false on an error.
bool QueryText(sqlite3* db, const char* sql, std::string& out, std::string& error) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  const int rc = sqlite3_step(statement);
  out.clear();
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (text != nullptr) out = reinterpret_cast<const char*>(text);
  }
  const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
  if (!ok) error = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return ok;
}

bool QueryInteger(sqlite3* db, const char* sql, int64_t& out, std::string& error) {
  std::string text;
  if (!QueryText(db, sql, text, error)) return false;
  out = text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::string DefaultStorePath(const std::string& gatewayName) {
  std::string directory;
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && state[0] != '\0') {
    directory = state;
    directory = directory.substr(0, directory.find(':'));
  } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    directory = std::string(xdg) + "/quorvane";
  } else {
    const char* home = std::getenv("HOME");
    directory = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state/quorvane";
  }
  return directory + "/mqtt-store-" + gatewayName + ".db";
}

void MakeDirectoriesFor(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);  // one that is there already, or cannot be made, is said at the open
  }
}

std::unique_ptr<MqttStore> MqttStore::Open(const MqttStoreOptions& options, std::string& error) {
  const std::string& path = options.path;
  if (path.empty()) {
    error = "no store file given";
    return nullptr;
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (!RegularOrAbsent(path + suffix, error)) return nullptr;
  }
  const std::string directory = DirectoryOf(path);
  if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    error = "cannot write in the directory " + directory + " of " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (access(path.c_str(), F_OK) == 0 && faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    error = "cannot read and write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<MqttStore> store(new MqttStore(options));
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &store->db_, flags, nullptr) != SQLITE_OK) {
    error = path + ": " + (store->db_ != nullptr ? sqlite3_errmsg(store->db_) : "cannot open");
    return nullptr;
  }
  if (!store->Prepare(error)) {
    const int code = sqlite3_errcode(store->db_);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) error = "the store is in use by another gateway";
    error = path + ": " + error;
    return nullptr;
  }
  return store;
}

bool MqttStore::Prepare(std::string& error) {
  sqlite3_extended_result_codes(db_, 1);
  // A damaged file, or one that is not a database at all, is said here rather than at the first change.
  std::string check;
  if (!QueryText(db_, "PRAGMA quick_check", check, error) || check != "ok") {
    error = "the file is damaged or not an SQLite database (" + (check.empty() ? error : check) +
            "); move it away and a new store is made";
    return false;
  }
  int64_t applicationId = 0, tables = 0, version = 0;
  if (!QueryInteger(db_, "PRAGMA application_id", applicationId, error) ||
      !QueryInteger(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'",
                    tables, error))
    return false;
  if (applicationId != kApplicationId && (applicationId != 0 || tables != 0)) {
    error = "the file is a database of another kind, not a gateway's store";
    return false;
  }
  // One gateway per store: the lock is held from here to the close, so a second one is refused.
  std::string mode;
  if (!Exec(db_, "PRAGMA locking_mode = EXCLUSIVE", error) || !QueryText(db_, "PRAGMA journal_mode = WAL", mode, error))
    return false;
  if (mode != "wal") {
    error = "the file cannot be kept in WAL mode (journal mode " + mode + ")";
    return false;
  }
  // A killed gateway loses nothing committed; only a power cut can lose the last commits.
  if (!Exec(db_, "PRAGMA synchronous = NORMAL", error)) return false;
  const std::string create = std::string("BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS changes ") + kChangesColumns +
                             "; PRAGMA application_id = 1364611910; COMMIT";
  if (!Exec(db_, create.c_str(), error)) return false;
  static_assert(kApplicationId == 1364611910, "the number written in the schema above");
  if (!QueryInteger(db_, "PRAGMA user_version", version, error)) return false;
  if (version == 0) {
    if (!Exec(db_, "PRAGMA user_version = 1", error)) return false;
    static_assert(kSchemaVersion == 1, "the number written above");
  } else if (version != kSchemaVersion) {
    error = "the store was made by a newer gateway (schema " + std::to_string(version) + ")";
    return false;
  }
  // The table as the gateway makes it, and nothing beside it: a table edited by hand (a column
  // without its type or constraint, seq no longer the row's key) or a trigger or index of someone
  // else's would make the rows mean something else.
  std::string table;
  int64_t others = 0;
  if (!QueryText(db_, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'changes'", table, error) ||
      !QueryInteger(db_,
                    "SELECT count(*) FROM sqlite_master WHERE NOT (type = 'table' AND name IN ('changes', "
                    "'sqlite_sequence'))",
                    others, error))
    return false;
  if (table != std::string("CREATE TABLE changes ") + kChangesColumns || others != 0) {
    error =
        "the store's table is not the one a gateway makes (edited by hand, or damaged); move the file away and a "
        "new store is made";
    return false;
  }
  if (options_.maxPages > 0) {
    // A number of our own, not outside input: pragmas take no bound parameters.
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(options_.maxPages);
    if (!Exec(db_, limit.c_str(), error)) return false;
  }
  if (!DropUnfitRows(error)) return false;
  // The sequence that gives the next seq, set right where it was edited (deleted, or set below what
  // the rows hold, or to text): a seq given again below one already handed on would never be read.
  if (!Exec(db_,
            "BEGIN IMMEDIATE;"
            "UPDATE sqlite_sequence SET seq = max(CASE WHEN typeof(seq) = 'integer' THEN seq ELSE 0 END,"
            " coalesce((SELECT max(seq) FROM changes), 0)) WHERE name = 'changes';"
            "INSERT INTO sqlite_sequence (name, seq) SELECT 'changes', coalesce((SELECT max(seq) FROM changes), 0)"
            " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'changes');"
            "COMMIT",
            error))
    return false;
  int64_t count = 0;
  if (!QueryInteger(db_, "SELECT count(*) FROM changes", count, error) ||
      !QueryInteger(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'changes'", lastSeq_, error))
    return false;
  count_ = static_cast<uint64_t>(count);
  const struct {
    sqlite3_stmt** statement;
    const char* sql;
  } statements[] = {
      {&insert_, "INSERT INTO changes (topic, payload, read_ms, stored_ms) VALUES (?1, ?2, ?3, ?4)"},
      {&remove_, "DELETE FROM changes WHERE seq = ?1"},
      {&dropOldest_, "DELETE FROM changes WHERE seq = (SELECT min(seq) FROM changes WHERE seq > ?1)"},
      {&after_, "SELECT seq, topic, payload, read_ms FROM changes WHERE seq > ?1 ORDER BY seq LIMIT ?2"},
      {&topics_, "SELECT DISTINCT topic FROM changes"},
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
  };
  for (const auto& [statement, sql] : statements) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

namespace {

// A topic the gateway can have stored: one the broker takes for a publish, and inside no broker's own tree.
bool PublishableTopic(const unsigned char* text, size_t bytes) {
  if (text == nullptr || bytes == 0 || bytes > kStoredTopicLimit || text[0] == '$') return false;
  const std::string topic(reinterpret_cast<const char*>(text), bytes);
  return topic.find_first_of("+#") == std::string::npos && qvhost::PrintableUtf8(topic);
}

}  // namespace

// A row that could never be published would be handed on again and again, and would hold back every
// change stored after it; one with a seq below 1 would never be read at all. Neither is kept.
bool MqttStore::DropUnfitRows(std::string& error) {
  // The types and the payload's length are read without the payload itself; a topic is read only
  // when its length can be one.
  const char* sql =
      "SELECT seq, typeof(topic) = 'text' AND typeof(payload) = 'blob' AND typeof(read_ms) = 'integer'"
      " AND typeof(stored_ms) = 'integer' AND length(payload) <= ?1 AND length(topic) <= ?2,"
      " CASE WHEN typeof(topic) = 'text' AND length(topic) <= ?2 THEN topic END FROM changes";
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &rows, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_int64(rows, 1, static_cast<int64_t>(kStoredPayloadLimit));
  sqlite3_bind_int64(rows, 2, static_cast<int64_t>(kStoredTopicLimit));
  std::vector<int64_t> unfit;
  int rc;
  while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
    const int64_t seq = sqlite3_column_int64(rows, 0);
    const unsigned char* topic = sqlite3_column_text(rows, 2);
    const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(rows, 2));
    if (seq < 1 || sqlite3_column_int(rows, 1) != 1 || !PublishableTopic(topic, bytes)) unfit.push_back(seq);
  }
  sqlite3_finalize(rows);
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  if (unfit.empty()) return true;
  sqlite3_stmt* remove = nullptr;
  if (!Exec(db_, "BEGIN IMMEDIATE", error)) return false;
  if (sqlite3_prepare_v2(db_, "DELETE FROM changes WHERE seq = ?1", -1, &remove, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  for (const int64_t seq : unfit) {
    sqlite3_bind_int64(remove, 1, seq);
    rc = sqlite3_step(remove);
    sqlite3_reset(remove);
    if (rc != SQLITE_DONE) break;
  }
  sqlite3_finalize(remove);
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  if (!Exec(db_, "COMMIT", error)) return false;
  unfit_ = unfit.size();
  dropped_ += unfit_;
  return true;
}

MqttStore::~MqttStore() {
  if (inTransaction_ && db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  for (sqlite3_stmt* statement : {insert_, remove_, dropOldest_, after_, topics_, begin_, commit_}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close(db_);
}

bool MqttStore::Fail(int rc, const char* what) {
  if (error_.empty()) {
    error_ = std::string(what) + ": " + sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_FULL) error_ += " (the disk is full, or the file reached its size limit)";
    const int code = sqlite3_system_errno(db_);
    if (code != 0 && (rc & 0xff) == SQLITE_IOERR) error_ += std::string(" (") + std::strerror(code) + ")";
  }
  if (inTransaction_) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    inTransaction_ = false;
  }
  return false;
}

bool MqttStore::Step(sqlite3_stmt* statement, const char* what) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (rc == SQLITE_DONE) return true;
  return Fail(rc, what);
}

bool MqttStore::DropOne(int64_t handedThrough) {
  sqlite3_bind_int64(dropOldest_, 1, handedThrough);
  if (!Step(dropOldest_, "dropping the oldest change")) return false;
  if (sqlite3_changes(db_) > 0) {
    --count_;
    ++dropped_;
  }
  return true;
}

int64_t MqttStore::Append(const std::string& topic, const std::string& payload, int64_t readMs, int64_t storedMs,
                          int64_t handedThrough, uint64_t handed) {
  if (!Ok()) return 0;
  while (count_ - std::min(handed, count_) >= options_.limit) {
    if (!options_.dropOldest) {
      ++dropped_;
      return 0;
    }
    if (!DropOne(handedThrough)) return 0;
  }
  sqlite3_bind_text(insert_, 1, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
  sqlite3_bind_blob(insert_, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
  sqlite3_bind_int64(insert_, 3, readMs);
  sqlite3_bind_int64(insert_, 4, storedMs);
  if (!Step(insert_, "storing a change")) return 0;
  lastSeq_ = sqlite3_last_insert_rowid(db_);
  ++count_;
  ++stored_;
  return lastSeq_;
}

bool MqttStore::After(int64_t afterSeq, size_t limit, std::vector<Change>& out) {
  out.clear();
  if (!Ok()) return false;
  sqlite3_bind_int64(after_, 1, afterSeq);
  sqlite3_bind_int64(after_, 2, static_cast<int64_t>(limit));
  int rc;
  while ((rc = sqlite3_step(after_)) == SQLITE_ROW) {
    Change change;
    change.seq = sqlite3_column_int64(after_, 0);
    const unsigned char* topic = sqlite3_column_text(after_, 1);
    change.topic.assign(topic != nullptr ? reinterpret_cast<const char*>(topic) : "",
                        static_cast<size_t>(sqlite3_column_bytes(after_, 1)));
    const void* payload = sqlite3_column_blob(after_, 2);
    if (payload != nullptr) {
      change.payload.assign(static_cast<const char*>(payload), static_cast<size_t>(sqlite3_column_bytes(after_, 2)));
    }
    change.readMs = sqlite3_column_int64(after_, 3);
    out.push_back(std::move(change));
  }
  sqlite3_reset(after_);
  sqlite3_clear_bindings(after_);
  if (rc != SQLITE_DONE) return Fail(rc, "reading the stored changes");
  return true;
}

bool MqttStore::Remove(int64_t seq) {
  if (!Ok()) return false;
  sqlite3_bind_int64(remove_, 1, seq);
  if (!Step(remove_, "removing an acknowledged change")) return false;
  if (sqlite3_changes(db_) == 0) return false;
  --count_;
  return true;
}

bool MqttStore::Topics(std::vector<std::string>& out) {
  out.clear();
  if (!Ok()) return false;
  int rc;
  while ((rc = sqlite3_step(topics_)) == SQLITE_ROW) {
    const unsigned char* topic = sqlite3_column_text(topics_, 0);
    out.emplace_back(topic != nullptr ? reinterpret_cast<const char*>(topic) : "");
  }
  sqlite3_reset(topics_);
  if (rc != SQLITE_DONE) return Fail(rc, "reading the stored topics");
  return true;
}

bool MqttStore::Begin() {
  if (!Ok() || inTransaction_) return false;
  if (!Step(begin_, "starting a transaction")) return false;
  inTransaction_ = true;
  return true;
}

bool MqttStore::Commit() {
  if (!Ok() || !inTransaction_) return false;
  if (!Step(commit_, "writing the changes to the file")) return false;
  inTransaction_ = false;
  return true;
}

}  // namespace qvcmd
