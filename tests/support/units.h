// Binding a unit the short way, without the InitUnit exchange.
#pragma once
#include <cstdint>
#include <cstring>

#include "records/channel.h"
#include "records/unit.h"

namespace qvtest {

// The record InitUnit leaves in a free slot (zeroed, in use, with its address), put on line.
inline qv::Unit& PlaceUnitOnLine(qv::Channel& channel, int slot, uint8_t address) {
  qv::Unit& unit = channel.Units[slot];
  std::memset(&unit, 0, sizeof unit);
  unit.InUse = 1;
  unit.UnitAddress = address;
  unit.OnLine = 1;
  return unit;
}

}  // namespace qvtest
