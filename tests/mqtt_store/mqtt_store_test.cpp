// The gateway's store of changes on SQLite files in temporary directories, without a broker: order,
// the limit and what is dropped, removal on acknowledgement, a reopen after the process was killed,
// and the files it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mqtt_store.h"

namespace {

using qvcmd::MqttStore;
using qvcmd::MqttStoreOptions;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qvstore.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    chmod(path_.c_str(), 0700);
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

MqttStoreOptions At(const std::string& path, uint64_t limit = 1000, bool dropOldest = true) {
  MqttStoreOptions options;
  options.path = path;
  options.limit = limit;
  options.dropOldest = dropOldest;
  return options;
}

std::unique_ptr<MqttStore> OpenOrFail(const MqttStoreOptions& options) {
  std::string error;
  std::unique_ptr<MqttStore> store = MqttStore::Open(options, error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

std::vector<std::string> Payloads(MqttStore& store, int64_t after = 0) {
  std::vector<MqttStore::Change> changes;
  EXPECT_TRUE(store.After(after, 1000000, changes)) << store.Error();
  std::vector<std::string> payloads;
  for (const MqttStore::Change& change : changes) payloads.push_back(change.payload);
  return payloads;
}

TEST(MqttStore, GivesChangesBackInTheOrderTheyWereStoredWithTheirTopicAndReadTime) {
  TempDir dir;
  auto store = OpenOrFail(At(dir.File("s.db")));
  ASSERT_NE(store, nullptr);
  std::vector<int64_t> seqs;
  for (int i = 1; i <= 5; ++i) {
    seqs.push_back(store->Append("gw/line/1/t" + std::to_string(i % 2), "v" + std::to_string(i), 1000 + i, 2000 + i));
  }
  EXPECT_EQ(store->Count(), 5u);
  EXPECT_EQ(store->Stored(), 5u);
  EXPECT_EQ(store->LastSeq(), seqs.back());
  std::vector<MqttStore::Change> changes;
  ASSERT_TRUE(store->After(0, 10, changes));
  ASSERT_EQ(changes.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(changes[i].seq, seqs[i]);
    EXPECT_EQ(changes[i].payload, "v" + std::to_string(i + 1));
    EXPECT_EQ(changes[i].topic, "gw/line/1/t" + std::to_string((i + 1) % 2));
    EXPECT_EQ(changes[i].readMs, 1001 + i);
    if (i > 0) {
      EXPECT_GT(changes[i].seq, changes[i - 1].seq);
    }
  }
  // A window after a seq, of a bounded length.
  ASSERT_TRUE(store->After(seqs[1], 2, changes));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].payload, "v3");
  EXPECT_EQ(changes[1].payload, "v4");
  std::vector<std::string> topics;
  ASSERT_TRUE(store->Topics(topics));
  EXPECT_THAT(topics, ::testing::UnorderedElementsAre("gw/line/1/t0", "gw/line/1/t1"));
}

TEST(MqttStore, PayloadsAreKeptByteForByte) {
  TempDir dir;
  auto store = OpenOrFail(At(dir.File("s.db")));
  ASSERT_NE(store, nullptr);
  const std::string payload("{\"value\":\"a\0b'\\\"; DROP TABLE changes;--\"}", 41);
  store->Append("t'; DELETE FROM changes;--", payload, 1, 1);
  std::vector<MqttStore::Change> changes;
  ASSERT_TRUE(store->After(0, 10, changes));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].payload, payload);
  EXPECT_EQ(changes[0].topic, "t'; DELETE FROM changes;--");
}

