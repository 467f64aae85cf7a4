// One run of the request scheduler: the queue walk and what it leaves for the send step.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;
struct Unit;

struct Tick {
  explicit Tick(Channel& ch) : channel(ch) {}
  Channel& channel;
  Dcb* chosen = nullptr;   // the one request of this tick that needs the line
  Unit* target = nullptr;  // the unit the chosen request addresses
};

// Makes the request the chosen one when nothing is chosen yet; otherwise it is passed over
// (stays queued for a later tick). Returns true when it became the chosen request.
bool Choose(Tick& tick, Dcb* dcb, Unit* target);

// Walks the whole queue once: answers what needs no exchange, refuses what must be refused and
// chooses at most one request for the line.
void WalkQueue(Tick& tick);
void WalkRead(Tick& tick, Dcb* dcb, Unit& own);
void WalkWrite(Tick& tick, Dcb* dcb, Unit& own);

// Completes the request with DRIVER_UNIT_OFFLINE when its own unit is off line. Returns true when
// it did.
bool CompletedOffLine(Tick& tick, Dcb* dcb, const Unit& own, const char* label);

// The bound unit whose address is in byte `byte` of the request's uaddr. When there is none, the
// request is completed with DRIVER_ADDRESS_RANGE_ERROR and the result is null.
Unit* AddressedUnit(Tick& tick, Dcb* dcb, int byte, const char* label);

}  // namespace qv
