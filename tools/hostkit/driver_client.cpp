#include "driver_client.h"

#include <cstring>

namespace qvkit {

Dcb MakeDcb(int8_t cmd, int16_t channel, QvDcbCompletion completion) {
  Dcb dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.cmd = cmd;
  dcb.channel = channel;
  dcb.completion = completion;
  return dcb;
}

void PrepareRequest(Dcb& dcb, const RequestTarget& target, void* buf, int16_t bufLen) {
  dcb.unitIndex = target.unitIndex;
  dcb.utype = target.utype;
  dcb.uaddr = target.uaddr;
  dcb.dataType = target.dataType;
  dcb.buf = buf;
  dcb.bufLen = bufLen;
}

void PrepareInitUnit(Dcb& dcb, int16_t channel, QvInitUnitBlock& block, const char* addressText) {
  std::memset(&block, 0, sizeof block);
  block.addressText = addressText;
  dcb.cmd = QV_CTDRV_INIT_UNIT;
  dcb.channel = channel;
  dcb.buf = &block;
  dcb.bufLen = static_cast<int16_t>(sizeof block);
}

void DriverClient::SetService(QvServiceFunction service) const {
  Dcb dcb = MakeDcb(QV_CMD_SET_SERVICE);
  intptr_t word = reinterpret_cast<intptr_t>(service);
  dcb.buf = &word;
  Call(dcb);
}

const DriverInfo* DriverClient::Info() const {
  Dcb dcb = MakeDcb(QV_CMD_DRIVER_INFO);
  intptr_t word = 0;
  dcb.buf = &word;
  Call(dcb);
  return reinterpret_cast<const DriverInfo*>(word);
}

const DriverInfo* DriverClient::Attach(QvServiceFunction service) const {
  SetService(service);
  return Info();
}

Dcb DriverClient::OpenChannel(ChannelMemory& memory, QvDcbCompletion completion) const {
  Dcb dcb = MakeDcb(QV_CMD_OPEN_CHANNEL, -1, completion);
  dcb.buf = memory.Params();
  Call(dcb);
  return dcb;
}

int32_t DriverClient::Simple(int8_t cmd, int16_t channel, QvDcbCompletion completion) const {
  Dcb dcb = MakeDcb(cmd, channel, completion);
  Call(dcb);
  return dcb.driverError;
}

int32_t DriverClient::InitChannel(int16_t channel, QvDcbCompletion completion) const {
  return Simple(QV_CMD_INIT_CHANNEL, channel, completion);
}

intptr_t DriverClient::SetTrace(int16_t channel, int16_t mode, QvTraceSink sink) const {
  Dcb dcb = MakeDcb(QV_CMD_SET_TRACE, channel, QvCompletionFromTraceSink(sink));
  dcb.unitIndex = mode;
  return Call(dcb);
}

DriverStats DriverClient::Statistics(int16_t channel, int16_t reset, QvDcbCompletion completion,
                                     int32_t* driverError) const {
  DriverStats stats;
  std::memset(&stats, 0, sizeof stats);
  Dcb dcb = MakeDcb(QV_CMD_STATISTICS, channel, completion);
  dcb.unitIndex = reset;
  dcb.buf = &stats;
  dcb.bufLen = static_cast<int16_t>(sizeof stats);
  Call(dcb);
  if (driverError != nullptr) *driverError = dcb.driverError;
  return stats;
}

int32_t DriverClient::StopUnit(int16_t channel, int16_t unitIndex) const {
  Dcb dcb = MakeDcb(QV_CMD_STOP_UNIT, channel);
  dcb.unitIndex = unitIndex;
  Call(dcb);
  return dcb.driverError;
}

int32_t DriverClient::StopChannel(int16_t channel) const { return Simple(QV_CMD_STOP_CHANNEL, channel); }

int32_t DriverClient::CloseChannel(int16_t channel) const { return Simple(QV_CMD_CLOSE_CHANNEL, channel); }

}  // namespace qvkit