TEST(MqttStore, AFullStoreDropsWhatItsPolicySaysAndCountsIt) {
  struct Case {
    bool dropOldest;
    std::vector<std::string> kept;
  } cases[] = {
      {true, {"v5", "v6", "v7"}},
      {false, {"v1", "v2", "v3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropOldest ? "drop the oldest" : "drop the new");
    TempDir dir;
    auto store = OpenOrFail(At(dir.File("s.db"), 3, c.dropOldest));
    ASSERT_NE(store, nullptr);
    for (int i = 1; i <= 7; ++i) {
      const int64_t seq = store->Append("t", "v" + std::to_string(i), i, i);
      EXPECT_EQ(seq != 0, c.dropOldest || i <= 3) << i;
    }
    EXPECT_TRUE(store->Ok()) << store->Error();
    EXPECT_EQ(store->Count(), 3u);
    EXPECT_EQ(store->Dropped(), 4u);
    EXPECT_EQ(Payloads(*store), c.kept);
  }
}

TEST(MqttStore, ChangesOnTheirWayToTheBrokerAreNeitherCountedAgainstTheLimitNorDropped) {
  TempDir dir;
  auto store = OpenOrFail(At(dir.File("s.db"), 3));
  ASSERT_NE(store, nullptr);
  const int64_t first = store->Append("t", "v1", 1, 1);
  store->Append("t", "v2", 2, 2);
  store->Append("t", "v3", 3, 3);
  // v1 has been handed to the client: two wait, so v4 fits.
  store->Append("t", "v4", 4, 4, first, 1);
  EXPECT_EQ(Payloads(*store), (std::vector<std::string>{"v1", "v2", "v3", "v4"}));
  EXPECT_EQ(store->Dropped(), 0u);
  // Three wait: the oldest of them goes, not the one on its way.
  store->Append("t", "v5", 5, 5, first, 1);
  EXPECT_EQ(Payloads(*store), (std::vector<std::string>{"v1", "v3", "v4", "v5"}));
  EXPECT_EQ(store->Dropped(), 1u);
}

TEST(MqttStore, AFileHoldingMoreThanANewLimitIsCutToItOldestFirst) {
  TempDir dir;
  {
    auto store = OpenOrFail(At(dir.File("s.db"), 10));
    ASSERT_NE(store, nullptr);
    for (int i = 1; i <= 6; ++i) store->Append("t", "v" + std::to_string(i), i, i);
  }
  auto store = OpenOrFail(At(dir.File("s.db"), 3));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Count(), 6u);
  store->Append("t", "v7", 7, 7);
  EXPECT_EQ(store->Dropped(), 4u);
  EXPECT_EQ(Payloads(*store), (std::vector<std::string>{"v5", "v6", "v7"}));
}

TEST(MqttStore, AnAcknowledgedChangeIsRemovedForGoodAndItsSeqIsNeverGivenAgain) {
  TempDir dir;
  int64_t last = 0;
  {
    auto store = OpenOrFail(At(dir.File("s.db")));
    ASSERT_NE(store, nullptr);
    const int64_t first = store->Append("t", "v1", 1, 1);
    store->Append("t", "v2", 2, 2);
    last = store->Append("t", "v3", 3, 3);
    EXPECT_TRUE(store->Remove(first));
    EXPECT_FALSE(store->Remove(first));  // already gone: nothing counted twice
    EXPECT_TRUE(store->Remove(last));
    EXPECT_EQ(store->Count(), 1u);
  }
  auto store = OpenOrFail(At(dir.File("s.db")));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Count(), 1u);
  EXPECT_EQ(Payloads(*store), (std::vector<std::string>{"v2"}));
  EXPECT_EQ(store->LastSeq(), last);
  // The newest change was removed, yet a new one comes after it, so order survives the removal.
  EXPECT_GT(store->Append("t", "v4", 4, 4), last);
}

TEST(MqttStore, AKilledProcessLeavesEveryCommittedChangeAndNoneOfAnOpenTransaction) {
  TempDir dir;
  const std::string path = dir.File("s.db");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto store = MqttStore::Open(At(path), error);
    if (store == nullptr) _exit(3);
    store->Begin();
    for (int i = 1; i <= 50; ++i) store->Append("t", "v" + std::to_string(i), i, i);
    store->Commit();
    store->Append("t", "v51", 51, 51);  // a transaction of its own
    store->Begin();
    store->Append("t", "never", 52, 52);  // not committed when the process dies
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  struct stat wal {};
  EXPECT_EQ(stat((path + "-wal").c_str(), &wal), 0) << "the changes were in the write-ahead log";
  auto store = OpenOrFail(At(path));
  ASSERT_NE(store, nullptr);
  std::vector<std::string> expected;
  for (int i = 1; i <= 51; ++i) expected.push_back("v" + std::to_string(i));
  EXPECT_EQ(Payloads(*store), expected);
  EXPECT_EQ(store->Count(), 51u);
}

