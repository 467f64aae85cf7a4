// PLACEHOLDER: replaced by the intake work.
#include "engine/intake.h"
#include "host/driver.h"
namespace qv {
void AppendDcb(Channel&, Dcb* dcb) { dcb->driverError = 15; Reply(dcb); }
void CountCacheHit(Channel&) {}
}
