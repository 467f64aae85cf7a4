// The side doors' line handling: program-port lines (select, write, anything else), the answers the
// program port pushes, and control-file lines, against two open channels whose units answer on a
// simulated line. Program texts go through the scheduler into packets, so the text-to-packet path is
// fuzzed as well; host UT_PROGRAM requests share the same buffers.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "host/codes.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/unit.h"
#include "remote/control_file.h"
#include "remote/program_port.h"
#include "support/fake_host.h"
#include "support/sim_line.h"

using namespace qvfuzz;

namespace {

constexpr int kChannels = 2;

qv::platform::LocalTime FixedLocalTime() { return {2024, 5, 17, 5, 2, 30, 0}; }

const char* const kPorts[kChannels] = {"COM1", "Line-2"};

// Host blocks the line handling reads and writes, each of exactly the size the handling may use, made
// once: a line is put at the end of its block, so that a read past the line runs off the block.
struct Blocks {
  static constexpr size_t kLineRoom = 512;
  char* line = new char[kLineRoom];
  char* answer = new char[qv::kStatusLineSize];
  char* head = new char[qv::kStatusLineSize];
  char* digits = new char[qv::kDigitGroupsSize];
};

// The two channels with their units bound and initialised on the simulated lines, set up once; every
// input starts from the snapshot taken then.
struct Fixture {
  Blocks blocks;
  qvtest::FakeHost host;
  RequestPool pool;
  Snapshot snapshot;
  int16_t numbers[kChannels] = {-1, -1};
  std::unique_ptr<qvtest::SimLine> lines[kChannels];
  std::unique_ptr<qvsim::Simulator> fresh[kChannels];
};

struct Run {
  Run(qvtest::FakeHost& h, RequestPool& p, Input& i, Blocks& b) : host(h), pool(p), in(i), blocks(b) {}
  qvtest::FakeHost& host;
  RequestPool& pool;
  Input& in;
  Blocks& blocks;
  std::string names[kChannels];
  int16_t numbers[kChannels] = {-1, -1};
  qv::ProgramPortSelection selection;
};

// "%03u" groups of the bytes, the way program texts are written.
std::string DigitGroups(const std::vector<uint8_t>& bytes) {
  std::string text;
  char group[4];
  for (uint8_t byte : bytes) {
    std::snprintf(group, sizeof group, "%03u", static_cast<unsigned>(byte));
    text += group;
  }
  return text;
}

// A program text: unit address, data count and control code, then the data, all as digit groups.
std::string ProgramText(Input& in) {
  static const uint8_t kAddresses[] = {5, 6, 7, 0, 99};
  std::vector<uint8_t> bytes;
  bytes.push_back(kAddresses[in.Below(sizeof kAddresses)]);
  std::vector<uint8_t> data = in.Run(120);
  const uint8_t countPick = in.Byte();
  bytes.push_back(countPick < 200 ? static_cast<uint8_t>(data.size()) : countPick);
  bytes.push_back(in.Byte());
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::string text = DigitGroups(bytes);
  if (in.Byte() > 230) text += static_cast<char>(in.Byte());  // a stray character at the end
  return text;
}

void CheckStatusLine(const char* text, int length, char end) {
  QV_FUZZ_CHECK(length >= 12 && length < qv::kStatusLineSize);
  QV_FUZZ_CHECK(text[length - 1] == end);
  for (int i = 0; i < 3; ++i) QV_FUZZ_CHECK(text[i] >= '0' && text[i] <= '9');
  QV_FUZZ_CHECK(text[3] == '/' && text[7] == '/' && text[11] == '/');
}

void HandleLine(Run& run, const std::string& line) {
  // The line at the end of its block, without a terminator, as the server hands it over.
  QV_FUZZ_CHECK(line.size() <= Blocks::kLineRoom);
  char* copy = run.blocks.line + (Blocks::kLineRoom - line.size());
  std::memcpy(copy, line.data(), line.size());
  char* answer = run.blocks.answer;
  const int length = qv::HandleProgramPortLine(run.selection, copy, static_cast<int>(line.size()), answer);
  QV_FUZZ_CHECK(length >= 0 && length < qv::kStatusLineSize);
  // A W line is answered only when it replaced the client's text before the scheduler took it.
  const bool writeLine = line.size() >= 2 && line[0] == 'W';
  const bool replaced = length > 0 && std::string(answer, static_cast<size_t>(length)) == "W/REPLACED\n";
  if (length > 0 && !replaced) CheckStatusLine(answer, length, '\n');
  if (replaced) QV_FUZZ_CHECK(writeLine);
  if (line.size() == 4 && line[0] == 'S') QV_FUZZ_CHECK(length > 0);
  if (line.empty() || (line[0] != 'S' && !writeLine)) QV_FUZZ_CHECK(length == 0);
}

void TakeAnswer(Run& run) {
  char* head = run.blocks.head;
  char* digits = run.blocks.digits;
  int headLength = -1;
  int digitsLength = -1;
  if (qv::TakeProgramPortAnswer(run.selection, head, headLength, digits, digitsLength)) {
    CheckStatusLine(head, headLength, '/');
    QV_FUZZ_CHECK(digitsLength >= 4 && digitsLength < qv::kDigitGroupsSize);
    QV_FUZZ_CHECK(digitsLength % 3 == 1 && digits[digitsLength - 1] == '\n');
    for (int i = 0; i + 1 < digitsLength; ++i) QV_FUZZ_CHECK(digits[i] >= '0' && digits[i] <= '9');
  }
}

// A control line, terminated, at the end of its block.
bool ApplyLine(Run& run, const std::string& line) {
  QV_FUZZ_CHECK(line.size() < Blocks::kLineRoom);
  char* copy = run.blocks.line + (Blocks::kLineRoom - line.size() - 1);
  std::memcpy(copy, line.data(), line.size());
  copy[line.size()] = '\0';
  return qv::ApplyControlLine(copy);
}

// A well-formed control line for one of the channels, its name in mixed case.
void ApplyNamedLine(Run& run) {
  const int index = run.in.Below(kChannels);
  std::string line = run.names[index];
  const uint8_t caseBits = run.in.Byte();
  for (size_t i = 0; i < line.size(); ++i) {
    if ((caseBits >> (i % 8)) & 1) line[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
  }
  const bool enable = run.in.Byte() & 1;
  line += enable ? "= 1" : "=0";
  const bool applied = ApplyLine(run, line);
  // The first open channel of that name (ignoring case) takes the value.
  int first = -1;
  for (int number = 0; number < qv::kChannelSlots && first < 0; ++number) {
    const qv::Channel* channel = qv::ChannelAt(number);
    if (channel == nullptr) continue;
    if (strcasecmp(channel->Name, run.names[index].c_str()) == 0) first = number;
  }
  QV_FUZZ_CHECK(applied == (first >= 0));
  if (first >= 0) QV_FUZZ_CHECK(qv::LoadChannelEnabled(*qv::ChannelAt(first)) == (enable ? 1 : 0));
}

void HostProgramRequest(Run& run, bool write) {
  const int16_t number = run.numbers[run.in.Below(kChannels)];
  const std::string text = write ? ProgramText(run.in) : std::string();
  const int16_t bufLen = static_cast<int16_t>(write ? text.size() + (run.in.Byte() & 3) : 8 + run.in.Byte() * 3);
  HostRequest& request =
      run.pool.Make(write ? qv::CTDRV_WRITE : qv::CTDRV_READ, number, static_cast<size_t>(bufLen), bufLen);
  std::memcpy(request.buffer, text.data(), std::min(text.size(), static_cast<size_t>(bufLen)));
  request.dcb->unitIndex = 0;  // program requests go on the system unit
  request.dcb->utype = qv::UT_PROGRAM;
  request.dcb->dataType = 7;
  Call(run.pool, request);
}

void Step(Run& run) {
  Input& in = run.in;
  switch (in.Byte() % 12) {
    case 0:
    case 1: {
      const std::vector<uint8_t> bytes = in.Run(100);
      HandleLine(run, std::string(bytes.begin(), bytes.end()));
      break;
    }
    case 2: {
      static const char* const kSelections[] = {"005", "006", "  7", "+05", "-05", "000", "255", "5  ", "x05"};
      HandleLine(run, std::string("S") + kSelections[in.Below(sizeof kSelections / sizeof kSelections[0])]);
      break;
    }
    case 3:
    case 4:
      HandleLine(run, "W" + ProgramText(in));
      break;
    case 5:
      TakeAnswer(run);
      break;
    case 6: {
      const std::vector<uint8_t> bytes = in.Run(255);
      ApplyLine(run, std::string(bytes.begin(), bytes.end()));
      break;
    }
    case 7:
      ApplyNamedLine(run);
      break;
    case 8:
    case 9:
      run.host.Advance(static_cast<uint32_t>(in.Byte()) * 25u);
      break;
    case 10:
      HostProgramRequest(run, in.Byte() & 1);
      break;
    case 11: {
      const std::vector<uint8_t> bytes = in.Run(48);
      run.host.Deliver(kPorts[in.Below(kChannels)], qvtest::Bytes(bytes.begin(), bytes.end()));
      break;
    }
  }
  run.pool.Collect();
  for (int16_t number : run.numbers) {
    if (qv::Channel* channel = qv::ChannelAt(number)) CheckChannel(*channel, run.pool);
  }
}

Fixture& SetUp() {
  qv::platform::SetLocalTimeSource(FixedLocalTime);
  auto* f = new Fixture;
  f->host.recordKeysRead = false;
  // The lines poll their units once in 10 s when nothing is asked: the input's time goes to the
  // program texts and host requests rather than to idle polls.
  f->host.ints["IdlePollPeriod"] = 10000;
  for (int i = 0; i < kChannels; ++i) {
    f->lines[i] = std::make_unique<qvtest::SimLine>(f->host, kPorts[i], 3 + i);
    f->host.Port(kPorts[i]).recordWrites = false;
    for (uint8_t address : {5, 6, 7}) f->lines[i]->sim.AddUnit(address);
    const Dcb open = f->host.OpenChannel(kPorts[i], 4);
    QV_FUZZ_CHECK(open.driverError == 0);
    f->numbers[i] = open.channel;
    HostRequest& init = f->pool.Make(qv::CMD_INIT_CHANNEL, open.channel, 0, 0);
    Call(f->pool, init);
    static const char* const kAddresses[] = {"system", "5", "6", "7"};
    for (const char* address : kAddresses) {
      HostRequest& unit = f->pool.Make(qv::CTDRV_INIT_UNIT, open.channel, kInitBlockSize, kInitBlockSize);
      SetAddressText(unit, address);
      Call(f->pool, unit);
    }
  }
  f->host.Advance(3000);  // the init sequences run on the simulated line
  for (int i = 0; i < kChannels; ++i) f->fresh[i] = std::make_unique<qvsim::Simulator>(f->lines[i]->sim);
  f->pool.Collect();
  f->pool.MarkPersistent();
  f->snapshot.Take(f->host, f->pool);
  return *f;
}

// The channel's name, as the open copies it.
void Rename(qv::Channel& channel, const std::string& name) {
  const size_t length = std::min(name.size(), sizeof channel.Name - 1);
  std::memcpy(channel.Name, name.data(), length);
  channel.Name[length] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer's first call, with no input, does not count its coverage: the set-up waits for an
  // input whose coverage counts.
  if (size == 0) return 0;
  static Fixture& fixture = SetUp();
  qvtest::FakeHost& host = fixture.host;
  RequestPool& pool = fixture.pool;
  Input in(data, size);
  Run run(host, pool, in, fixture.blocks);
  // Channel names: two fixed ones, or short texts of the input (the second may repeat the first).
  for (int i = 0; i < kChannels; ++i) {
    const uint8_t pick = in.Byte();
    if (pick < 128) {
      run.names[i] = kPorts[i];
    } else {
      const std::vector<uint8_t> bytes = in.Run(10);
      std::string name;
      for (uint8_t byte : bytes) {
        if (byte > ' ' && byte < 127 && byte != '=') name += static_cast<char>(byte);
      }
      run.names[i] = name.empty() ? "COM" + std::to_string(i + 1) : name;
    }
  }
  // The simulated units are as the set-up left them: the end of every input puts them back.
  for (int i = 0; i < kChannels; ++i) {
    run.numbers[i] = fixture.numbers[i];
    qv::Channel& channel = *qv::ChannelAt(run.numbers[i]);
    Rename(channel, run.names[i]);
    TraceWhenVerbose(channel);
  }

  while (!in.empty()) Step(run);

  for (int i = 0; i < 3; ++i) {
    host.Advance(1000);
    TakeAnswer(run);
  }
  for (int16_t number : run.numbers) {
    if (Verbose()) CheckChannel(*qv::ChannelAt(number), pool);
    HostRequest& stop = pool.Make(qv::CMD_STOP_CHANNEL, number, 0, 0);
    Call(pool, stop);
    CheckChannel(*qv::ChannelAt(number), pool);
  }
  QV_FUZZ_CHECK(!pool.AnyPending());
  fixture.snapshot.Restore(host, pool);
  // The simulated units return to their fresh state in the storage they have (no allocation once
  // the storage has grown), and what the input added to them (events, answers) is freed within it,
  // so that libFuzzer sees no leak to look for.
  for (int i = 0; i < kChannels; ++i) fixture.lines[i]->sim = *fixture.fresh[i];
  return 0;
}