TEST(MqttStore, ASecondGatewayOnTheSameFileIsRefused) {
  TempDir dir;
  auto first = OpenOrFail(At(dir.File("s.db")));
  ASSERT_NE(first, nullptr);
  std::string error;
  EXPECT_EQ(MqttStore::Open(At(dir.File("s.db")), error), nullptr);
  EXPECT_THAT(error, HasSubstr("in use by another gateway"));
}

TEST(MqttStore, RefusesFilesItCannotTrustWithAMessageNamingThem) {
  TempDir dir;
  {
    std::ofstream(dir.File("garbage.db")) << std::string(4096, 'x');
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("other.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE recipes (id INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    std::ofstream(dir.File("target.db")) << "";
    ASSERT_EQ(symlink(dir.File("target.db").c_str(), dir.File("link.db").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("folder.db").c_str(), 0700), 0);
  }
  // A store whose file is damaged in the middle: its pages no longer hold what its header says.
  {
    auto store = OpenOrFail(At(dir.File("torn.db")));
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 200; ++i) store->Append("t", std::string(300, 'p'), i, i);
  }
  {
    std::fstream torn(dir.File("torn.db"), std::ios::in | std::ios::out | std::ios::binary);
    torn.seekp(4096 + 10);
    torn << std::string(8000, '\x5a');
  }
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"garbage.db", "damaged or not an SQLite database"},
      {"torn.db", "damaged or not an SQLite database"},
      {"other.db", "a database of another kind"},
      {"link.db", "is a link"},
      {"folder.db", "is not a regular file"},
      {"missing/s.db", "cannot write in the directory " + dir.File("missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    EXPECT_EQ(MqttStore::Open(At(dir.File(c.file)), error), nullptr);
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_THAT(error, HasSubstr(dir.File(c.file)));
  }
  // Nothing was made or overwritten behind the link.
  struct stat target {};
  ASSERT_EQ(stat(dir.File("target.db").c_str(), &target), 0);
  EXPECT_EQ(target.st_size, 0);
}

