// PLACEHOLDER: replaced by the lifecycle work.
#include "channel/lifecycle.h"
#include "channel/channel.h"
#include "host/driver.h"
namespace qv {
void InitChannel(Channel&, Dcb* d) { d->driverError = 15; Reply(d); }
void InitUnit(Channel&, Dcb* d) { d->driverError = 15; Reply(d); }
void CancelUnit(Channel&, Dcb* d) { d->driverError = 15; d->pending = 0; }
void StopUnit(Channel&, Dcb* d) { d->driverError = 15; Reply(d); }
void StopChannel(Channel&, Dcb* d) { d->driverError = 15; Reply(d); }
void CloseChannel(Channel& c, Dcb* d) {
  SetChannelSlot(c.ChannelNumber, nullptr);
  if (Process().openChannels.fetch_sub(1) - 1 == 0) LastCloseShutdown();
  Reply(d);
}
}
