// The gateway's store as it reads back a file that was edited by hand or damaged: rows of any type in
// any column (SQLite keeps what it is given), seqs of any value, large blobs, text that is not UTF-8,
// a table made by hand, a hand-set sequence, bytes of the file overwritten. What must hold: the open
// either refuses the file with a message or gives a store, and refuses a table that is not the
// gateway's own; every change handed on has a topic the broker takes for a publish and a payload
// within the limit; in a file only edited (not damaged), every row the harness reads as fit is handed
// on, in seq order and byte for byte, and no other, and once everything handed is acknowledged the
// store is empty; and the store still takes a new change and hands it on.
//
// Input: a flags byte (bit 0 a table made by hand without its types and constraints, which the open
// must refuse; bit 1 a hand-set sequence; bit 2 bytes of the file overwritten; bit 3 a replay rate of
// 1 a second; bits 4-5 how the publisher answers), then rows until the input ends: a seq byte (0 the
// next one, 1-3 a seq from the input, below 1 for 3), then topic, payload and read time, each a type
// byte and its value.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mqtt_forwarder.h"
#include "mqtt_store.h"
#include "utf8_text.h"

using namespace qvcmd;
using qvfuzz::Input;

namespace {

// The file lives in memory-backed storage where there is some: each input makes and removes one, and
// the folder goes when the process ends.
std::string& DirectoryName() {
  static std::string directory;
  return directory;
}

std::string Directory() {
  std::string& directory = DirectoryName();
  if (directory.empty()) {
    std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/qvstorefuzz.XXXXXX");
    QV_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    directory = pattern;
    std::atexit([] { rmdir(DirectoryName().c_str()); });
  }
  return directory;
}

void RemoveFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

// One value of a row as the harness bound it, and whether it is what the gateway writes there.
struct Value {
  int type = SQLITE_NULL;
  std::string bytes;
  int64_t integer = 0;
  size_t zeros = 0;  // a zero blob of this many bytes (bytes is empty)
};

Value ReadValue(Input& in) {
  Value value;
  switch (in.Below(8)) {
    case 0:
      value.type = SQLITE_INTEGER;
      value.integer = static_cast<int64_t>(static_cast<uint64_t>(in.Long()) << 32 | in.Long());
      break;
    case 1:
      value.type = SQLITE_FLOAT;
      value.integer = static_cast<int16_t>(in.Word());
      break;
    case 2:
    case 3: {
      value.type = SQLITE_TEXT;
      const std::vector<uint8_t> run = in.Run(255);
      value.bytes.assign(run.begin(), run.end());
      break;
    }
    case 4:
    case 5: {
      value.type = SQLITE_BLOB;
      const std::vector<uint8_t> run = in.Run(255);
      value.bytes.assign(run.begin(), run.end());
      break;
    }
    case 6:
      // Now and then a blob about the payload limit: just under, at or just over it (a megabyte
      // each time costs several ordinary inputs, so it comes one time in sixteen).
      value.type = SQLITE_BLOB;
      value.zeros = in.Below(16) == 0 ? kStoredPayloadLimit - 1 + in.Below(3) : 1 + in.Below(64);
      break;
    default:
      value.type = SQLITE_NULL;
      break;
  }
  return value;
}

void Bind(sqlite3_stmt* statement, int index, const Value& value) {
  switch (value.type) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(statement, index, value.integer);
      break;
    case SQLITE_FLOAT:
      sqlite3_bind_double(statement, index, value.integer / 8.0);
      break;
    case SQLITE_TEXT:
      sqlite3_bind_text(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_STATIC);
      break;
    case SQLITE_BLOB:
      if (value.zeros > 0) {
        sqlite3_bind_zeroblob(statement, index, static_cast<int>(value.zeros));
      } else {
        sqlite3_bind_blob(statement, index, value.bytes.data(), static_cast<int>(value.bytes.size()), SQLITE_STATIC);
      }
      break;
    default:
      sqlite3_bind_null(statement, index);
      break;
  }
}

// What the broker takes as a publish topic, and what the gateway's topics are made of.
bool BrokerTakes(const std::string& topic) {
  return !topic.empty() && topic.size() <= 65535 && topic[0] != '$' && topic.find_first_of("+#") == std::string::npos &&
         qvhost::PrintableUtf8(topic);
}

