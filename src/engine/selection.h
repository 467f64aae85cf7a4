// The parameter selections of a channel: UT_ISA (integer) and UT_RSA (real) name a unit, a
// parameter set and a parameter, which UT_ISD and UT_RSD requests then read and write. The
// selection fields of the channel record (Isa*, Rsa*) are read and written here only.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv {

struct Channel;
struct Unit;

// The parameter a selection names, as it goes on the line (the low bytes of the numbers given).
struct SelectedParameter {
  uint8_t setId1;
  uint8_t setId2;
  uint8_t index;
};

// utype picks the selection: the real one for UT_RSA and UT_RSD, the integer one for the others.
SelectedParameter SelectedParameterOf(const Channel& channel, int32_t utype);
// The unit of a valid selection; null while none is valid.
Unit* SelectedUnit(const Channel& channel, int32_t utype);

// Takes the selection text "unit.set1.set2.index" (characters characters at text, which may be
// null). Each number is stored as it is read, so those read before a mismatch stay. True, and the
// selection valid, when all four were read and the first is the address of a bound unit other than
// the system unit; otherwise the selection names no unit.
bool WriteSelection(Channel& channel, int32_t utype, const char* text, int characters);

// "unit.set1.set2.index" of the selection, the unit 0 while none is valid; size >= kSelectionTextSize.
constexpr size_t kSelectionTextSize = 48;
void FormatSelection(const Channel& channel, int32_t utype, char* out, size_t size);

// A selection must not outlive the unit record it names: the record may be bound to another
// address later. Clears the selections of unit.
void DropSelectionsOf(Channel& channel, const Unit* unit);

}  // namespace qv
