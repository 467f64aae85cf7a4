// One channel driven the way a host drives it: every command a Dcb handed to Driver, time passing
// only on the fake host's virtual clock, and the units on the line either simulated (SimLine) or
// answered by script. The session keeps every Dcb, buffer and text it hands to the driver alive
// until it has drained and closed the channel.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/codes.h"
#include "quorvane/driver_abi.h"
#include "quorvane/driver_codes.h"
#include "support/fake_host.h"

namespace qve2e {

using qvtest::Bytes;
using qvtest::FakeHost;
using qvtest::FromHex;
using qvtest::Hex;

// Host command codes the tests use besides those of host/codes.h, by their public names.
constexpr int8_t kCancelUnit = QV_CMD_CANCEL_UNIT;

constexpr int16_t kHostErrorDrained = QV_HOST_ERROR_DRAINED;

// uaddr of a value request: word index in byte 1, bit number in byte 0.
inline uint32_t WordAddress(int word, int bit = 0) { return static_cast<uint32_t>(word << 8 | bit); }
// uaddr of a parameter block: set id 1 in byte 2, set id 2 in byte 1, value count in byte 0.
inline uint32_t ParamAddress(int set1, int set2, int count) {
  return static_cast<uint32_t>(set1 << 16 | set2 << 8 | count);
}

// Data lengths a type byte can code, with their type bytes.
struct TypeCode {
  int length;
  uint8_t type;
};
inline const std::vector<TypeCode>& TypeCodes() {
  static const std::vector<TypeCode> codes = {{0, 7},    {2, 25},   {4, 30},   {6, 42},  {8, 45},  {10, 51},
                                              {12, 52},  {14, 75},  {16, 76},  {18, 82}, {20, 85}, {22, 97},
                                              {26, 102}, {30, 120}, {32, 127}, {34, 128}};
  return codes;
}

inline uint8_t XorOf(const Bytes& bytes, size_t from) {
  uint8_t x = 0;
  for (size_t i = from; i < bytes.size(); ++i) x ^= bytes[i];
  return x;
}

// A request as it must go over the line: two zeros, address, control, type byte, data, check byte,
// zero. An extended request carries one data byte more than its type byte codes; the data are
// filled with 0x55 up to a length the type byte codes.
inline std::string Request(uint8_t address, uint8_t control, const std::string& dataHex, bool extended) {
  Bytes data = FromHex(dataHex);
  const int length = static_cast<int>(data.size());
  const int coded = extended && length > 2 ? length - 1 : length;
  uint8_t type = 7;
  for (const TypeCode& code : TypeCodes()) {
    if (code.length >= coded) {
      type = code.type;
      data.insert(data.end(), static_cast<size_t>(code.length - coded), 0x55);
      break;
    }
  }
  Bytes packet{0x00, 0x00, address, control, type};
  packet.insert(packet.end(), data.begin(), data.end());
  packet.push_back(XorOf(packet, 2));
  packet.push_back(0x00);
  return Hex(packet);
}

// An answer as a unit puts it on the line: one zero, address, control, the type byte of the data
// length (one byte less when the control byte has both 0x08 and 0x04), data, check byte, zero.
inline Bytes Answer(uint8_t address, uint8_t control, const std::string& dataHex) {
  const Bytes data = FromHex(dataHex);
  int coded = static_cast<int>(data.size());
  if ((control & 0x0C) == 0x0C) --coded;
  uint8_t type = 7;
  for (const TypeCode& code : TypeCodes()) {
    if (code.length == coded) type = code.type;
  }
  Bytes packet{0x00, address, control, type};
  packet.insert(packet.end(), data.begin(), data.end());
  packet.push_back(XorOf(packet, 1));
  packet.push_back(0x00);
  return packet;
}

// The control byte, address and data of a request as written (two leading zeros assumed).
inline uint8_t AddressOf(const Bytes& packet) { return packet.size() > 2 ? packet[2] : 0; }
inline uint8_t ControlOf(const Bytes& packet) { return packet.size() > 3 ? packet[3] : 0; }
inline uint8_t CodeOf(const Bytes& packet) { return ControlOf(packet) & 0x7F; }
inline Bytes DataOf(const Bytes& packet) {
  if (packet.size() < 7) return {};
  return Bytes(packet.begin() + 5, packet.end() - 2);
}

class Session {
 public:
  explicit Session(FakeHost& host, std::string portName = "COM1") : host(host), portName(std::move(portName)) {}
  ~Session() { Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the channel with these configuration keys (besides the host's), installs the trace sink
  // and initialises the channel. Completion traces are on unless the host's keys say otherwise.
  void Open(std::initializer_list<std::pair<const char*, int32_t>> keys = {}, int16_t unitCount = 8) {
    host.ints.emplace("ShowTraceExtended", 1);
    for (const auto& [key, value] : keys) host.ints[key] = value;
    const Dcb open = host.OpenChannel(portName, unitCount);
    ASSERT_EQ(open.driverError, 0);
    channel = open.channel;
    ASSERT_NE(FakeHost::Client().SetTrace(channel, 0, qvtest::RecordTrace), 0);
    ASSERT_EQ(FakeHost::Client().InitChannel(channel, qvtest::TestCompletion), 0);
    open_ = true;
    WatchWrites();
  }

  // StopChannel drains what is still queued, CloseChannel gives the channel back.
  void Close() {
    if (!open_) return;
    StopChannel();
    FakeHost::Client().CloseChannel(channel);
    open_ = false;
    Port().onWrite = previousListener_;
  }

  // InitUnit with an address text ("5", "system"); the Dcb is queued for the init sequence.
  Dcb& InitUnit(const std::string& address) {
    texts.push_back(address);
    Dcb& dcb = NewDcb(qv::CTDRV_INIT_UNIT);
    qvkit::PrepareInitUnit(dcb, channel, initBlocks.emplace_back(), texts.back().c_str());
    FakeHost::Call(dcb);
    return dcb;
  }

  // InitUnit, then the clock runs until its sequence has completed; returns the unit's index.
  int16_t AddUnit(const std::string& address, uint32_t limitMs = 20000) {
    Dcb& dcb = InitUnit(address);
    EXPECT_TRUE(RunUntilDone(dcb, limitMs)) << "init of unit " << address;
    EXPECT_EQ(dcb.driverError, 0) << "init of unit " << address;
    return dcb.unitIndex;
  }

  Dcb& Status(int16_t unitIndex) {
    Dcb& dcb = NewDcb(qv::CTDRV_STATUS_UNIT);
    dcb.unitIndex = unitIndex;
    FakeHost::Call(dcb);
    return dcb;
  }

  // A read whose host buffer holds bufLen bytes of 0xEE, so that untouched bytes show.
  Dcb& Read(int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType, int16_t bufLen = 64) {
    std::vector<uint8_t>& buffer = buffers.emplace_back(static_cast<size_t>(bufLen), 0xEE);
    Dcb& dcb = NewDcb(qv::CTDRV_READ);
    Fill(dcb, unitIndex, utype, uaddr, dataType, buffer);
    FakeHost::Call(dcb);
    return dcb;
  }

  Dcb& WriteBytes(int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType, const Bytes& value,
                  int16_t ucnt = 0) {
    std::vector<uint8_t>& buffer = buffers.emplace_back(value);
    Dcb& dcb = NewDcb(qv::CTDRV_WRITE);
    Fill(dcb, unitIndex, utype, uaddr, dataType, buffer);
    dcb.ucnt = ucnt;
    FakeHost::Call(dcb);
    return dcb;
  }

  Dcb& WriteText(int16_t unitIndex, int32_t utype, uint32_t uaddr, const std::string& text) {
    std::vector<uint8_t>& buffer = buffers.emplace_back(text.begin(), text.end());
    buffer.push_back(0);
    Dcb& dcb = NewDcb(qv::CTDRV_WRITE);
    Fill(dcb, unitIndex, utype, uaddr, qv::DT_TEXT, buffer);
    FakeHost::Call(dcb);
    return dcb;
  }

  Dcb& WriteInt16(int16_t unitIndex, int32_t utype, uint32_t uaddr, uint16_t value) {
    return WriteBytes(unitIndex, utype, uaddr, qv::DT_INT16,
                      Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
  }

  Dcb& WriteReal(int16_t unitIndex, int32_t utype, uint32_t uaddr, float value) {
    return WriteBytes(unitIndex, utype, uaddr, qv::DT_REAL, HostReal(value));
  }

  // CancelUnit of a queued Dcb: the host hands the same Dcb in again with command 7.
  void Cancel(Dcb& dcb) {
    dcb.cmd = kCancelUnit;
    FakeHost::Call(dcb);
  }

  int32_t StopUnit(int16_t unitIndex) { return FakeHost::Client().StopUnit(channel, unitIndex); }

  void StopChannel() { FakeHost::Client().StopChannel(channel); }

  DriverStats Stats() { return FakeHost::Client().Statistics(channel, 0); }

  // How often the Dcb's completion function ran.
  int Completions(const Dcb& dcb) const {
    int count = 0;
    for (const Dcb* done : host.completions) count += done == &dcb ? 1 : 0;
    return count;
  }
  bool Done(const Dcb& dcb) const { return Completions(dcb) > 0; }

  // Lets the virtual clock run in steps of stepMs until the Dcb has completed (true) or limitMs
  // have passed (false).
  bool RunUntilDone(const Dcb& dcb, uint32_t limitMs = 20000, uint32_t stepMs = 5) {
    for (uint32_t waited = 0; waited < limitMs && !Done(dcb); waited += stepMs) host.Advance(stepMs);
    return Done(dcb);
  }

  // Lets the clock run in steps of stepMs until a write satisfies the test (true) or limitMs have
  // passed (false). Looks at the writes from index `from` on.
  bool RunUntilWritten(const std::function<bool(const Bytes&)>& test, size_t from = 0, uint32_t limitMs = 20000,
                       uint32_t stepMs = 1) {
    for (uint32_t waited = 0;; waited += stepMs) {
      const std::vector<Bytes>& writes = Port().writes;
      for (size_t i = from; i < writes.size(); ++i) {
        if (test(writes[i])) return true;
      }
      if (waited >= limitMs) return false;
      host.Advance(stepMs);
    }
  }

  qvtest::FakePort& Port() { return host.Port(portName); }
  size_t WriteCount() { return Port().writes.size(); }
  // The packets written from index `from` on, as hex.
  std::vector<std::string> Writes(size_t from = 0) {
    std::vector<std::string> written;
    const std::vector<Bytes>& writes = Port().writes;
    for (size_t i = from; i < writes.size(); ++i) written.push_back(Hex(writes[i]));
    return written;
  }
  // The packets written from `from` on that carry this command code (bits 0..6 of the control byte).
  std::vector<std::string> WritesWithCode(uint8_t code, size_t from = 0) {
    std::vector<std::string> written;
    const std::vector<Bytes>& writes = Port().writes;
    for (size_t i = from; i < writes.size(); ++i) {
      if (CodeOf(writes[i]) == code) written.push_back(Hex(writes[i]));
    }
    return written;
  }
  // The packets written from `from` on that are not event polls (code 0x17 without data).
  std::vector<std::string> WritesBesidesPolls(size_t from = 0) {
    std::vector<std::string> written;
    const std::vector<Bytes>& writes = Port().writes;
    for (size_t i = from; i < writes.size(); ++i) {
      if (CodeOf(writes[i]) == 0x17 && DataOf(writes[i]).empty()) continue;
      written.push_back(Hex(writes[i]));
    }
    return written;
  }

  // Answers, instead of the simulator, the next request that satisfies the test: the answer goes on
  // the line delayMs after the request, and the simulator does not hear the request.
  void AnswerNextInstead(std::function<bool(const Bytes&)> test, Bytes answer, uint32_t delayMs = 20) {
    scripted_.push_back(Scripted{std::move(test), std::move(answer), delayMs, false});
  }

  // The virtual time of each write since the channel was opened, in write order (writes made before
  // the open count as time 0).
  std::vector<uint32_t> writeTimes;

  // The host buffer of a Dcb.
  Bytes Buffer(const Dcb& dcb, size_t count) const {
    const auto* bytes = static_cast<const uint8_t*>(dcb.buf);
    return Bytes(bytes, bytes + count);
  }
  std::string Text(const Dcb& dcb) const {
    const char* text = static_cast<const char*>(dcb.buf);
    return std::string(text, strnlen(text, static_cast<size_t>(dcb.bufLen)));
  }

  // The labels of the completion traces ("DoReply") written for this Dcb, in order.
  std::vector<std::string> LabelsOf(const Dcb& dcb) const { return qvtest::CompletionLabels(host.traces, &dcb); }

  static Bytes HostReal(float value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
  }
  static float RealOf(const Bytes& bytes) {
    float value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
  }

  FakeHost& host;
  std::string portName;
  int16_t channel = -1;
  std::deque<Dcb> dcbs;
  std::deque<std::vector<uint8_t>> buffers;
  std::deque<std::string> texts;
  std::deque<QvInitUnitBlock> initBlocks;

 private:
  Dcb& NewDcb(int8_t cmd) {
    Dcb& dcb = dcbs.emplace_back(FakeHost::MakeDcb(cmd, channel));
    return dcb;
  }

  static void Fill(Dcb& dcb, int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType,
                   std::vector<uint8_t>& buffer) {
    qvkit::PrepareRequest(dcb, {unitIndex, utype, uaddr, dataType}, buffer.data(), static_cast<int16_t>(buffer.size()));
  }

  // Every write is stamped with the time and offered to the scripted answers first; what they do
  // not answer goes on to the port's previous listener (the simulator, when there is one).
  void WatchWrites() {
    qvtest::FakePort& port = Port();
    writeTimes.assign(port.writes.size(), 0);
    previousListener_ = port.onWrite;
    auto previous = previousListener_;
    port.onWrite = [this, previous](qvtest::FakePort& p, const Bytes& bytes) {
      writeTimes.resize(p.writes.size() - 1, 0);
      writeTimes.push_back(host.Now());
      for (Scripted& scripted : scripted_) {
        if (scripted.used || !scripted.test(bytes)) continue;
        scripted.used = true;
        host.DeliverAfter(portName, scripted.answer, scripted.delayMs);
        return;
      }
      if (previous) previous(p, bytes);
    };
  }

  struct Scripted {
    std::function<bool(const Bytes&)> test;
    Bytes answer;
    uint32_t delayMs;
    bool used;
  };
  std::vector<Scripted> scripted_;
  std::function<void(qvtest::FakePort&, const Bytes&)> previousListener_;
  bool open_ = false;
};

}  // namespace qve2e
