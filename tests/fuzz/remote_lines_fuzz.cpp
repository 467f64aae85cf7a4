// The side doors' line handling: program-port lines (select, write, anything else), the answers the
// program port pushes, and control-file lines, against two open channels whose units answer on a
// simulated line. Program texts go through the scheduler into packets, so the text-to-packet path is
// fuzzed as well; host UT_PROGRAM requests share the same buffers.
#include <cstring>
#include <memory>
#include <string>

#include "channel/channel.h"
#include "fuzz_support.h"
#include "host/codes.h"
#include "link/unit.h"
#include "platform/platform.h"
#include "remote/control_file.h"
#include "remote/program_port.h"
#include "support/fake_host.h"
#include "support/sim_line.h"

using namespace qvfuzz;

namespace {

constexpr int kChannels = 2;

qv::platform::LocalTime FixedLocalTime() { return {2024, 5, 17, 5, 2, 30, 0}; }

struct Run {
  Run(qvtest::FakeHost& h, RequestPool& p, Input& i) : host(h), pool(p), in(i) {}
  qvtest::FakeHost& host;
  RequestPool& pool;
  Input& in;
  std::string names[kChannels];
  int16_t numbers[kChannels] = {-1, -1};
  std::unique_ptr<qvtest::SimLine> lines[kChannels];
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
  // The line in a block of exactly its length, without a terminator, as the server hands it over.
  std::unique_ptr<char[]> copy(new char[line.size() + 1]);
  std::memcpy(copy.get(), line.data(), line.size());
  char* answer = new char[qv::kStatusLineSize];
  const int length = qv::HandleProgramPortLine(run.selection, copy.get(), static_cast<int>(line.size()), answer);
  QV_FUZZ_CHECK(length >= 0 && length < qv::kStatusLineSize);
  // A W line is answered only when it replaced the client's text before the scheduler took it.
  const bool writeLine = line.size() >= 2 && line[0] == 'W';
  const bool replaced = length > 0 && std::string(answer, static_cast<size_t>(length)) == "W/REPLACED\n";
  if (length > 0 && !replaced) CheckStatusLine(answer, length, '\n');
  if (replaced) QV_FUZZ_CHECK(writeLine);
  if (line.size() == 4 && line[0] == 'S') QV_FUZZ_CHECK(length > 0);
  if (line.empty() || (line[0] != 'S' && !writeLine)) QV_FUZZ_CHECK(length == 0);
  delete[] answer;
}

void TakeAnswer(Run& run) {
  char* head = new char[qv::kStatusLineSize];
  char* digits = new char[qv::kDigitGroupsSize];
  int headLength = -1;
  int digitsLength = -1;
  if (qv::TakeProgramPortAnswer(run.selection, head, headLength, digits, digitsLength)) {
    CheckStatusLine(head, headLength, '/');
    QV_FUZZ_CHECK(digitsLength >= 4 && digitsLength < qv::kDigitGroupsSize);
    QV_FUZZ_CHECK(digitsLength % 3 == 1 && digits[digitsLength - 1] == '\n');
    for (int i = 0; i + 1 < digitsLength; ++i) QV_FUZZ_CHECK(digits[i] >= '0' && digits[i] <= '9');
  }
  delete[] head;
  delete[] digits;
}

bool ApplyLine(const std::string& line) {
  std::unique_ptr<char[]> copy(new char[line.size() + 1]);
  std::memcpy(copy.get(), line.data(), line.size());
  copy[line.size()] = '\0';
  return qv::ApplyControlLine(copy.get());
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
  const bool applied = ApplyLine(line);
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
      ApplyLine(std::string(bytes.begin(), bytes.end()));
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
      run.host.Deliver(run.names[in.Below(kChannels)], qvtest::Bytes(bytes.begin(), bytes.end()));
      break;
    }
  }
  run.pool.Collect();
  for (int16_t number : run.numbers) {
    if (qv::Channel* channel = qv::ChannelAt(number)) CheckChannel(*channel, run.pool);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  qv::platform::SetLocalTimeSource(FixedLocalTime);
  RequestPool pool;
  {
    qvtest::FakeHost host;
    Run run(host, pool, in);
    // Channel names: two fixed ones, or short texts of the input (the second may repeat the first).
    for (int i = 0; i < kChannels; ++i) {
      const uint8_t pick = in.Byte();
      if (pick < 128) {
        run.names[i] = i == 0 ? "COM1" : "Line-2";
      } else {
        const std::vector<uint8_t> bytes = in.Run(10);
        std::string name;
        for (uint8_t byte : bytes) {
          if (byte > ' ' && byte < 127 && byte != '=') name += static_cast<char>(byte);
        }
        run.names[i] = name.empty() ? "COM" + std::to_string(i + 1) : name;
      }
    }
    for (int i = 0; i < kChannels; ++i) {
      if (host.ports.count(run.names[i]) == 0) {
        run.lines[i] = std::make_unique<qvtest::SimLine>(host, run.names[i], 3 + i);
        for (uint8_t address : {5, 6, 7}) run.lines[i]->sim.AddUnit(address);
      }
      const Dcb open = host.OpenChannel(run.names[i], 4);
      QV_FUZZ_CHECK(open.driverError == 0);
      run.numbers[i] = open.channel;
      TraceWhenVerbose(*qv::ChannelAt(open.channel));
      HostRequest& init = pool.Make(qv::CMD_INIT_CHANNEL, open.channel, 0, 0);
      Call(pool, init);
      static const char* const kAddresses[] = {"system", "5", "6", "7"};
      for (const char* address : kAddresses) {
        HostRequest& unit = pool.Make(qv::CTDRV_INIT_UNIT, open.channel, kInitBlockSize, kInitBlockSize);
        SetAddressText(unit, address);
        Call(pool, unit);
      }
    }
    host.Advance(3000);  // the init sequences run on the simulated line

    while (!in.empty()) Step(run);

    for (int i = 0; i < 10; ++i) {
      host.Advance(1000);
      TakeAnswer(run);
    }
    for (int16_t number : run.numbers) {
      if (Verbose()) CheckChannel(*qv::ChannelAt(number), pool);
      HostRequest& stop = pool.Make(qv::CMD_STOP_CHANNEL, number, 0, 0);
      Call(pool, stop);
      CheckChannel(*qv::ChannelAt(number), pool);
    }
    QV_FUZZ_CHECK(pool.Pending().empty());
    for (auto& line : run.lines) line.reset();
  }
  qv::platform::SetLocalTimeSource(nullptr);
  return 0;
}
