// The parameter transfer of a channel: a read or write of a unit's parameters (UT_IPAR, UT_IPARLIST,
// UT_RPARLIST, and UT_ISD/UT_RSD through a selection) in blocks of up to 21 parameters, one packet
// each. It belongs to the request that set it up (ParamOwner). The transfer fields of the channel
// record (Param*, but for ParamWriteTime) are read and written here only, and the values a read
// brought reach the host only through ParamValueToHost.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

// ---- the request ------------------------------------------------------------------------------

// More parameters than one transfer brings (UT_IPAR and UT_IPARLIST read at most 42), or parameter 0
// of a selection (they are numbered from 1): refused before anything is set up.
bool ParamReadAsksTooMuch(const Channel& channel, const Dcb* dcb);
bool SelectsNoParameter(const Channel& channel, int32_t utype);

// ---- the blocks (data has room for kMaxPacketData bytes) --------------------------------------

// Sets the transfer up for dcb unless it owns the running one, and writes the next read block's six
// bytes: 00, kind, set, first parameter, count. False when the block cannot be asked (a real list of
// more than five values).
bool PutParamReadBlock(Channel& channel, Dcb* dcb, uint8_t* data);
// Sets the transfer up for dcb unless it owns the running one, and writes the next write block: the
// six bytes in front and the values from the host buffer; length is the packet's data length. False
// when the block carries no value, or more reals than a packet may.
bool PutParamWriteBlock(Channel& channel, Dcb* dcb, uint8_t* data, int16_t& length);

// ---- the answers ------------------------------------------------------------------------------

enum class ParamAnswer {
  Refused,  // another kind or set, or values past the bytes received or the store: nothing kept
  More,     // kept; the next block is asked for next
  Whole,    // kept; the last parameter has arrived
};
// Takes a read answer's data (length bytes from data byte 0) for dcb's transfer.
ParamAnswer TakeParamReadAnswer(Channel& channel, const Dcb* dcb, const uint8_t* data, int length);
// Uses up one of the retries a rejected or deferred read answer costs; false when none was left.
bool UseParamRetry(Channel& channel);
// The unit took a write block: true when that was the transfer's last (or only) one.
bool ParamWriteDone(const Channel& channel, const Dcb* dcb);

// True for the requests whose value is what a transfer brought rather than a unit's words: texts,
// UT_ISD as bits or a 16-bit integer, UT_RSD as a real.
bool HoldsParamValue(const Dcb& dcb);
// The values a read brought, into the host buffer as such a request asks for them: the one byte of
// UT_ISD, the real of UT_RSD, the texts of the lists (DRIVER_BAD_DATA_TYPE for a text of another
// unit type).
int16_t ParamValueToHost(Channel& channel, Dcb* dcb);

// ---- the end ----------------------------------------------------------------------------------

// Ends the running transfer, however it ended: the next parameter request starts its own.
void EndParameterTransfer(Channel& channel);
// A finished write also forgets its position and set.
void EndParameterWrite(Channel& channel);
// Ends the transfer when dcb owns it: the host may hand the same Dcb in again for another transfer,
// which must start with its own set-up.
void EndParameterTransferOf(Channel& channel, const Dcb* dcb);
// The Dcb is the host's again: the transfer no longer belongs to it (and no request owns it).
void DisownParameterTransfer(Channel& channel, const Dcb* dcb);

}  // namespace qv