// The harness's own reading of a row as the file holds it (SQLite's column affinities have turned
// some values into others by now): what the gateway writes, or not.
bool Fit(sqlite3_stmt* row) {
  const auto type = [row](int column) { return sqlite3_column_type(row, column); };
  if (sqlite3_column_int64(row, 0) < 1 || type(1) != SQLITE_TEXT || type(2) != SQLITE_BLOB ||
      type(3) != SQLITE_INTEGER || type(4) != SQLITE_INTEGER)
    return false;
  const char* topic = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
  const std::string text(topic != nullptr ? topic : "", static_cast<size_t>(sqlite3_column_bytes(row, 1)));
  return BrokerTakes(text) && static_cast<size_t>(sqlite3_column_bytes(row, 2)) <= kStoredPayloadLimit;
}

struct Expected {
  std::string topic, payload;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in(data, size);
  const uint8_t flags = in.Byte();
  const bool handmade = flags & 1;
  const std::string path = Directory() + "/s.db";
  RemoveFiles(path);

  // The file as the gateway makes it, then edited.
  std::map<int64_t, Expected> fit;  // seq -> the change it must hand on
  bool exact = true;                // false once the file's bytes were overwritten
  {
    sqlite3* db = nullptr;
    QV_FUZZ_CHECK(sqlite3_open(path.c_str(), &db) == SQLITE_OK);
    sqlite3_exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    const char* table = (flags & 1)
                            ? "CREATE TABLE changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, topic, payload,"
                              " read_ms, stored_ms); PRAGMA application_id = 1364611910"
                            : "CREATE TABLE changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL,"
                              " payload BLOB NOT NULL, read_ms INTEGER NOT NULL, stored_ms INTEGER NOT NULL);"
                              " PRAGMA application_id = 1364611910";
    QV_FUZZ_CHECK(sqlite3_exec(db, table, nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    QV_FUZZ_CHECK(sqlite3_prepare_v2(db,
                                     "INSERT INTO changes (seq, topic, payload, read_ms, stored_ms)"
                                     " VALUES (?1, ?2, ?3, ?4, ?5)",
                                     -1, &insert, nullptr) == SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int rows = 0; !in.empty() && rows < 64; ++rows) {
      const uint8_t seqKind = in.Byte() % 4;
      int64_t seq = 0;
      if (seqKind == 1) seq = in.Word();
      if (seqKind == 2) seq = static_cast<int64_t>(static_cast<uint64_t>(in.Long()) << 32 | in.Long());
      if (seqKind == 3) seq = -static_cast<int64_t>(in.Byte());
      const Value topic = ReadValue(in), payload = ReadValue(in), readMs = ReadValue(in);
      if (seqKind == 0) {
        sqlite3_bind_null(insert, 1);
      } else {
        sqlite3_bind_int64(insert, 1, seq);
      }
      Bind(insert, 2, topic);
      Bind(insert, 3, payload);
      Bind(insert, 4, readMs);
      sqlite3_bind_int64(insert, 5, 0);
      sqlite3_step(insert);  // a refused row (a seq taken, a constraint) is just not there
      sqlite3_reset(insert);
      sqlite3_clear_bindings(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (flags & 2) {
      // The sequence set by hand, below or above what the rows hold, or to text.
      const char* sequence[] = {"UPDATE sqlite_sequence SET seq = 0", "UPDATE sqlite_sequence SET seq = -7",
                                "UPDATE sqlite_sequence SET seq = 'many'", "DELETE FROM sqlite_sequence",
                                "UPDATE sqlite_sequence SET seq = 9223372036854775806"};
      sqlite3_exec(db, sequence[flags % 5], nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* rows = nullptr;
    QV_FUZZ_CHECK(sqlite3_prepare_v2(db, "SELECT seq, topic, payload, read_ms, stored_ms FROM changes ORDER BY seq", -1,
                                     &rows, nullptr) == SQLITE_OK);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      if (!Fit(rows)) continue;
      const char* payload = static_cast<const char*>(sqlite3_column_blob(rows, 2));
      fit[sqlite3_column_int64(rows, 0)] = {
          reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)),
          std::string(payload != nullptr ? payload : "", static_cast<size_t>(sqlite3_column_bytes(rows, 2)))};
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
  }
  if (flags & 4) {
    // Bytes of the file overwritten where the input's last bytes say: damage the check may not see.
    exact = false;
    FILE* file = fopen(path.c_str(), "r+b");
    QV_FUZZ_CHECK(file != nullptr);
    fseek(file, 0, SEEK_END);
    const long length = ftell(file);
    for (size_t i = 0; i + 3 <= size && i < 24 && length > 0; i += 3) {
      const uint8_t* at = data + size - 3 - i;
      fseek(file, static_cast<long>((at[0] << 8 | at[1]) * 7) % length, SEEK_SET);
      fputc(at[2], file);
    }
    fclose(file);
  }

  MqttStoreOptions options;
  options.path = path;
  options.limit = 1000;
  std::string error;
  std::unique_ptr<MqttStore> store = MqttStore::Open(options, error);
  if (store == nullptr) {
    QV_FUZZ_CHECK(!error.empty());
    QV_FUZZ_CHECK(!exact || handmade);  // a file whose rows only were edited is always taken
    RemoveFiles(path);
    return 0;
  }
  QV_FUZZ_CHECK(!exact || !handmade);  // a table not the gateway's own is refused
  if (exact) QV_FUZZ_CHECK(store->Count() == fit.size());
  QV_FUZZ_CHECK(store->Ok());
  const int64_t backlogEnd = store->LastSeq();

  // Handed on through a publisher that answers as the flags say (now and then later, or refused),
  // acknowledged at the next round.
  std::vector<std::pair<std::string, std::string>> published;
  std::vector<int> waiting;
  int nextMid = 0;
  int calls = 0;
  const int answers = (flags >> 4) & 3;
  std::vector<std::string> messages;
  MqttForwarder forwarder(
      std::move(store), (flags & 8) ? 1 : 1000,
      [&](const std::string& topic, const std::string& payload, bool, int& mid) {
        QV_FUZZ_CHECK(BrokerTakes(topic));
        QV_FUZZ_CHECK(payload.size() <= kStoredPayloadLimit + 64);
        ++calls;
        if (answers == 1 && calls % 3 == 0) return MqttForwarder::Sent::Later;
        if (answers == 2 && calls % 5 == 0) return MqttForwarder::Sent::Refused;
        published.emplace_back(topic, payload);
        mid = ++nextMid;
        waiting.push_back(mid);
        return MqttForwarder::Sent::Handed;
      },
      [&](const std::string& text) { messages.push_back(text); });
  uint64_t now = 1000;
  forwarder.Connected(now);
  const uint64_t rows = forwarder.Counters().queued;
  // Each round hands on at least one change (one token a second at the slowest) until none is left.
  for (uint64_t round = 0; round < 3 * rows + 8; ++round) {
    for (int mid : waiting) forwarder.Acknowledged(mid, answers == 3 && mid % 4 == 0 ? 0x87 : 0);
    waiting.clear();
    now += 1000;
    forwarder.Service(now, true);
    if (!forwarder.Active()) break;
    if (forwarder.Counters().queued == 0 && waiting.empty()) break;
  }
  QV_FUZZ_CHECK(forwarder.Active() || !exact);
  if (!forwarder.Active()) {
    RemoveFiles(path);
    return 0;
  }
  QV_FUZZ_CHECK(forwarder.InFlight() == 0);
  if (exact) {
    QV_FUZZ_CHECK(forwarder.Counters().queued == 0);
    // Every fit row, in seq order, byte for byte, each once (a replay carries its mark).
    std::vector<std::pair<std::string, std::string>> expected;
    int call = 0;
    for (const auto& [seq, change] : fit) {
      ++call;
      if (answers == 1) {
        // A change answered "later" is handed again at the next round: the same one, once more.
        while (call % 3 == 0) ++call;
      }
      if (answers == 2 && call % 5 == 0) continue;  // refused: dropped, not published
      expected.emplace_back(change.topic, seq <= backlogEnd ? ReplayPayload(change.payload) : change.payload);
    }
    QV_FUZZ_CHECK(published == expected);
  }
  // The store still takes a change after all this, and hands it on.
  forwarder.BeginChanges();
  forwarder.Change("gw/line/1/after", "{\"value\":1}", "1", 1, 1);
  forwarder.EndChanges();
  const size_t before = published.size();
  for (int round = 0; round < 4 && published.size() == before && forwarder.Active(); ++round) {
    now += 1000;
    forwarder.Service(now, true);
  }
  if (forwarder.Active() && answers != 2) {
    QV_FUZZ_CHECK(published.size() == before + 1 && published.back().first == "gw/line/1/after");
  }
  RemoveFiles(path);
  return 0;
}
