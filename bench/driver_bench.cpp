// What the driver costs, each figure measured side by side with its yardstick in the same run and
// reported as a ratio:
//   - receive framing of a stream of good 41-byte answers, as bytes a second (target: at least
//     1 GB/s, some 90,000 times a 115200-baud line), and beside it, without a target, the memcpy of
//     the same bytes, the whole receive path the port's handler runs (port read, framing, each answer
//     handled) and the least any framer of this line does (following the length bytes from packet to
//     packet), with the length walk's share of the framing time;
//   - one whole exchange (intake, tick, encode, send, frame the answer, store, convert, complete,
//     reply) with an in-process host against the answer's wire time at 115200 baud, 41 bytes of
//     10 bits (target: at most 1/10,000 of it);
//   - a tick walking 10, 100, 1,000 and 10,000 cached reads (target: linear, at most 100 ns a Dcb
//     at 10,000).
// The program exits with 1 when a target is missed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_host.h"
#include "host/codes.h"
#include "link/framing.h"
#include "link/packet.h"
#include "records/channel.h"
#include "records/unit.h"

namespace {

using qvbench::BenchHost;

constexpr uint8_t kUnitAddress = 5;
constexpr size_t kAnswerBytes = 41;
constexpr int kAnswersPerRead = 6;  // 246 of the receive buffer's 256 bytes
constexpr double kWireTimeNs = 41.0 * 10.0 / 115200.0 * 1e9;
// The least framing speed (bytes a second) the receive path must keep.
constexpr double kFramingBytesPerSecondTarget = 1e9;

// A value-read answer of unit 5: 16 words from word 0, 35 data bytes, 41 bytes on the line from its
// leading zero to its trailing zero.
std::vector<uint8_t> ReadAnswer(uint8_t firstWord) {
  std::vector<uint8_t> packet = {0x00, kUnitAddress, 0x0C, 128, 0x00, firstWord, 16};
  for (int word = 0; word < 16; ++word) {
    packet.push_back(static_cast<uint8_t>(0x10 + word));
    packet.push_back(static_cast<uint8_t>(word));
  }
  uint8_t check = 0;
  for (size_t i = 1; i < packet.size(); ++i) check ^= packet[i];
  packet.push_back(check);
  packet.push_back(0x00);
  return packet;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

qv::Channel& OpenWithUnits(BenchHost& host) {
  const int16_t number = host.OpenChannel(2);
  if (number < 0) std::abort();
  qv::Channel& channel = *qv::ChannelAt(number);
  for (int index = 0; index < 2; ++index) {
    qv::Unit& unit = channel.Units[index];
    std::memset(&unit, 0, sizeof unit);
    unit.InUse = 1;
    unit.UnitAddress = index == 0 ? 0 : kUnitAddress;
    unit.OnLine = 1;
  }
  return channel;
}

Dcb ReadRequest(int16_t channel, int word, uint16_t* buffer) {
  Dcb dcb{};
  dcb.cmd = qv::CTDRV_READ;
  dcb.channel = channel;
  dcb.unitIndex = 1;
  dcb.utype = qv::UT_INTEGERPOLLED;
  dcb.uaddr = static_cast<uint32_t>(word) << 8;
  dcb.dataType = qv::DT_INT16;
  dcb.ucnt = 1;
  dcb.buf = buffer;
  dcb.bufLen = sizeof *buffer;
  dcb.completion = qvbench::CountingCompletion;
  return dcb;
}

std::vector<uint8_t> AnswerStream() {
  std::vector<uint8_t> stream;
  for (int i = 0; i < kAnswersPerRead; ++i) {
    const std::vector<uint8_t> answer = ReadAnswer(0);
    stream.insert(stream.end(), answer.begin(), answer.end());
  }
  return stream;
}

// The framing on its own: every packet of the stream found and its check byte checked.
void BM_ReceiveFraming(benchmark::State& state) {
  const std::vector<uint8_t> stream = AnswerStream();
  const int count = static_cast<int>(stream.size());
  bool allGood = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stream.data());
    int good = 0;
    int at = 0;
    while (at < count) {
      const qv::Frame frame = qv::FindFrame(stream.data() + at, count - at);
      if (frame.status != qv::FrameStatus::Good) break;
      ++good;
      at += frame.start + frame.dataLength + qv::kReceivedEnvelope;
    }
    benchmark::DoNotOptimize(good);
    allGood = allGood && good == kAnswersPerRead;
  }
  if (!allGood) state.SkipWithError("the stream was not framed into good packets");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

// The least any framer of this line must do: read each packet's type and control bytes to find where
// the next packet starts. No zeros, no check bytes.
void BM_FollowLengthsOnly(benchmark::State& state) {
  const std::vector<uint8_t> stream = AnswerStream();
  const int count = static_cast<int>(stream.size());
  bool allFound = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stream.data());
    const uint8_t* bytes = stream.data();
    int packets = 0;
    int at = 0;
    while (at + 3 < count) {
      const bool extra = (bytes[at + 2] & qv::kExtraDataBits) == qv::kExtraDataBits;
      at += qv::kLengthOfType[bytes[at + 3]] + (extra ? 1 : 0) + qv::kReceivedEnvelope;
      ++packets;
    }
    benchmark::DoNotOptimize(packets);
    allFound = allFound && packets == kAnswersPerRead;
  }
  if (!allFound) state.SkipWithError("the lengths did not lead from packet to packet");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