// A store edited by hand (the sqlite3 shell takes any type in any column): what no gateway writes is
// dropped at the open, counted and kept out of what is read back; the rows around it go on in order.
// A topic the broker refuses at the head of the store would otherwise be handed on at every round
// and hold back every change after it.
TEST(MqttStore, RowsNoGatewayWritesAreDroppedAtTheOpenAndTheOthersGoOn) {
  TempDir dir;
  {
    auto store = OpenOrFail(At(dir.File("s.db")));
    ASSERT_NE(store, nullptr);
    store->Append("gw/line/1/first", "{\"v\":1}", 1, 1);
  }
  struct Row {
    const char* what;
    const char* values;  // seq, topic, payload, read_ms, stored_ms
  } unfit[] = {
      {"a wildcard topic", "(10, 'gw/line/#', x'7B7D', 1, 1)"},
      {"a plus in the topic", "(11, 'gw/+/t', x'7B7D', 1, 1)"},
      {"a topic in the broker's own tree", "(12, '$SYS/t', x'7B7D', 1, 1)"},
      {"an empty topic", "(13, '', x'7B7D', 1, 1)"},
      {"a topic holding a zero byte", "(14, CAST(x'67770074' AS TEXT), x'7B7D', 1, 1)"},
      {"a topic of bad UTF-8", "(15, CAST(x'6777C328' AS TEXT), x'7B7D', 1, 1)"},
      {"a topic with a control byte", "(16, 'gw' || char(10) || 't', x'7B7D', 1, 1)"},
      {"a topic too long for MQTT", "(17, replace(hex(zeroblob(32768)), '0', 'a'), x'7B7D', 1, 1)"},
      {"a blob for the topic", "(19, x'6777', x'7B7D', 1, 1)"},
      {"text for the payload", "(20, 'gw/t', '{}', 1, 1)"},
      {"a number for the payload", "(21, 'gw/t', 7, 1, 1)"},
      {"a payload over the limit", "(22, 'gw/t', zeroblob(1048577), 1, 1)"},
      {"text for the read time", "(23, 'gw/t', x'7B7D', 'noon', 1)"},
      {"a real for the stored time", "(24, 'gw/t', x'7B7D', 1, 1.5)"},
      {"a seq of 0", "(0, 'gw/t', x'7B7D', 1, 1)"},
      {"a negative seq", "(-5, 'gw/t', x'7B7D', 1, 1)"},
  };
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("s.db").c_str(), &db), SQLITE_OK);
    for (const Row& row : unfit) {
      const std::string sql =
          std::string("INSERT INTO changes (seq, topic, payload, read_ms, stored_ms) VALUES ") + row.values;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << row.what;
    }
    // Fit rows around them, one with a payload at the limit and a topic of printable UTF-8.
    ASSERT_EQ(
        sqlite3_exec(db,
                     "INSERT INTO changes (seq, topic, payload, read_ms, stored_ms) VALUES"
                     " (30, 'gw/line/1/m\u00e9t\u00e9o', zeroblob(1048576), 5, 5), (31, 'gw/last', x'7B7D', 6, 6)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = OpenOrFail(At(dir.File("s.db")));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Unfit(), std::size(unfit));
  EXPECT_EQ(store->Dropped(), std::size(unfit));
  EXPECT_EQ(store->Count(), 3u);
  std::vector<MqttStore::Change> changes;
  ASSERT_TRUE(store->After(0, 100, changes));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].topic, "gw/line/1/first");
  EXPECT_EQ(changes[1].topic, "gw/line/1/m\u00e9t\u00e9o");
  EXPECT_EQ(changes[1].payload.size(), qvcmd::kStoredPayloadLimit);
  EXPECT_EQ(changes[2].topic, "gw/last");
  // Gone from the file: a second open finds nothing to drop, and new changes follow the last seq.
  store.reset();
  store = OpenOrFail(At(dir.File("s.db")));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Unfit(), 0u);
  EXPECT_EQ(store->Count(), 3u);
  EXPECT_EQ(store->Append("gw/new", "{}", 7, 7), 32);
}

