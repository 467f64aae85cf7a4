#include "engine/selection.h"

#include <cstdio>

#include "host/codes.h"
#include "records/channel.h"
#include "records/unit.h"
#include "text/decimal.h"

namespace qv {
namespace {

bool IsRealSelection(int32_t utype) { return utype == UT_RSA || utype == UT_RSD; }

// The fields of one selection in the channel record.
template <typename Number, typename UnitPointer>
struct Fields {
  Number& valid;
  UnitPointer& unit;
  Number& setId1;
  Number& setId2;
  Number& index;
};

Fields<int16_t, Unit*> FieldsOf(Channel& channel, int32_t utype) {
  if (IsRealSelection(utype)) {
    return {channel.RsaValid, channel.RsaUnit, channel.RsaSetId1, channel.RsaSetId2, channel.RsaIndex};
  }
  return {channel.IsaValid, channel.IsaUnit, channel.IsaSetId1, channel.IsaSetId2, channel.IsaIndex};
}

Fields<const int16_t, Unit* const> FieldsOf(const Channel& channel, int32_t utype) {
  if (IsRealSelection(utype)) {
    return {channel.RsaValid, channel.RsaUnit, channel.RsaSetId1, channel.RsaSetId2, channel.RsaIndex};
  }
  return {channel.IsaValid, channel.IsaUnit, channel.IsaSetId1, channel.IsaSetId2, channel.IsaIndex};
}

// Reads an unsigned decimal number as "%u" does, never looking at or past end. Returns false when
// there is no number at pos.
bool ScanUnsigned(const char* text, int end, int& pos, unsigned& value) {
  const text::Decimal d = text::ReadDecimal(text + pos, text + end);
  if (!d.found) return false;
  value = text::AsUnsigned(d);
  pos = static_cast<int>(d.next - text);
  return true;
}

unsigned Shown(int16_t field) { return static_cast<unsigned>(static_cast<uint16_t>(field)); }

}  // namespace

SelectedParameter SelectedParameterOf(const Channel& channel, int32_t utype) {
  const auto fields = FieldsOf(channel, utype);
  return {static_cast<uint8_t>(fields.setId1), static_cast<uint8_t>(fields.setId2), static_cast<uint8_t>(fields.index)};
}

Unit* SelectedUnit(const Channel& channel, int32_t utype) {
  const auto fields = FieldsOf(channel, utype);
  return fields.valid != 0 ? fields.unit : nullptr;
}

bool WriteSelection(Channel& channel, int32_t utype, const char* text, int characters) {
  auto fields = FieldsOf(channel, utype);
  int16_t* numbers[3] = {&fields.setId1, &fields.setId2, &fields.index};
  int pos = 0;
  int read = 0;
  unsigned address = 0;
  if (text != nullptr) {
    for (; read < 4; ++read) {
      if (read > 0) {
        if (pos >= characters || text[pos] != '.') break;
        ++pos;
      }
      unsigned value = 0;
      if (!ScanUnsigned(text, characters, pos, value)) break;
      if (read == 0) {
        address = value;
      } else {
        *numbers[read - 1] = static_cast<int16_t>(static_cast<uint16_t>(value));
      }
    }
  }
  Unit* unit = nullptr;
  if (read == 4 && address != 0 && address <= 0xFF) unit = FindUnitByAddress(channel, static_cast<uint8_t>(address));
  fields.valid = unit != nullptr ? 1 : 0;
  fields.unit = unit;
  return unit != nullptr;
}

void FormatSelection(const Channel& channel, int32_t utype, char* out, size_t size) {
  const auto fields = FieldsOf(channel, utype);
  const unsigned address = (fields.valid != 0 && fields.unit != nullptr) ? fields.unit->UnitAddress : 0u;
  std::snprintf(out, size, "%u.%u.%u.%u", address, Shown(fields.setId1), Shown(fields.setId2), Shown(fields.index));
}

void DropSelectionsOf(Channel& channel, const Unit* unit) {
  for (const int32_t utype : {UT_ISA, UT_RSA}) {
    auto fields = FieldsOf(channel, utype);
    if (fields.unit != unit) continue;
    fields.valid = 0;
    fields.unit = nullptr;
  }
}

}  // namespace qv
