// A serial line at a given speed, 8N1 (10 bits a byte), between a master and the simulator: a
// request reaches the units only when its last byte could have arrived, and the answers leave one
// byte after the other at the wire's pace. Bytes in, bytes out, on a nanosecond clock it is told;
// no threads and no I/O.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "unitsim/simulator.h"
#include "unitsim/wire.h"

namespace qvsim {

constexpr uint64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

// One direction of the wire: bytes put on it at a time come off it when the wire would have carried
// them, in order, each one as soon as its stop bit has passed. With packing, they are handed on as
// a serial device server packs them: a piece of up to `packing` bytes as soon as its last byte has
// passed, and a shorter piece where a run of back-to-back bytes ends.
class WireDirection {
 public:
  // baud 0: no pacing, bytes come off the wire as they are put on it. packing 0 or 1: each byte on
  // its own.
  explicit WireDirection(uint32_t baud, uint32_t packing = 0) : baud_(baud), packing_(packing) {}
  // Bytes handed to the wire at nowNs: they start after the bytes still on it, and not before nowNs.
  void Put(const uint8_t* bytes, size_t length, uint64_t nowNs);
  // The bytes that have come off the wire by nowNs.
  Bytes Take(uint64_t nowNs);
  // When the next byte comes off the wire (none: nothing is on it).
  std::optional<uint64_t> NextDueNs() const;
  // When a byte of `count` bytes that start at startNs has passed: exact to the nanosecond, with no
  // error that grows along a long run of bytes.
  uint64_t EndOf(uint64_t startNs, uint64_t count) const;
  // Bytes on the wire, not yet come off it.
  size_t HeldBytes() const { return held_.size(); }

 private:
  struct Held {
    uint64_t dueNs;
    uint8_t byte;
    bool endsRun;  // no byte follows it back to back (so far)
  };
  // How many held bytes, from the front, are handed on together next.
  size_t NextPieceSize() const;
  uint32_t baud_;
  uint32_t packing_;
  std::deque<Held> held_;
  uint64_t runStartNs_ = 0;  // where the current back-to-back run of bytes began
  uint64_t runBytes_ = 0;    // bytes in it so far
};

class PacedLine {
 public:
  // baud 0: no pacing, bytes pass at once. packing: how the answers reach the master (see
  // WireDirection); the units see each request once it has arrived whole, whatever the packing.
  PacedLine(Simulator& sim, uint32_t baud, uint32_t packing = 0)
      : sim_(sim), toUnits_(baud), toMaster_(baud, packing) {}

  // What the line holds of the master's bytes at most, as a device server's buffer does: a master
  // that writes faster than the wire carries is held back (its bytes are not taken), not buffered
  // without bound.
  static constexpr size_t kHeldFromMasterMost = 4096;
  // How many more of the master's bytes the line takes now.
  size_t RoomFromMaster() const {
    return toUnits_.HeldBytes() < kHeldFromMasterMost ? kHeldFromMasterMost - toUnits_.HeldBytes() : 0;
  }
  // Bytes the master wrote, seen at nowNs: at most RoomFromMaster() of them are taken; the count taken.
  size_t FromMaster(const uint8_t* bytes, size_t length, uint64_t nowNs);

  struct Step {
    Bytes arrived;  // request bytes that reached the units by now
    Bytes sent;     // answer bytes that reached the master's end by now
  };
  // Moves the line on to nowNs: feeds the simulator what has arrived, puts its due answers on the
  // wire, and gives what the master's end has received.
  Step Pump(uint64_t nowNs);
  // The next time a byte comes off either direction (none: the wire is empty both ways).
  std::optional<uint64_t> NextDueNs() const;

 private:
  static uint32_t Ms(uint64_t ns) { return static_cast<uint32_t>(ns / 1000000u); }
  Simulator& sim_;
  WireDirection toUnits_;
  WireDirection toMaster_;
};

}  // namespace qvsim