// A table remade or added to by hand is not the gateway's: its rows would mean something else.
TEST(MqttStore, ATableEditedByHandIsRefused) {
  const char* edits[] = {
      "DROP TABLE changes; CREATE TABLE changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, topic, payload, read_ms,"
      " stored_ms)",
      "DROP TABLE changes; CREATE TABLE changes (seq INTEGER, topic TEXT NOT NULL, payload BLOB NOT NULL,"
      " read_ms INTEGER NOT NULL, stored_ms INTEGER NOT NULL)",
      "ALTER TABLE changes ADD COLUMN extra",
      "CREATE TRIGGER keep AFTER DELETE ON changes BEGIN INSERT INTO changes (topic, payload, read_ms, stored_ms)"
      " VALUES (old.topic, old.payload, 0, 0); END",
      "CREATE INDEX by_topic ON changes (topic)",
  };
  for (const char* edit : edits) {
    SCOPED_TRACE(edit);
    TempDir dir;
    OpenOrFail(At(dir.File("s.db")));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("s.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, edit, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    EXPECT_EQ(MqttStore::Open(At(dir.File("s.db")), error), nullptr);
    EXPECT_THAT(error, HasSubstr("table is not the one a gateway makes"));
  }
}

// The sequence that gives the next seq edited by hand (deleted, set low, set to text): a change stored
// after the rows held were forwarded would get a seq below those handed on and never be read.
TEST(MqttStore, AnEditedSequenceNeverGivesASeqBelowOnesAlreadyGiven) {
  const char* edits[] = {"DELETE FROM sqlite_sequence", "UPDATE sqlite_sequence SET seq = -7",
                         "UPDATE sqlite_sequence SET seq = 'many'", "UPDATE sqlite_sequence SET seq = 1"};
  for (const char* edit : edits) {
    SCOPED_TRACE(edit);
    TempDir dir;
    {
      auto store = OpenOrFail(At(dir.File("s.db")));
      ASSERT_NE(store, nullptr);
      for (int i = 0; i < 3; ++i) store->Append("gw/t", "{}", i, i);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("s.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, edit, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto store = OpenOrFail(At(dir.File("s.db")));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->LastSeq(), 3);
    for (int64_t seq = 1; seq <= 3; ++seq) EXPECT_TRUE(store->Remove(seq));
    EXPECT_EQ(store->Append("gw/t", "{\"after\":1}", 4, 4), 4);
    EXPECT_EQ(Payloads(*store, 3), std::vector<std::string>{"{\"after\":1}"});
  }
}

// Root writes anywhere unless it gives up overriding the permissions, as a service's user has none.
bool DropPermissionOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[capability / 32].effective &= ~(1u << (capability % 32));
    data[capability / 32].permitted &= ~(1u << (capability % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// A directory it cannot write in, and a store file it can read but not write (the gateway's user
// changed, or the file copied in read-only): each said with the file and the reason.
TEST(MqttStore, ADirectoryOrAFileItCannotWriteInIsSaid) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("ro").c_str(), 0555), 0);
  { ASSERT_NE(OpenOrFail(At(dir.File("readonly.db"))), nullptr); }
  ASSERT_EQ(chmod(dir.File("readonly.db").c_str(), 0400), 0);
  const struct {
    std::string file, message;
  } cases[] = {
      {dir.File("ro/s.db"), "cannot write in the directory " + dir.File("ro") + " of " + dir.File("ro/s.db")},
      {dir.File("readonly.db"), "cannot read and write " + dir.File("readonly.db")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (geteuid() == 0 && !DropPermissionOverride()) _exit(5);
      std::string error;
      auto store = MqttStore::Open(At(c.file), error);
      const bool said =
          store == nullptr && error.find(c.message) == 0 && error.find("Permission denied") != std::string::npos;
      if (!said) std::fprintf(stderr, "error: '%s'\n", error.c_str());
      _exit(said ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(MqttStore, AFullDiskStopsTheStoreWithAMessageAndKeepsWhatWasCommitted) {
  TempDir dir;
  MqttStoreOptions options = At(dir.File("s.db"), 1000000);
  options.maxPages = 16;  // the file cannot grow beyond 16 pages, as on a full disk
  auto store = OpenOrFail(options);
  ASSERT_NE(store, nullptr);
  int appended = 0;
  while (store->Append("t", std::string(500, 'v'), appended, appended) != 0) ++appended;
  EXPECT_GT(appended, 5);
  EXPECT_FALSE(store->Ok());
  EXPECT_THAT(store->Error(), HasSubstr("disk is full"));
  EXPECT_EQ(store->Append("t", "later", 0, 0), 0) << "a failed store takes nothing more";
  store.reset();
  auto again = OpenOrFail(At(dir.File("s.db")));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Count(), static_cast<uint64_t>(appended));
}

TEST(MqttStore, TheDefaultFileIsInTheStateDirectory) {
  struct Case {
    const char* state;
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/var/lib/quorvane:/var/lib/other", "/x", "/home/a", "/var/lib/quorvane/mqtt-store-north.db"},
      {nullptr, "/home/a/.state", "/home/a", "/home/a/.state/quorvane/mqtt-store-north.db"},
      {nullptr, nullptr, "/home/a", "/home/a/.local/state/quorvane/mqtt-store-north.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto set = [](const char* name, const char* value) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    };
    set("STATE_DIRECTORY", c.state);
    set("XDG_STATE_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(qvcmd::DefaultStorePath("north"), c.expected);
  }
}

}  // namespace
