// The parts of the web view that need no server: the listen address, the trends' rings and their
// bounds, the packet log, the JSON and the metrics text, the token file's checks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api_json.h"
#include "gateway_config.h"
#include "history.h"
#include "http_config.h"
#include "metrics.h"
#include "packet_log.h"
#include "web_server.h"
#include "web_support.h"
#include "web_view.h"

using namespace qvweb;
using webtest::MakeSnapshot;

// The address passed in acts as the default: text that is only a port, such as "8080", leaves it
// at 127.0.0.1. An IPv6 address needs brackets and a colon after them, and a host name is refused
// rather than looked up. Port 0 is valid, 65536 is one past the range, and trailing characters as
// in "8080x" spoil the whole text.
TEST(ListenAddress, TakesPortsAndAddressesAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    int port;
  } cases[] = {
      {"8080", true, "127.0.0.1", 8080},
      {"0", true, "127.0.0.1", 0},
      {"0.0.0.0:9100", true, "0.0.0.0", 9100},
      {"[::1]:8080", true, "::1", 8080},
      {"127.0.0.2:80", true, "127.0.0.2", 80},
      {"65536", false, "", 0},
      {"", false, "", 0},
      {"host.example:80", false, "", 0},
      {"8080x", false, "", 0},
      {"[::1]8080", false, "", 0},
      {"-1", false, "", 0},
  };
  for (const Case& c : cases) {
    // Preset as a caller would do it, so the cases without an address show that the parser leaves
    // this value alone. The port starts at -1, which no accepted case expects.
    std::string address = "127.0.0.1", error;
    int port = -1;
    EXPECT_EQ(qvcmd::ParseListenAddress(c.text, address, port, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

// Five points into three places: 1 and 2 are overwritten, so index 0 is the oldest still kept (3)
// and index 2 the newest (5). The JSON follows the same order, whatever place in the ring the next
// point would take.
TEST(TrendRing, KeepsTheNewestPointsOldestFirst) {
  TrendRing ring(3);
  for (int i = 1; i <= 5; ++i) ring.Add({i * 1000, static_cast<double>(i)});
  ASSERT_EQ(ring.Size(), 3u);
  EXPECT_EQ(ring.At(0).value, 3);
  EXPECT_EQ(ring.At(2).value, 5);
  EXPECT_EQ(ring.Last()->wallMs, 5000);
  std::string json;
  AppendTrendJson(json, ring);
  EXPECT_EQ(json, "[[3000,3],[4000,4],[5000,5]]");
}

TEST(History, AddsAPointPerNewReadingAndBoundsEveryRing) {
  Snapshot first = MakeSnapshot(1);
  History history(first);
  EXPECT_EQ(history.PointsPerTag(), History::kPointsPerSeries);
  // Runs 50 readings past the ring's capacity, so the size checked below is a bound that was
  // reached and the ring has wrapped. The value of u1.word3 is 1000 plus the sequence, which makes
  // the expected last value 1000 + kPointsPerSeries + 50.
  for (uint64_t sequence = 1; sequence <= History::kPointsPerSeries + 50; ++sequence) {
    Snapshot snapshot = MakeSnapshot(sequence);
    history.Add(snapshot);
    history.Add(snapshot);  // the same reading twice is one point
  }
  const TrendRing* word = history.Tag("u1.word3");
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(word->Size(), History::kPointsPerSeries);
  EXPECT_EQ(word->Last()->value, 1000.0 + History::kPointsPerSeries + 50);
  // A list is no number: its ring stays empty. A bad value adds nothing.
  EXPECT_EQ(history.Tag("u1.recipe")->Size(), 0u);
  // A new sequence, so the reading is not skipped as a repeat: only the bad quality keeps it out.
  // Had it been added, the last value would be 11000.
  Snapshot bad = MakeSnapshot(10000);
  bad.tags[0].quality = qvhost::Quality::Bad;
  history.Add(bad);
  EXPECT_EQ(word->Last()->value, 1000.0 + History::kPointsPerSeries + 50);
  EXPECT_EQ(history.Exchanges("north")->Size(), History::kPointsPerSeries);
  // A channel the snapshots do not carry gives a null pointer, not an empty ring, so callers must
  // check before they read.
  EXPECT_EQ(history.Exchanges("south"), nullptr);
}

// The points a tag gets shrink as the tags grow: points times tags must stay within the budget,
// yet a tag never falls below kLeastPointsPerTag. With 20,000 bulk tags both bounds have to hold
// at once, and the last tag's ring must have been made with that same capacity.
TEST(History, ALargeSiteKeepsFewerPointsATagWithinTheBudget) {
  const Snapshot many = MakeSnapshot(1, 20000);
  History history(many);
  EXPECT_LE(history.PointsPerTag() * many.tags.size(), History::kTagPointsBudget);
  EXPECT_GE(history.PointsPerTag(), History::kLeastPointsPerTag);
  EXPECT_EQ(history.Tag("bulk.tag19999")->Capacity(), history.PointsPerTag());
}

// Resizing is tried on a ring that has already wrapped: capacity 5 after seven points holds 3 to
// 7, and shrinking to 3 must drop the oldest, 3 and 4, not whatever lies last in storage.
TEST(TrendRing, AnotherCapacityKeepsTheNewestPoints) {
  TrendRing ring(5);
  for (int i = 1; i <= 7; ++i) ring.Add({i * 1000, static_cast<double>(i)});
  ring.Resize(3);
  std::string json;
  AppendTrendJson(json, ring);
  EXPECT_EQ(json, "[[5000,5],[6000,6],[7000,7]]");
  // Growing keeps 5, 6 and 7 and opens one more place. Point 8 fills it and point 9 pushes out 5,
  // which shows that the order survives the resize and the new bound is the one in force.
  ring.Resize(4);
  ring.Add({8000, 8});
  ring.Add({9000, 9});
  json.clear();
  AppendTrendJson(json, ring);
  EXPECT_EQ(json, "[[6000,6],[7000,7],[8000,8],[9000,9]]");
}

// The layout number goes with the set of tags and channels: it stays 1 for five readings, then
// changes together with the set. What is kept must carry its points over by name, what is new
// starts empty, and what is gone must no longer be found.
TEST(History, FollowsTheTagsAndChannelsOfAReload) {
  Snapshot first = MakeSnapshot(1);
  first.layout = 1;
  History history(first);
  for (uint64_t sequence = 1; sequence <= 5; ++sequence) {
    Snapshot snapshot = MakeSnapshot(sequence);
    snapshot.layout = 1;
    history.Add(snapshot);
  }
  ASSERT_EQ(history.Tag("u1.word3")->Size(), 5u);
  // The reload adds a tag and a channel and takes the list tag away.
  const auto reloaded = [](uint64_t sequence) {
    Snapshot snapshot = MakeSnapshot(sequence);
    snapshot.layout = 2;
    // Index 1 is the list tag u1.recipe; u1.word3 stays at index 0 and is the one copied below to
    // make u9.level.
    snapshot.tags.erase(snapshot.tags.begin() + 1);
    TagSnapshot added = snapshot.tags[0];
    added.name = "u9.level";
    added.channel = "south";
    snapshot.tags.push_back(added);
    snapshot.channels.push_back(snapshot.channels[0]);
    snapshot.channels.back().name = "south";
    return snapshot;
  };
  // Two readings under the new layout: the kept tag goes from 5 points to 7, while the added tag
  // and channel have just these 2. The second one also shows that an unchanged layout does not
  // start the rings afresh.
  history.Add(reloaded(6));
  history.Add(reloaded(7));
  EXPECT_EQ(history.Tag("u1.word3")->Size(), 7u) << "a tag kept keeps its points";
  ASSERT_NE(history.Tag("u9.level"), nullptr);
  EXPECT_EQ(history.Tag("u9.level")->Size(), 2u);
  EXPECT_EQ(history.Tag("u1.recipe"), nullptr);
  ASSERT_NE(history.Exchanges("south"), nullptr);
  EXPECT_EQ(history.Errors("south")->Size(), 2u);
  EXPECT_EQ(history.Exchanges("north")->Size(), 7u);
  // A reload to many more tags keeps every ring within the budget, the newest points kept.
  Snapshot many = MakeSnapshot(8, 20000);
  many.layout = 3;
  // One step changes both the set and the capacity. This snapshot has neither u9.level nor the
  // south channel, so their rings go, while u1.word3 is resized and still ends with its newest
  // value, 1008 for sequence 8.
  history.Add(many);
  EXPECT_LE(history.PointsPerTag() * many.tags.size(), History::kTagPointsBudget);
  EXPECT_EQ(history.Tag("u1.word3")->Capacity(), history.PointsPerTag());
  EXPECT_EQ(history.Tag("u1.word3")->Last()->value, 1008);
  EXPECT_EQ(history.Tag("u9.level"), nullptr);
  EXPECT_EQ(history.Exchanges("south"), nullptr);
}

// Rates are differences of counters divided by the seconds between two snapshots. Channels are
// paired by name, because their positions may differ: south is at index 1 before and at index 0
// after.
TEST(Rates, EachChannelIsMeasuredAgainstTheOneOfItsNameWhateverAReloadMoved) {
  const auto channel = [](const std::string& name, int32_t received, int32_t invalid) {
    ChannelSnapshot made;
    made.name = name;
    // Index 3 holds the counter behind exchangesPerSecond and index 2 the one behind
    // errorsPerSecond.
    made.stats[3] = received;
    made.stats[2] = invalid;
    return made;
  };
  Snapshot last = MakeSnapshot(1);
  last.channels = {channel("north", 1000, 4), channel("south", 10, 0), channel("west", 70000, 0)};
  // The reload put south first, added east, took west away; north's line was opened again.
  Snapshot now = MakeSnapshot(2);
  now.channels = {channel("south", 20, 6), channel("east", 90000, 0), channel("north", 40, 2)};
  SetRates(now, last, 2.0);
  // South goes from 10 to 20 in 2 seconds, so 5 a second, and its errors from 0 to 6, so 3 a
  // second. Paired by position it would have been set against north's 1000.
  EXPECT_EQ(now.channels[0].exchangesPerSecond, 5);
  EXPECT_EQ(now.channels[0].errorsPerSecond, 3);
  EXPECT_EQ(now.channels[1].exchangesPerSecond, 0) << "a new channel has no rate before its second snapshot";
  // Counters that went back count from zero.
  EXPECT_EQ(now.channels[2].exchangesPerSecond, 20);
  EXPECT_EQ(now.channels[2].errorsPerSecond, 1);
}

// Sequences start at 1 and go on rising when old entries are overwritten, so a reader needs
// nothing but the last sequence it saw. Zero means that nothing has been seen yet, and it is also
// what Newest gives for an empty channel.
TEST(PacketLog, KeepsTheNewestAndALateReaderSkipsToTheOldestKept) {
  PacketLog log;
  EXPECT_EQ(log.Newest(0), 0u);
  const std::string longText(500, 'x');
  for (int i = 1; i <= 300; ++i) {
    const std::string text = i == 300 ? longText : "packet " + std::to_string(i);
    log.Add(0, i, i % 2 == 0, text.data(), text.size());
  }
  EXPECT_EQ(log.Newest(0), 300u);
  std::vector<uint64_t> seen;
  // The reader asks for what follows 0, but those entries are long overwritten: it gets the oldest
  // still kept, 300 - kKeptPerChannel + 1, onwards. The cursor returned is the sequence of the
  // last entry handed out.
  uint64_t cursor = log.Since(0, 0, 1000, [&](const PacketEntry& entry) { seen.push_back(entry.sequence); });
  ASSERT_EQ(seen.size(), PacketLog::kKeptPerChannel);
  EXPECT_EQ(seen.front(), 300 - PacketLog::kKeptPerChannel + 1);
  EXPECT_EQ(cursor, 300u);
  // Limited, then on from the cursor.
  seen.clear();
  // With a limit of 4 after 290 the cursor stops at 294, not at the newest 300; otherwise the next
  // call would skip 295 to 300.
  cursor = log.Since(0, 290, 4, [&](const PacketEntry& entry) { seen.push_back(entry.sequence); });
  EXPECT_EQ(seen, (std::vector<uint64_t>{291, 292, 293, 294}));
  EXPECT_EQ(cursor, 294u);
  // A summary longer than an entry is cut and terminated.
  log.Since(0, 299, 1,
            [&](const PacketEntry& entry) { EXPECT_EQ(std::string(entry.text).size(), PacketEntry::kTextBytes - 1); });
  // A channel that never had a packet calls back for nothing and returns the cursor it was given.
  EXPECT_EQ(log.Since(7, 0, 10, [](const PacketEntry&) { FAIL(); }), 0u);
}

TEST(Json, EscapesNamesAndShowsPendingAsNull) {
  Snapshot snapshot = MakeSnapshot(3);
  snapshot.tags[0].name = "odd \"name\"\n";
  snapshot.tags[1].quality = qvhost::Quality::Pending;
  std::string json;
  AppendTagsJson(json, snapshot);
  EXPECT_NE(json.find("\"name\":\"odd \\\"name\\\"\\u000a\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"value\":null,\"quality\":\"pending\""), std::string::npos) << json;
  json.clear();
  AppendUnitsJson(json, snapshot);
  EXPECT_NE(json.find("{\"channel\":\"north\",\"unit\":\"2\",\"state\":\"off line\",\"error\":21,"
                      "\"error_name\":\"DRIVER_TIMEOUT\"}"),
            std::string::npos)
      << json;
  json.clear();
  AppendChannelsJson(json, snapshot);
  // The counter at index 19 of the channel: for sequence 3 its value is 1903.
  EXPECT_NE(json.find("{\"label\":\"Channel status\",\"value\":1903}"), std::string::npos) << json;
}

// Splits at newlines and leaves out the newline itself. Text after the last newline is not
// returned, so only finished lines count: "a\nb" gives just "a".
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Walks the text as a scraper would: a TYPE line opens a family, and the samples after it must
// start with that family's name until the next TYPE line.
TEST(Metrics, EveryFamilyHasHelpAndTypeAndCountersEndInTotal) {
  Snapshot snapshot = MakeSnapshot(4);
  snapshot.figures.push_back({"quorvane_mqtt_connected", "1 while connected", Figure::Kind::Gauge, {}, 1});
  std::string text;
  AppendMetrics(text, snapshot, {true, "banner \"1.15\"", "Debug"});
  std::string family;
  int families = 0;
  for (const std::string& line : LinesOf(text)) {
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      // "# TYPE " is 7 characters long, so the name starts at 7 and runs to the next space; the
      // kind is the last word of the line.
      family = line.substr(7, line.find(' ', 7) - 7);
      const std::string type = line.substr(line.rfind(' ') + 1);
      // Checked both ways: a counter must end in _total, and nothing else may.
      EXPECT_EQ(type == "counter", family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0) << line;
      ++families;
      continue;
    }
    // Every sample belongs to the family announced above it.
    EXPECT_EQ(line.compare(0, family.size(), family), 0) << line;
  }
  // The sum has to be changed along with the families that AppendMetrics writes. The figure pushed
  // above adds one, and the counters follow kStatCounters.
  EXPECT_EQ(families, 1 + 1 + 4 + kStatCounters + 1 + 1 + 1 + 1);
  EXPECT_NE(text.find("quorvane_build_info{version=\"banner \\\"1.15\\\"\",build=\"Debug\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("quorvane_channel_exchanges_total{channel=\"north\"} 304\n"), std::string::npos);
  // Milliseconds and percent in base units.
  EXPECT_NE(text.find("quorvane_driver_response_time_seconds{channel=\"north\"} 1.304\n"), std::string::npos);
  EXPECT_NE(text.find("quorvane_driver_cache_hit_ratio{channel=\"north\"} 5.04\n"), std::string::npos);
  EXPECT_NE(text.find("quorvane_unit_on_line{channel=\"north\",unit=\"2\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("quorvane_tag_quality{channel=\"north\",unit=\"1\",tag=\"u1.word3\",quality=\"good\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("quorvane_tag_quality{channel=\"north\",unit=\"1\",tag=\"u1.word3\",quality=\"bad\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("quorvane_tag_value{channel=\"north\",unit=\"1\",tag=\"u1.word3\"} 1004\n"), std::string::npos);
  // The recipe tag holds a list, which has no place as a sample value, so it must have no value
  // line.
  EXPECT_EQ(text.find("tag_value{channel=\"north\",unit=\"1\",tag=\"u1.recipe\"}"), std::string::npos);
  EXPECT_NE(text.find("# TYPE quorvane_mqtt_connected gauge\nquorvane_mqtt_connected 1\n"), std::string::npos);

  // Turning tag values off removes that family alone; the quality of the tags is still reported.
  std::string without;
  AppendMetrics(without, snapshot, {false, "b", "Debug"});
  EXPECT_EQ(without.find("quorvane_tag_value"), std::string::npos);
  EXPECT_NE(without.find("quorvane_tag_quality"), std::string::npos);
}

// Backslash, quote and newline are the characters the metrics text format wants escaped inside a
// label value. A raw newline would end the sample in the middle of its line.
TEST(Metrics, LabelValuesAreEscaped) {
  std::string out;
  AppendLabelValue(out, "a\\b\"c\nd");
  EXPECT_EQ(out, "a\\\\b\\\"c\\nd");
}

// A plus sign becomes a space and %3B a semicolon, but the unfinished escape %2 at the end is left
// as it stands. A missing key gives an empty string, the same as a key without a value.
TEST(Form, ValuesAreDecoded) {
  EXPECT_EQ(QueryValue("tag=u1.word3&value=12", "value"), "12");
  EXPECT_EQ(QueryValue("tag=u1.word3&value=1%3B2%3B3", "value"), "1;2;3");
  EXPECT_EQ(QueryValue("value=a+b%2", "value"), "a b%2");
  EXPECT_EQ(QueryValue("tag=x", "value"), "");
}

TEST(Token, TheFileMustBePrivateEnoughAndTheTokenLongEnough) {
  // The process id in the name keeps test runs that go on at the same time out of each other's
  // files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qvweb-token-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::string& text, mode_t mode) {
    const std::string path = (dir / name).string();
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode is set. The mode needs its own chmod because a new file's permissions depend on the
    // umask.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  };
  std::string token, error;
  // Only the first line is the token: neither its newline nor the second line belongs to it.
  EXPECT_TRUE(ReadToken(write("good", "0123456789abcdef-long\nsecond line\n", 0600), token, error)) << error;
  EXPECT_EQ(token, "0123456789abcdef-long");
  EXPECT_FALSE(ReadToken(write("public", "0123456789abcdef-long\n", 0644), token, error));
  EXPECT_NE(error.find("can be read by every user"), std::string::npos) << error;
  EXPECT_FALSE(ReadToken(write("short", "short\n", 0600), token, error));
  EXPECT_FALSE(ReadToken((dir / "missing").string(), token, error));
  std::filesystem::remove_all(dir);
}

namespace {
// Loads a configuration of one channel and one tag with the given [http] section.
bool LoadWithHttp(const std::string& section, qvcmd::GatewayConfig& config, std::string& error) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("qvweb-config-" + std::to_string(getpid()) + ".ini")).string();
  // The channel and the tag make the file valid by itself, so when a load fails, the section added
  // at the end is the reason. The path is the same on each call and the file is written anew.
  std::ofstream(path) << "[channel:sim]\nport = tcp:127.0.0.1:4001\nunits = 1\n\n[tag:w]\nchannel = sim\nunit = 1\n\n"
                      << section;
  const bool loaded = qvcmd::LoadGatewayConfig(path, config, error, true);
  std::filesystem::remove(path);
  return loaded;
}
}  // namespace

TEST(HttpSection, IsReadWithItsKeysAndRefusesWhatCannotWork) {
  qvcmd::GatewayConfig config;
  std::string error;
  ASSERT_TRUE(
      LoadWithHttp("[http]\nlisten = 0.0.0.0:9100\nwrites = yes\ntoken_file = /etc/qv.token\n"
                   "tag_values = no\n",
                   config, error))
      << error;
  EXPECT_TRUE(config.http.present);
  EXPECT_EQ(config.http.address, "0.0.0.0");
  EXPECT_EQ(config.http.port, 9100);
  EXPECT_TRUE(config.http.writes);
  EXPECT_EQ(config.http.tokenFile, "/etc/qv.token");
  EXPECT_FALSE(config.http.tagValues);

  // Section and key names are read without regard to case. With just a port given, the defaults
  // show: loopback address, writes off, tag values on.
  qvcmd::GatewayConfig plain;
  ASSERT_TRUE(LoadWithHttp("[HTTP]\nListen = 8080\n", plain, error)) << error;
  EXPECT_TRUE(plain.http.present);
  EXPECT_EQ(plain.http.port, 8080);
  EXPECT_EQ(plain.http.address, "127.0.0.1");
  EXPECT_FALSE(plain.http.writes);
  EXPECT_TRUE(plain.http.tagValues);

  struct Refused {
    const char* section;
    const char* says;
  } refused[] = {
      {"[http]\nwrites = yes\n", "needs token_file"},
      {"[http]\nlisten = 99999\n", "listen = '99999' is not [ADDRESS:]PORT"},
      {"[http]\nlisten = example.org:80\n", "is not an IPv4 or IPv6 address"},
      {"[http]\nwrites = maybe\ntoken_file = t\n", "writes = 'maybe' is not yes/no"},
      {"[http]\npassword = x\n", "password"},
      {"[http]\nlisten = 1\n[http]\nlisten = 2\n", "given twice"},
  };
  for (const Refused& r : refused) {
    // A fresh configuration for each case, so nothing read from an earlier section can decide the
    // outcome.
    qvcmd::GatewayConfig other;
    EXPECT_FALSE(LoadWithHttp(r.section, other, error)) << r.section;
    EXPECT_NE(error.find(r.says), std::string::npos) << r.section << ": " << error;
  }
}

TEST(SnapshotMaker, NumbersItsSnapshotsAndTakesFiguresFromContributors) {
  qvhost::Host host;
  std::string error;
  ASSERT_TRUE(host.Attach(error)) << error;
  qvhost::TagRunner runner(host, qvhost::Config{});
  SnapshotMaker maker(host, runner, true);
  int calls = 0;
  // The contributor runs once for each snapshot made, so its figure is 12 in the first and 24 in
  // the second.
  maker.AddContributor([&](Snapshot& snapshot) {
    ++calls;
    snapshot.figures.push_back({"quorvane_store_rows_written_total",
                                "Rows written",
                                Figure::Kind::Counter,
                                {{"store", "main"}},
                                12.0 * calls});
  });
  const auto first = maker.Make();
  const auto second = maker.Make();
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_TRUE(second->writesEnabled);
  EXPECT_STREQ(second->statLabels[19], "Channel status");
  // One figure, not two: what a contributor added to the first snapshot is not carried into the
  // next.
  ASSERT_EQ(second->figures.size(), 1u);
  EXPECT_EQ(second->figures[0].value, 24);
  std::string json;
  AppendStateJson(json, *second);
  EXPECT_NE(json.find("\"figures\":[{\"name\":\"quorvane_store_rows_written_total\",\"help\":\"Rows written\","
                      "\"labels\":{\"store\":\"main\"},\"value\":24}]"),
            std::string::npos)
      << json;
  std::string metrics;
  AppendMetrics(metrics, *second, {});
  EXPECT_NE(metrics.find("# TYPE quorvane_store_rows_written_total counter\n"
                         "quorvane_store_rows_written_total{store=\"main\"} 24\n"),
            std::string::npos)
      << metrics;
}
