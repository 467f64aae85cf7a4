// The gateway's store on a real SQLite file: changes a second it takes (one scan's changes in one
// transaction, or one change a scan), changes a second it forwards (handed on and removed on their
// acknowledgement, the client answering at once), and the disk a change takes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mqtt_forwarder.h"
#include "mqtt_store.h"

namespace {

// A tag message as the gateway publishes it.
const std::string kPayload =
    "{\"value\":\"12345\",\"quality\":\"good\",\"error\":0,\"error_name\":\"NO_ERROR\",\"time\":\"2027-01-02T20:"
    "15:00.123Z\"}";
const std::string kTopic = "quorvane/north/line1/12/tank.level";

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/qvstorebench.XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~Scratch() {
    const std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
  std::string Path() const { return dir_ + "/store.db"; }
  int64_t Bytes() const {
    int64_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat status {};
      if (stat((Path() + suffix).c_str(), &status) == 0) total += status.st_size;
    }
    return total;
  }

 private:
  std::string dir_;
};

std::unique_ptr<qvcmd::MqttStore> Open(const std::string& path, uint64_t limit = 10000000) {
  qvcmd::MqttStoreOptions options;
  options.path = path;
  options.limit = limit;
  std::string error;
  auto store = qvcmd::MqttStore::Open(options, error);
  if (store == nullptr) std::fprintf(stderr, "%s\n", error.c_str());
  return store;
}

// Changes taken a second, state.range(0) changes to a transaction (a scan's).
void BM_StoreTakes(benchmark::State& state) {
  Scratch scratch;
  auto store = Open(scratch.Path());
  if (store == nullptr) return state.SkipWithError("cannot open the store");
  const int perScan = static_cast<int>(state.range(0));
  int64_t readMs = 0;
  for (auto _ : state) {
    store->Begin();
    for (int i = 0; i < perScan; ++i) store->Append(kTopic, kPayload, ++readMs, readMs);
    store->Commit();
  }
  if (!store->Ok()) state.SkipWithError(store->Error().c_str());
  state.SetItemsProcessed(state.iterations() * perScan);
}
BENCHMARK(BM_StoreTakes)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// Changes forwarded a second: a backlog of 10,000 handed on within the in-flight window, each
// acknowledged at once, and removed.
void BM_StoreForwards(benchmark::State& state) {
  constexpr int kBacklog = 10000;
  int64_t forwarded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    auto store = Open(scratch.Path());
    if (store == nullptr) return state.SkipWithError("cannot open the store");
    store->Begin();
    for (int i = 0; i < kBacklog; ++i) store->Append(kTopic + std::to_string(i % 50), kPayload, i, i);
    store->Commit();
    std::vector<int> acks;
    int mid = 0;
    qvcmd::MqttForwarder forwarder(
        std::move(store), 10000,
        [&](const std::string&, const std::string&, bool, int& id) {
          id = ++mid;
          acks.push_back(id);
          return qvcmd::MqttForwarder::Sent::Handed;
        },
        [](const std::string&) {});
    uint64_t now = 0;
    forwarder.Connected(now);
    state.ResumeTiming();
    while (forwarder.Counters().queued > 0) {
      now += 1000;  // time is not what is measured: the rate never holds the backlog back
      for (int id : acks) forwarder.Acknowledged(id, 0);
      acks.clear();
      forwarder.Service(now, true);
    }
    forwarded += static_cast<int64_t>(forwarder.Counters().forwarded);
  }
  state.SetItemsProcessed(forwarded);
}
BENCHMARK(BM_StoreForwards)->Unit(benchmark::kMillisecond);

// The disk a stored change takes: the file and its write-ahead log over the changes held.
void BM_StoreDiskPerChange(benchmark::State& state) {
  const int64_t changes = state.range(0);
  double bytesPerChange = 0;
  for (auto _ : state) {
    Scratch scratch;
    {
      auto store = Open(scratch.Path());
      if (store == nullptr) return state.SkipWithError("cannot open the store");
      for (int64_t i = 0; i < changes; i += 100) {
        store->Begin();
        for (int64_t j = i; j < i + 100 && j < changes; ++j) {
          store->Append(kTopic + std::to_string(j % 50), kPayload, j, j);
        }
        store->Commit();
      }
      bytesPerChange = static_cast<double>(scratch.Bytes()) / static_cast<double>(changes);
    }
  }
  state.counters["bytes_per_change"] = bytesPerChange;
  state.counters["payload_bytes"] = static_cast<double>(kPayload.size() + kTopic.size() + 2);
}
BENCHMARK(BM_StoreDiskPerChange)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
