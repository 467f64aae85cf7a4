#include "engine/encode.h"

#include <cstring>

#include "diag/trace.h"
#include "engine/cache.h"
#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/exchange_state.h"
#include "engine/host_buffer.h"
#include "engine/param_transfer.h"
#include "engine/program_text.h"
#include "engine/selection.h"
#include "host/host_ops.h"
#include "link/packet.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/unit.h"
#include "records/zmrp.h"

namespace qv {
namespace {

constexpr int kReadBlockWords = 16;
constexpr int kLastBlockStart = kUnitWords - kReadBlockWords;  // 234: a block never passes word 249

enum InitStage : int16_t { STAGE_STATUS = 0, STAGE_NORMALISE = 1, STAGE_CLOCK = 2, STAGE_CLOCK_SENT = 3 };

constexpr const char* kWritesLabel = "RequestTimer/ALLWRITES";

// ORs the toggle into the code and flips the toggle for the next packet.
uint8_t WithToggle(uint8_t code, uint8_t& toggle) {
  const uint8_t control = static_cast<uint8_t>(code | toggle);
  toggle = static_cast<uint8_t>(toggle ^ TOGGLE_BIT);
  return control;
}

void Prepare(PacketUnderConstruction& packet, Unit& unit, uint8_t control, int16_t length, bool extended) {
  packet.address = unit.UnitAddress;
  packet.control = control;
  packet.length = length;
  packet.extendedLength = extended;
  packet.unit = &unit;
}

// Nothing prepared; the scheduler completes the request with code.
void Refuse(PacketUnderConstruction& packet, int32_t code) {
  ClearPacket(packet);
  packet.refusal = code;
}

void CompleteNow(Channel& channel, Dcb* dcb, PacketUnderConstruction& packet, int32_t code, const char* label) {
  ClearPacket(packet);
  CompleteDcb(channel, dcb, code, label);
  packet.completed = true;
}

// The packet of a whole program text to unit: its command code with the toggle of its family, and
// its data bytes.
void BuildProgramPacket(Channel& channel, const ProgramText& program, Unit& unit, PacketUnderConstruction& packet,
                        uint8_t transaction) {
  const bool writeFamily = program.code == CODE_WRITE || program.code == CODE_WRITE_ALTERNATE;
  const uint8_t control = WithToggle(program.code, writeFamily ? unit.CommandToggle : unit.PollToggle);
  for (int i = 0; i < program.count; ++i) packet.data[i] = program.DataByte(i);
  Prepare(packet, unit, control, static_cast<int16_t>(program.count), false);
  channel.CurrentTransaction = transaction;
}

void TraceWithoutDcb(Channel& channel, int32_t code, const char* label) {
  if (DcbTracesOn(channel)) TraceDcb(TRACE_DO_REPLY, channel, nullptr, static_cast<uint32_t>(code), label);
}

}  // namespace

void ClearPacket(PacketUnderConstruction& packet) { packet = PacketUnderConstruction{}; }

void ClockData(uint8_t out[4]) {
  const platform::LocalTime now = platform::Now();
  out[0] = static_cast<uint8_t>(now.weekday == 0 ? 7 : now.weekday);
  out[1] = static_cast<uint8_t>(now.hour);
  out[2] = static_cast<uint8_t>(now.minute);
  out[3] = static_cast<uint8_t>(now.second);
}

void EncodeInitOrStatus(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  if (unit.Mode == MODE_DISABLED) {
    // Disabled since the walk chose it: a status answer would put the unit back on line.
    CompleteNow(channel, dcb, packet, DRIVER_UNIT_OFFLINE, kInitLabel);
    return;
  }
  if (unit.OnLine == 0) unit.InitStage = STAGE_STATUS;
  // Stage 3 with the request chosen again means the clock answer never came: start over.
  if (unit.InitStage == STAGE_CLOCK_SENT) unit.InitStage = STAGE_STATUS;
  switch (unit.InitStage) {
    case STAGE_STATUS:
      Prepare(packet, unit, CODE_STATUS, 0, false);
      channel.CurrentTransaction = ORT_PDSW;
      unit.InitStage = STAGE_NORMALISE;
      break;
    case STAGE_NORMALISE: {
      int16_t length = 0;
      if (channel.NormaliseAllChannels != 0) {
        packet.data[0] = 0xFF;
        packet.data[1] = 0xFF;
        length = 2;
      }
      unit.PollToggle = 0;
      unit.CommandToggle = 0;
      Prepare(packet, unit, CODE_NORMALISE, length, false);
      channel.CurrentTransaction = ORT_NORMALISE;
      unit.InitStage = STAGE_CLOCK;
      break;
    }
    case STAGE_CLOCK:
      ClockData(packet.data);
      Prepare(packet, unit, CODE_CLOCK, 4, false);
      channel.CurrentTransaction = ORT_CLOCK;
      unit.InitStage = STAGE_CLOCK_SENT;
      break;
    default:
      break;  // no stage of the sequence: nothing to send
  }
}

void EncodeValueRead(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  if (dcb == nullptr) return;
  const int word = AddressByte(dcb->uaddr, 1);
  int start = word;
  if (channel.AlignBlockReads != 0) {
    start = word & 0xF0;
    if ((word & 0x0F) == 0x0F) start += 2;  // the block still covers the word and those after it
  }
  if (start + kReadBlockWords > kUnitWords) start = kLastBlockStart;
  packet.data[0] = 0x00;
  packet.data[1] = static_cast<uint8_t>(start);
  packet.data[2] = kReadBlockWords;
  Prepare(packet, unit, WithToggle(CODE_READ, unit.PollToggle), 3, true);
  channel.CurrentTransaction = ORT_DCB;
}

void EncodeValueWrite(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  if (dcb == nullptr) return;
  const int word = AddressByte(dcb->uaddr, 1);
  if (word >= kUnitWords) {
    CompleteNow(channel, dcb, packet, DRIVER_ADDRESS_RANGE_ERROR, kWritesLabel);
    return;
  }
  const bool bitWrite = dcb->dataType == DT_BITS;
  if (bitWrite && (unit.WordFlags[word] & WORD_READ_FOR_WRITE) != 0) {
    // The read made for this write did not bring the word.
    unit.WordFlags[word] = static_cast<uint8_t>(unit.WordFlags[word] & ~WORD_READ_FOR_WRITE);
    CompleteNow(channel, dcb, packet, DRIVER_CANNOT_WRITE, kWritesLabel);
    return;
  }
  if (bitWrite && !WordIsFresh(channel, unit, word)) {
    // Bits are merged only into a word the unit has just reported: read it first.
    unit.WordFlags[word] = static_cast<uint8_t>(unit.WordFlags[word] | WORD_READ_FOR_WRITE);
    EncodeValueRead(channel, dcb, unit, packet);
    return;
  }
  const uint8_t bytes = ValueToUnit(channel, dcb, packet.data + 3);
  if (bytes == 0) {
    CompleteNow(channel, dcb, packet, DRIVER_ADDRESS_RANGE_ERROR, kWritesLabel);
    return;
  }
  packet.data[0] = 0x00;
  packet.data[1] = static_cast<uint8_t>(word);
  packet.data[2] = static_cast<uint8_t>(bytes / 2);
  Prepare(packet, unit, WithToggle(CODE_WRITE, unit.CommandToggle), static_cast<int16_t>(bytes + 3), true);
  channel.CurrentTransaction = ORT_DCB;
}

void EncodeParamRead(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  if (dcb == nullptr) return;
  if (ParamReadAsksTooMuch(channel, dcb)) {
    Refuse(packet, DRIVER_ADDRESS_RANGE_ERROR);
    return;
  }
  const bool asked = PutParamReadBlock(channel, dcb, packet.data);
  const uint8_t control = WithToggle(CODE_READ, unit.PollToggle);
  if (!asked) {
    Refuse(packet, DRIVER_ADDRESS_RANGE_ERROR);
    return;
  }
  Prepare(packet, unit, control, kParamHeaderBytes, true);
  channel.CurrentTransaction = ORT_PARREAD;
}

void EncodeParamWrite(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  if (dcb == nullptr) return;
  if (SelectsNoParameter(channel, dcb->utype)) {
    Refuse(packet, DRIVER_ADDRESS_RANGE_ERROR);
    return;
  }
  int16_t length = 0;
  const bool filled = PutParamWriteBlock(channel, dcb, packet.data, length);
  const uint8_t control = WithToggle(CODE_WRITE, unit.CommandToggle);
  if (!filled) {
    Refuse(packet, DRIVER_ADDRESS_RANGE_ERROR);
    return;
  }
  Prepare(packet, unit, control, length, true);
  channel.CurrentTransaction = ORT_PARWRITE;
  channel.SetPointUnit = unit.UnitAddress;
  channel.ParamWriteTime = host::TimeNow();
}

void EncodeSetPoint(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  (void)dcb;
  static constexpr uint8_t kSetPointData[] = {0x00, KIND_SET_POINT, 0x01, 0x01, 0x00};
  std::memcpy(packet.data, kSetPointData, sizeof kSetPointData);
  Prepare(packet, unit, WithToggle(CODE_WRITE, unit.CommandToggle), sizeof kSetPointData, true);
  channel.CurrentTransaction = ORT_SETP;
  channel.SetPointUnit = 0;
}

void EncodeProgramWrite(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  if (dcb == nullptr) return;
  const ProgramText program = ReadProgramText(static_cast<const char*>(dcb->buf), HostTextLength(dcb));
  if (program.whole()) {
    BuildProgramPacket(channel, program, unit, packet, ORT_PROGRAM);
  } else {
    Refuse(packet, DRIVER_ADDRESS_RANGE_ERROR);
  }
}

void EncodeProgramPort(Channel& channel, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  int characters = channel.ProgramWriteLength;
  if (characters > static_cast<int>(sizeof channel.ProgramWriteText)) characters = sizeof channel.ProgramWriteText;
  const ProgramText program = ReadProgramText(reinterpret_cast<const char*>(channel.ProgramWriteText), characters);
  if (!program.whole()) return;
  Unit* unit = FindUnitByAddress(channel, program.address);
  if (unit == nullptr) return;
  BuildProgramPacket(channel, program, *unit, packet, ORT_PROGRAMPORT);
}

void EncodeClockBroadcast(Channel& channel, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  ClockData(packet.data);
  packet.address = kBroadcastAddress;
  packet.control = CODE_CLOCK;
  packet.length = 4;
  packet.extendedLength = false;
  channel.CurrentTransaction = ORT_GLOBALRTCSET;
}

void EncodeEventPoll(Channel& channel, Unit& unit, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  if (unit.EventNormalisePending != 0) {
    // Carries the command toggle without using it up.
    packet.data[0] = 0x00;
    packet.data[1] = KIND_EVENT_QUEUE;
    Prepare(packet, unit, static_cast<uint8_t>(CODE_NORMALISE | unit.CommandToggle), 2, false);
    channel.CurrentTransaction = ORT_EVENTNORMALISE;
    channel.Stats.eventQueueNormalise = channel.Stats.eventQueueNormalise + 1;
    unit.EventNormalisePending = 0;
    return;
  }
  Prepare(packet, unit, WithToggle(CODE_READ, unit.PollToggle), 0, false);
  channel.CurrentTransaction = ORT_EVENTPOLL;
  channel.Stats.eventQueuePolls = channel.Stats.eventQueuePolls + 1;
}

void EncodeRequest(Channel& channel, Dcb* dcb, Unit* target, PacketUnderConstruction& packet) {
  ClearPacket(packet);
  if (dcb == nullptr) return;
  const int8_t cmd = dcb->cmd;
  const int32_t utype = dcb->utype;
  if (cmd != CTDRV_INIT_UNIT && cmd != CTDRV_STATUS_UNIT && cmd != CTDRV_READ && cmd != CTDRV_WRITE) {
    packet.refusal = DRIVER_INVALID_COMMAND;
    TraceWithoutDcb(channel, DRIVER_INVALID_COMMAND, kInvalidCommandLabel);
    return;
  }

  // The unit the packet goes to: the selected unit for single parameters, the unit the walk found
  // for set points and program packets, the request's own unit otherwise.
  Unit* unit = UnitAt(channel, dcb->unitIndex);
  const bool isWrite = cmd == CTDRV_WRITE;
  if (IsSingleParameter(utype) && (cmd == CTDRV_READ || isWrite)) {
    unit = target != nullptr ? target : SelectedUnit(channel, utype);
  } else if (isWrite && (utype == UT_SETP || utype == UT_PROGRAM)) {
    unit = target;
  }
  if (unit == nullptr) {
    packet.refusal = DRIVER_BAD_UNIT;
    return;
  }

  if (cmd == CTDRV_INIT_UNIT || cmd == CTDRV_STATUS_UNIT) {
    EncodeInitOrStatus(channel, dcb, *unit, packet);
  } else if (cmd == CTDRV_READ) {
    if (IsValueType(utype)) {
      EncodeValueRead(channel, dcb, *unit, packet);
    } else if (IsParameterType(utype)) {
      EncodeParamRead(channel, dcb, *unit, packet);
    } else {
      packet.refusal = DRIVER_INVALID_COMMAND;
      TraceWithoutDcb(channel, DRIVER_INVALID_COMMAND, kOtherLabel);
    }
  } else if (IsValueType(utype)) {
    EncodeValueWrite(channel, dcb, *unit, packet);
  } else if (IsParameterType(utype)) {
    EncodeParamWrite(channel, dcb, *unit, packet);
  } else if (utype == UT_SETP) {
    EncodeSetPoint(channel, dcb, *unit, packet);
  } else if (utype == UT_PROGRAM) {
    EncodeProgramWrite(channel, dcb, *unit, packet);
  } else {
    packet.refusal = DRIVER_INVALID_COMMAND;  // no write encoding for this unit type
  }
}

}  // namespace qv