// The whole receive path as the port's handler runs it: the port read, the framing and each answer
// handed on (counted, stored and checked against the exchange outstanding).
void BM_ReceivePath(benchmark::State& state) {
  BenchHost host;
  qv::Channel& channel = OpenWithUnits(host);
  const std::vector<uint8_t> stream = AnswerStream();
  for (auto _ : state) {
    host.SetIncoming(stream.data(), stream.size());
    host.Notify();
  }
  const int32_t received = channel.Stats.packetsReceived;
  const int32_t invalid = channel.Stats.invalidPackets;
  if (received != static_cast<int64_t>(state.iterations()) * kAnswersPerRead || invalid != 0) {
    state.SkipWithError("the stream was not framed into good packets");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

void BM_MemcpySameBytes(benchmark::State& state) {
  const std::vector<uint8_t> stream = AnswerStream();
  uint8_t buffer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(stream.data());
    std::memcpy(buffer, stream.data(), stream.size());
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

void BM_WholeExchange(benchmark::State& state) {
  BenchHost host;
  OpenWithUnits(host);
  const std::vector<uint8_t> answer = ReadAnswer(0);
  host.AnswerEveryWrite(answer.data(), answer.size());
  uint16_t value = 0;
  Dcb dcb = ReadRequest(host.channel(), 3, &value);
  for (auto _ : state) {
    host.clock.now_ += 31000;  // the cached word has aged past CacheLiveTime: the read goes to the unit
    Driver(&dcb);
    host.FireRequestTimer();
    host.Notify();
  }
  if (host.completions != state.iterations() || host.writes != state.iterations() || dcb.driverError != 0 ||
      value != 0x1303) {
    state.SkipWithError("not every exchange completed with the unit's value");
  }
}

void BM_TickCachedReads(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  BenchHost host;
  qv::Channel& channel = OpenWithUnits(host);
  qv::Unit& unit = channel.Units[1];
  for (int word = 0; word < qv::kUnitWords; ++word) {
    unit.WordFlags[word] = qv::WORD_VALID;
    unit.WordTime[word] = host.clock.Now();
  }
  std::vector<uint16_t> buffers(static_cast<size_t>(count));
  std::vector<Dcb> requests;
  requests.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) requests.push_back(ReadRequest(host.channel(), i % qv::kUnitWords, &buffers[i]));
  bool allAnswered = true;
  for (auto _ : state) {
    for (Dcb& dcb : requests) Driver(&dcb);
    const uint32_t before = host.completions;
    const double start = ThreadCpuSeconds();
    host.FireRequestTimer();
    state.SetIterationTime(ThreadCpuSeconds() - start);
    allAnswered = allAnswered && host.completions - before == static_cast<uint32_t>(count);
  }
  if (!allAnswered || host.writes != 0) state.SkipWithError("the tick did not answer every read from the cache");
}

BENCHMARK(BM_ReceiveFraming)->Unit(benchmark::kNanosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_FollowLengthsOnly)->Unit(benchmark::kNanosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReceivePath)->Unit(benchmark::kNanosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kNanosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_WholeExchange)->Unit(benchmark::kNanosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_TickCachedReads)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Keeps the median time per iteration (ns) of every benchmark, by its name without the aggregate.
class MedianCapture : public benchmark::ConsoleReporter {
 public:
  MedianCapture() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed = true;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // CPU time, so that other work on a shared machine does not count; the tick benchmark times
        // itself (thread CPU time of the tick alone) and reports that as its manual time.
        const std::string name = run.run_name.str();
        medians[name] =
            name.find("manual_time") != std::string::npos ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
  bool failed = false;
};

double Find(const MedianCapture& capture, const std::string& prefix) {
  for (const auto& [name, value] : capture.medians) {
    if (name.rfind(prefix, 0) == 0) return value;
  }
  return -1;
}

bool Line(const char* what, double value, const char* target, bool met) {
  std::printf("  %-44s %12.4g   target %-12s %s\n", what, value, target, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  MedianCapture capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  benchmark::Shutdown();
  if (capture.failed) {
    std::printf("a benchmark reported an error\n");
    return 1;
  }

  const double framing = Find(capture, "BM_ReceiveFraming");
  const double receivePath = Find(capture, "BM_ReceivePath");
  const double lengthsOnly = Find(capture, "BM_FollowLengthsOnly");
  const double copying = Find(capture, "BM_MemcpySameBytes");
  const double exchange = Find(capture, "BM_WholeExchange");
  double tick[4];
  const int sizes[4] = {10, 100, 1000, 10000};
  for (int i = 0; i < 4; ++i) tick[i] = Find(capture, "BM_TickCachedReads/" + std::to_string(sizes[i]) + "/");
  if (framing <= 0 || lengthsOnly <= 0 || receivePath <= 0 || copying <= 0 || exchange <= 0 || tick[0] <= 0 ||
      tick[3] <= 0) {
    std::printf("not every benchmark ran (use no filter to get the ratios)\n");
    return 0;
  }

  bool met = true;
  std::printf("\nRatios (medians of 3 repetitions of CPU time, one run):\n");
  std::printf("  framing %.1f ns and memcpy %.1f ns for %d answers of %zu bytes\n", framing, copying, kAnswersPerRead,
              kAnswerBytes);
  const double framingBytesPerSecond = static_cast<double>(kAnswersPerRead * kAnswerBytes) / framing * 1e9;
  char framingTarget[16];
  std::snprintf(framingTarget, sizeof framingTarget, ">= %g", kFramingBytesPerSecondTarget / 1e9);
  met &= Line("framing speed (GB/s)", framingBytesPerSecond / 1e9, framingTarget,
              framingBytesPerSecond >= kFramingBytesPerSecondTarget);
  std::printf("  %-44s %12.4g   (no target: memcpy of the same bytes)\n", "framing speed / memcpy speed",
              copying / framing);
  std::printf("  only following the length bytes from packet to packet %.1f ns\n", lengthsOnly);
  std::printf("  %-44s %12.4g   (no target: the least any framer does)\n", "length walk share of framing time",
              lengthsOnly / framing);
  std::printf("  whole receive path (port read, framing, answers handled) %.1f ns\n", receivePath);
  std::printf("  %-44s %12.4g   (no target: the exchange below covers it)\n", "receive path speed / memcpy speed",
              copying / receivePath);
  std::printf("  whole exchange %.1f ns, wire time of the answer %.0f ns\n", exchange, kWireTimeNs);
  met &= Line("exchange time / wire time", exchange / kWireTimeNs, "<= 0.0001", exchange / kWireTimeNs <= 1e-4);
  for (int i = 0; i < 4; ++i) {
    std::printf("  tick over %5d cached reads: %10.1f ns, %6.1f ns a Dcb\n", sizes[i], tick[i], tick[i] / sizes[i]);
  }
  met &= Line("ns a Dcb at 10,000", tick[3] / sizes[3], "<= 100", tick[3] / sizes[3] <= 100);
  // Linear: the cost a Dcb stays the same, within a factor of two, from 100 to 10,000 requests.
  const double growth = (tick[3] / sizes[3]) / (tick[1] / sizes[1]);
  met &= Line("ns a Dcb at 10,000 / at 100 (linear)", growth, "<= 2", growth <= 2);
  return met ? 0 : 1;
}
