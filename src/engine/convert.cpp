// PLACEHOLDER: replaced by the conversion work.
#include "engine/convert.h"
namespace qv {
int16_t ValueToHost(Channel&, Dcb*) { return 0; }
uint8_t ValueToUnit(Channel&, Dcb*, uint8_t*) { return 0; }
uint8_t ParseDecimal3(const char*) { return 0; }
uint8_t ParseValueList(Dcb*, uint8_t, uint8_t*, int) { return 0; }
int WriteHostText(Dcb*, const char*) { return 0; }
bool WriteHostBytes(Dcb*, const uint8_t*, int) { return false; }
void CompleteDcb(Channel&, Dcb*, int32_t, const char*) {}
int HostTextLength(const Dcb*) { return 0; }
}
