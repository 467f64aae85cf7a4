// Writes a pcapng file of ZMRP line records as they happen: one section, one interface of link type
// USER0 (147), one Enhanced Packet Block per record. Each block goes out in one write, so a capture
// cut short (a crash, a kill) holds every record up to the last one written.
//
// Each packet's bytes start with a 6-byte pseudo-header, the one tools/wireshark/zmrp.lua reads:
//   byte 0    version, 1
//   byte 1    record kind: 0 packet, 1 break sent, 2 bytes that frame to nothing
//   byte 2    direction: 0 master to unit, 1 unit to master
//   byte 3    flags: bit 0 set when the direction was guessed from the bytes (a passive tap)
//   bytes 4-5 channel number, big-endian
// then the record: a packet from its first leading zero through its trailing zero; for a break, the
// break and pause times in ms (two big-endian 16-bit numbers); for a framing error, the bytes.
// The block's flags option carries the direction as well (inbound: unit to master).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "capture/zmrp_wire.h"

namespace qvcap {

constexpr uint16_t kLinkTypeUser0 = 147;
constexpr size_t kPseudoHeaderBytes = 6;
constexpr uint8_t kPseudoHeaderVersion = 1;
constexpr uint8_t kDirectionGuessed = 0x01;

struct CaptureRecord {
  uint64_t microseconds = 0;  // wall clock, since 1970
  RecordKind kind = RecordKind::Packet;
  Direction direction = Direction::ToUnit;
  uint8_t flags = 0;
  uint16_t channel = 0;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
};

class PcapngWriter {
 public:
  PcapngWriter() = default;
  ~PcapngWriter();
  PcapngWriter(const PcapngWriter&) = delete;
  PcapngWriter& operator=(const PcapngWriter&) = delete;

  // "-" writes to standard output. Writes the section and interface blocks.
  bool Open(const std::string& path, std::string& error);
  // False once a write has failed (a full disk, a reader gone); later records are dropped.
  bool Write(const CaptureRecord& record);
  bool ok() const { return fd_ >= 0 && !failed_; }
  void Close();
  // When set before Open, blocks go to it instead of being written (standard output through a
  // buffer that never waits for the reader); false from it fails the capture.
  std::function<bool(const std::string& block)> blockSink;

 private:
  bool WriteBlock(const std::string& block);
  int fd_ = -1;
  bool ownsFd_ = false;
  bool failed_ = false;
};

// Microseconds since 1970 by the system clock.
uint64_t WallClockMicroseconds();

}  // namespace qvcap
