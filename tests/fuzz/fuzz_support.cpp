/*
 * Turns fuzzer bytes into requests for the driver, tracks who owns each Dcb, and aborts when a
 * rule is broken. Call runs the driver, whose replies reach the current RequestPool through
 * PoolCompletion; Collect then compares the pool with the channel queues and frees what came back.
 * CheckChannel belongs after that step, because it relies on the returned flags Collect has just
 * set. For targets that keep their set-up between inputs, the order is MarkPersistent,
 * Snapshot::Take, then Restore around the inputs. The pool in use is shared through one global
 * pointer.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dcb_queue.h"
#include "host/codes.h"
#include "records/channel.h"
#include "records/driver_info.h"
#include "records/unit.h"

namespace qvfuzz {
namespace {

// Set by the RequestPool constructor and cleared by its destructor. The completion callback
// receives nothing but a Dcb, so this pointer is how it finds the pool.
RequestPool* g_pool = nullptr;

// Compares addresses and does not read through dcb itself, so a pointer whose block may be gone
// can still be looked up. The queue's own items are read to follow the links.
bool InQueue(void* queue, const Dcb* dcb) {
  for (Dcb* item = qvkit::DcbQueueFirst(queue); item != nullptr; item = qvkit::DcbQueueNext(item)) {
    if (item == dcb) return true;
  }
  return false;
}

// Searches every harness slot instead of trusting the channel number in the Dcb, so a request left
// in another channel's queue is found too.
bool QueuedAnywhere(const Dcb* dcb) {
  for (int number = 0; number < kHarnessChannelSlots; ++number) {
    qv::Channel* channel = qv::ChannelAt(number);
    if (channel != nullptr && InQueue(channel->Queue, dcb)) return true;
  }
  return false;
}

// Null passes, because a channel may refer to no unit. Otherwise the pointer must equal the start
// of one of the first UnitCount records; an address inside a record fails.
bool UnitOfChannel(const qv::Channel& channel, const qv::Unit* unit) {
  if (unit == nullptr) return true;
  for (int index = 0; index < channel.UnitCount; ++index) {
    if (&channel.Units[index] == unit) return true;
  }
  return false;
}

}  // namespace

void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

// Items must match in full and in case. With the list "a,param-owner" and the name "param-owner",
// the first item has length 1 and is skipped, then the second has no comma after it, so strlen
// gives 11 and the texts match. The name "param" would not match. An empty list names nothing.
bool KnownFinding(const char* name) {
  const char* list = std::getenv("QV_FUZZ_KNOWN");
  if (list == nullptr) return false;
  const size_t length = std::strlen(name);
  for (const char* at = list; *at != '\0';) {
    const char* end = std::strchr(at, ',');
    const size_t itemLength = end ? static_cast<size_t>(end - at) : std::strlen(at);
    if (itemLength == length && std::strncmp(at, name, length) == 0) return true;
    if (end == nullptr) break;
    at = end + 1;
  }
  return false;
}

uint8_t Input::Byte() { return at_ < size_ ? data_[at_++] : 0; }

// Low byte first: 34 12 gives 0x1234. The low byte is read in a statement of its own because C++
// does not fix the order in which the operands of | are evaluated, and a replay must decode the
// same input identically.
uint16_t Input::Word() {
  const uint16_t low = Byte();
  return static_cast<uint16_t>(low | (Byte() << 8));
}

// Low word first, again in two statements to fix the order: 78 56 34 12 gives 0x12345678.
uint32_t Input::Long() {
  const uint32_t low = Word();
  return low | (uint32_t{Word()} << 16);
}

// Cutting the count to what is left keeps at_ from passing size_, which left() needs because its
// subtraction is unsigned.
std::vector<uint8_t> Input::Take(size_t length) {
  const size_t count = std::min(length, left());
  std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + count);
  at_ += count;
  return bytes;
}

// The length byte is consumed even if the run ends up empty. A length byte of 200 with maxLength
// 64 takes 64 bytes; the other 136 stay in the input and feed the next reads.
std::vector<uint8_t> Input::Run(size_t maxLength) {
  const size_t length = std::min<size_t>(Byte(), maxLength);
  return Take(length);
}

// An empty vector may have a null data pointer, which memcpy must not be given even for zero
// bytes, hence the test.
size_t CopyInto(void* to, const std::vector<uint8_t>& from, size_t room) {
  const size_t count = std::min(room, from.size());
  if (count > 0) std::memcpy(to, from.data(), count);
  return count;
}

const int32_t kUnitTypes[] = {
    qv::UT_INTEGEREVENT, qv::UT_DIGITALEVENT, qv::UT_REALEVENT, qv::UT_INTEGERPOLLED, qv::UT_DIGITALPOLLED,
    qv::UT_REALPOLLED,   qv::UT_IPAR,         qv::UT_ISA,       qv::UT_ISD,           qv::UT_RSA,
    qv::UT_RSD,          qv::UT_IPARLIST,     qv::UT_RPARLIST,  qv::UT_MODE,          qv::UT_SYSMSG,
    qv::UT_SYSMSGD,      qv::UT_SETP,         qv::UT_PROGRAM,   qv::UT_ONLINE,
};
// Computed here because the header declares the array without a size, so sizeof works only beside
// the definition. Adding a type above updates the count.
const size_t kUnitTypeCount = sizeof kUnitTypes / sizeof kUnitTypes[0];

// A second pool alive at the same time would take over the first one's completions, so it aborts
// at once.
RequestPool::RequestPool() {
  if (g_pool != nullptr) std::abort();
  g_pool = this;
}

// Frees requests whatever their state, including ones still queued, so the driver must not walk
// those queues afterwards.
RequestPool::~RequestPool() {
  for (HostRequest* request : live_) {
    delete[] request->buffer;
    delete request->dcb;
    delete request;
  }
  g_pool = nullptr;
}

// Valid only while a pool exists, so no completion may arrive after the pool is destroyed.
RequestPool& RequestPool::Current() { return *g_pool; }

// bufLen is stored as given and may disagree with bufferSize, which lets a target claim a length
// the block does not have. With bufferSize 0 the Dcb's buf stays null. The list holds pointers, so
// the returned reference survives later calls of Make, but it ends when Collect frees the request.
HostRequest& RequestPool::Make(int8_t cmd, int16_t channel, size_t bufferSize, int16_t bufLen) {
  auto* request = new HostRequest;
  request->dcb = new Dcb;
  std::memset(request->dcb, 0, sizeof(Dcb));
  request->dcb->cmd = cmd;
  request->dcb->channel = channel;
  request->dcb->completion = PoolCompletion;
  request->dcb->bufLen = bufLen;
  if (bufferSize > 0) {
    request->buffer = new uint8_t[bufferSize];
    std::memset(request->buffer, 0, bufferSize);
    request->bufferSize = bufferSize;
    request->dcb->buf = request->buffer;
  }
  live_.push_back(request);
  ++made_;
  return *request;
}

HostRequest* RequestPool::Find(const Dcb* dcb) {
  for (HostRequest* request : live_) {
    if (request->dcb == dcb) return request;
  }
  return nullptr;
}

// Runs inside the driver's call, so it only counts and checks; freeing waits for Collect. The
// lookup comes first because the later checks read the request, and a Dcb unknown to the pool has
// none.
void RequestPool::OnCompletion(Dcb* dcb) {
  HostRequest* request = Find(dcb);
  QV_FUZZ_CHECK(request != nullptr);  // the driver replied with a Dcb the host never gave it
  QV_FUZZ_CHECK(!request->returned);  // replied after it was given back already
  ++request->completions;
  QV_FUZZ_CHECK(request->completions == 1);
  const uint8_t pending = dcb->pending;
  QV_FUZZ_CHECK(pending == 0);
  QV_FUZZ_CHECK(!QueuedAnywhere(dcb));  // a replied Dcb must have left the queue
  const int32_t driverError = dcb->driverError;
  const int16_t hostError = dcb->hostError;
  // Both error fields must agree on success: 0 and 0 passes, two nonzero values pass, and one zero
  // beside one nonzero fails.
  QV_FUZZ_CHECK((driverError == 0) == (hostError == 0));
  ++completed_;
}

void RequestPool::Collect() {
  // One walk of each open channel's queue marks what is still the driver's.
  for (HostRequest* request : live_) request->queued = false;
  for (int number = 0; number < kHarnessChannelSlots; ++number) {
    qv::Channel* channel = qv::ChannelAt(number);
    if (channel == nullptr) continue;
    for (Dcb* item = qvkit::DcbQueueFirst(channel->Queue); item != nullptr; item = qvkit::DcbQueueNext(item)) {
      // A queued Dcb the pool does not know is passed over here; CheckChannel is what reports it.
      if (HostRequest* request = Find(item)) request->queued = true;
    }
  }
  for (HostRequest* request : live_) {
    // A request counts as given back once it has a completion or is missing from the queues. One
    // the driver refused without queuing has 0 completions and queued false, so it is returned
    // too. The flag then stays set until ResetPersistent clears it for a set-up request.
    if (!request->returned && (request->completions > 0 || !request->queued)) request->returned = true;
  }
  // A verbose replay keeps the Dcbs given back, so that a failed check can still describe them.
  if (Verbose()) return;
  // The predicate frees the request as it says yes, which works because remove_if calls it exactly
  // once per element. Until the erase below, the tail of live_ may hold stale pointers. Persistent
  // requests stay, since a snapshot refers to their addresses.
  auto end = std::remove_if(live_.begin(), live_.end(), [](HostRequest* request) {
    if (!request->returned || request->persistent) return false;
    delete[] request->buffer;
    delete request->dcb;
    delete request;
    return true;
  });
  live_.erase(end, live_.end());
}

// Call this before Snapshot::Take, which copies only the requests marked by then.
void RequestPool::MarkPersistent() {
  for (HostRequest* request : live_) request->persistent = true;
}

// Resets the bookkeeping only; the bytes of the Dcbs and buffers are put back by Snapshot::Restore
// just before it calls this.
void RequestPool::ResetPersistent() {
  auto end = std::remove_if(live_.begin(), live_.end(), [](HostRequest* request) {
    if (request->persistent) {
      request->completions = 0;
      request->returned = false;
      return false;
    }
    // Left over from an input that stopped early (a verbose replay keeps what was given back).
    delete[] request->buffer;
    delete request->dcb;
    delete request;
    return true;
  });
  live_.erase(end, live_.end());
}

std::vector<HostRequest*> RequestPool::PersistentRequests() {
  std::vector<HostRequest*> kept;
  for (HostRequest* request : live_) {
    if (request->persistent) kept.push_back(request);
  }
  return kept;
}

// Reflects the last Collect: a request completed since then is still listed, because a completion
// alone does not set returned.
std::vector<HostRequest*> RequestPool::Pending() {
  std::vector<HostRequest*> pending;
  for (HostRequest* request : live_) {
    if (!request->returned) pending.push_back(request);
  }
  return pending;
}

bool RequestPool::AnyPending() const {
  for (const HostRequest* request : live_) {
    if (!request->returned) return true;
  }
  return false;
}

int32_t QV_CALL PoolCompletion(Dcb* dcb) {
  RequestPool::Current().OnCompletion(dcb);
  return 0;
}

// The low 14 bits of the length word are the byte count, so at most 16383 bytes are read. The sum
// is volatile so that the compiler cannot drop the reads, which exist to let the sanitizer check
// each byte. Null data is accepted only with length 0.
void QV_CALL ReadingTraceSink(const char* title, const void* data, uint32_t lengthWord) {
  QV_FUZZ_CHECK((lengthWord & QV_TRACE_LENGTH_FLAG) != 0);
  QV_FUZZ_CHECK(title != nullptr);
  volatile size_t sum = std::strlen(title);
  const uint32_t length = lengthWord & 0x3FFFu;
  const auto* bytes = static_cast<const uint8_t*>(data);
  QV_FUZZ_CHECK(length == 0 || bytes != nullptr);
  for (uint32_t i = 0; i < length; ++i) sum = sum + bytes[i];
  (void)sum;
}

// Any value switches it on, even an empty one, as only the variable's presence is tested.
bool Verbose() { return std::getenv("QV_FUZZ_VERBOSE") != nullptr; }

void QV_CALL PrintingTraceSink(const char* title, const void* data, uint32_t lengthWord) {
  ReadingTraceSink(title, data, lengthWord);
  const uint32_t length = lengthWord & 0x3FFFu;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::fprintf(stderr, "[%s] ", title);
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t byte = bytes[i];
    // Printable ASCII goes out as it is and other bytes in hex, so 41 02 prints as A<02>.
    if (byte >= 32 && byte < 127) {
      std::fputc(byte, stderr);
    } else {
      std::fprintf(stderr, "<%02X>", byte);
    }
  }
  std::fputc('\n', stderr);
}

void TraceWhenVerbose(qv::Channel& channel) {
  if (!Verbose()) return;
  channel.TraceCallback = PrintingTraceSink;
  channel.TraceMode = 0;
  channel.ShowTraceExtended = 1;
  channel.ShowTraceInHex = 1;
}

// Stores the pointer, not the characters, so the text must outlive the driver's use of the block.
// memcpy is used because offset 14 is not aligned for a pointer. A block too small to hold it is
// left untouched: with 8-byte pointers, anything under 22 bytes.
void SetAddressText(HostRequest& request, const char* text) {
  if (request.bufferSize < kInitBlockSize) return;
  std::memcpy(request.buffer + 14, &text, sizeof text);
}

size_t ContractBufferSize(int8_t cmd) {
  switch (cmd) {
    case qv::CMD_PORT_WORDS:
      return 3 * sizeof(uint16_t);
    case qv::CMD_ZERO_BYTE:
      return 1;
    case qv::CMD_STATISTICS:
      return sizeof(DriverStats);
    case qv::CMD_DRIVER_INFO:
      return sizeof(intptr_t);
    case qv::CMD_ONE_WORD:
      return sizeof(uint16_t);
    default:
      return 0;
  }
}

// What a failed channel check prints besides the rule: the exchange and the requests it names.
void Describe(const qv::Channel& channel, RequestPool& pool) {
  const auto describe = [&pool](const char* role, const Dcb* dcb) {
    if (dcb == nullptr) return;
    // The pool is asked before any field is read. A Dcb it does not know may already be freed, so
    // only its address is printed.
    HostRequest* request = pool.Find(dcb);
    if (request == nullptr) {
      std::fprintf(stderr, "  %s %p: not a Dcb of this run, or freed\n", role, static_cast<const void*>(dcb));
      return;
    }
    const int8_t cmd = dcb->cmd;
    const int32_t utype = dcb->utype;
    const int32_t driverError = dcb->driverError;
    const int16_t unitIndex = dcb->unitIndex;
    const int16_t hostError = dcb->hostError;
    std::fprintf(stderr, "  %s %p: cmd %d utype %d unit %d completions %d returned %d driverError %d hostError %d\n",
                 role, static_cast<const void*>(dcb), cmd, utype, unitIndex, request->completions,
                 request->returned ? 1 : 0, driverError, hostError);
  };
  int queued = 0;
  void* queue = const_cast<uint8_t*>(channel.Queue);
  for (Dcb* item = qvkit::DcbQueueFirst(queue); item != nullptr; item = qvkit::DcbQueueNext(item)) ++queued;
  const int32_t outstanding = channel.Stats.outstandingDcbs;
  std::fprintf(stderr, "channel %d: transaction %u, last command %u, outstanding unit %p, %d queued, counter %d\n",
               static_cast<int>(channel.ChannelNumber), channel.CurrentTransaction, channel.LastCommand,
               static_cast<const void*>(channel.OutstandingUnit), queued, outstanding);
  describe("outstanding Dcb", channel.OutstandingDcb);
  describe("parameter owner", channel.ParamOwner);
}

// Prints the state first, then evaluates the condition a second time to abort with its text.
// Conditions must therefore have no side effects, and the macro needs variables named channel and
// pool in scope.
#define QV_CHANNEL_CHECK(condition) \
  do {                              \
    if (!(condition)) {             \
      Describe(channel, pool);      \
      QV_FUZZ_CHECK(condition);     \
    }                               \
  } while (0)

void CheckChannel(qv::Channel& channel, RequestPool& pool) {
  int queued = 0;
  for (Dcb* item = qvkit::DcbQueueFirst(channel.Queue); item != nullptr; item = qvkit::DcbQueueNext(item)) {
    HostRequest* request = pool.Find(item);
    // Relies on Collect having run since the last driver call, so that the returned flags are
    // current.
    QV_CHANNEL_CHECK(request != nullptr && !request->returned);
    QV_CHANNEL_CHECK(request->completions == 0);
    ++queued;
    QV_CHANNEL_CHECK(queued <= 100000);
  }
  const int32_t outstanding = channel.Stats.outstandingDcbs;
  // The driver's own counter must equal the number of items just walked, so a path that queues or
  // removes a Dcb without adjusting it shows up here.
  QV_CHANNEL_CHECK(outstanding == queued);
  // The exchange refers only to requests still queued: a late answer must find no Dcb the host
  // owns again.
  QV_CHANNEL_CHECK(channel.OutstandingDcb == nullptr || InQueue(channel.Queue, channel.OutstandingDcb));
  // A parameter transfer is owned by a queued request or by none: an owner that went back to the
  // host would hand its transfer on to the next request in the same block.
  QV_CHANNEL_CHECK(channel.ParamOwner == nullptr || InQueue(channel.Queue, channel.ParamOwner) ||
                   KnownFinding("param-owner"));
  // The receive and transmit counts may equal the buffer size. The two program lengths below must
  // stay under theirs, leaving at least one byte free.
  QV_CHANNEL_CHECK(channel.RxCount >= 0 && channel.RxCount <= static_cast<int>(sizeof channel.RxBuffer));
  QV_CHANNEL_CHECK(channel.TxLength >= 0 && channel.TxLength <= static_cast<int>(sizeof channel.TxBuffer));
  QV_CHANNEL_CHECK(channel.ProgramBufferUsed >= 0 &&
                   channel.ProgramBufferUsed < static_cast<int>(sizeof channel.ProgramBuffer));
  QV_CHANNEL_CHECK(channel.ProgramWriteLength >= 0 &&
                   channel.ProgramWriteLength < static_cast<int>(sizeof channel.ProgramWriteText));
  QV_CHANNEL_CHECK(UnitOfChannel(channel, channel.OutstandingUnit));
  QV_CHANNEL_CHECK(UnitOfChannel(channel, channel.IsaUnit));
  QV_CHANNEL_CHECK(UnitOfChannel(channel, channel.RsaUnit));
  for (int index = 0; index < channel.UnitCount; ++index) {
    const qv::Unit& unit = channel.Units[index];
    QV_CHANNEL_CHECK(unit.SysMsgCount >= 0 && unit.SysMsgCount <= qv::kSysMsgQueueEntries);
  }
}

// Collect may free the request, so the caller must not use it after this returns unless it is
// persistent or known to be pending. That is also why the verbose line is printed before the
// driver runs.
intptr_t Call(RequestPool& pool, HostRequest& request) {
  if (Verbose()) {
    const int8_t cmd = request.dcb->cmd;
    const int16_t channel = request.dcb->channel;
    const int16_t unitIndex = request.dcb->unitIndex;
    const int32_t utype = request.dcb->utype;
    std::fprintf(stderr, "Driver: cmd %d channel %d unit %d utype %d\n", cmd, channel, unitIndex, utype);
  }
  const intptr_t result = Driver(request.dcb);
  pool.Collect();
  return result;
}

const DriverInfo& Info() {
  static const DriverInfo* info = qvtest::FakeHost::Client().Info();
  return *info;
}

// Remembers the address beside the copy, so the memory must stay allocated at the same place until
// the last Restore. Regions add up, and one kept by hand is restored along with those from Take.
void Snapshot::Keep(void* memory, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(memory);
  regions_.push_back(Region{memory, std::vector<uint8_t>(bytes, bytes + size)});
}

void Snapshot::Take(qvtest::FakeHost& host, RequestPool& pool) {
  table_.assign(kHarnessChannelSlots, nullptr);
  for (int number = 0; number < kHarnessChannelSlots; ++number) {
    qv::Channel* channel = qv::ChannelAt(number);
    table_[number] = channel;
    if (channel == nullptr) continue;
    // The record sizes come from the driver's own information, so the copy spans what the driver
    // says a record occupies.
    Keep(channel, Info().channelRecordSize);
    if (channel->Units != nullptr && channel->UnitCount > 0) {
      Keep(channel->Units, static_cast<size_t>(channel->UnitCount) * Info().unitRecordSize);
    }
  }
  for (HostRequest* request : pool.PersistentRequests()) {
    Keep(request->dcb, sizeof(Dcb));
    if (request->buffer != nullptr) Keep(request->buffer, request->bufferSize);
  }
  openChannels_ = qv::Process().openChannels.load();
  timers_ = host.timers;
  timerCreates_ = host.timerCreates;
  now_ = host.now_;
  deliveries_ = host.deliveries;
  ports_.clear();
  for (const auto& [name, port] : host.ports) {
    ports_.push_back(PortState{name, port.readStatus, port.readChunk, port.shortWriteBy, port.handler,
                               port.handlerChannel, port.handlerInstalls, port.handlerRemovals, port.incoming});
  }
  // Only the number of blocks is kept. Restore drops blocks from the end until that number is
  // left, which relies on new ones being appended after those of the set-up.
  memories_ = host.memories.size();
  openedChannels_ = host.openedChannels;
}

// The order matters. The channel table goes back first, so that it no longer points at records the
// input opened; then those records are released, and only then are the kept bytes copied back. The
// pool is reset last of these, once the set-up's Dcbs hold their old contents.
void Snapshot::Restore(qvtest::FakeHost& host, RequestPool& pool) {
  for (int number = 0; number < kHarnessChannelSlots; ++number) qv::SetChannelSlot(number, table_[number]);
  qv::Process().openChannels.store(openChannels_);
  // Records the input opened are no longer in the table.
  while (host.memories.size() > memories_) host.memories.pop_back();
  host.openedChannels = openedChannels_;
  for (Region& region : regions_) std::memcpy(region.memory, region.bytes.data(), region.bytes.size());
  pool.ResetPersistent();
  host.timers = timers_;
  host.timerCreates = timerCreates_;
  host.now_ = now_;
  host.deliveries.clear();
  // Answers of the simulated units still on their way when the snapshot was taken.
  if (!deliveries_.empty()) host.deliveries = deliveries_;
  for (auto it = host.ports.begin(); it != host.ports.end();) {
    const PortState* kept = nullptr;
    for (const PortState& state : ports_) {
      if (state.name == it->first) kept = &state;
    }
    if (kept == nullptr) {
      // A port the input added has no kept state and is removed. erase returns the next iterator,
      // so the loop must skip the increment at its end.
      it = host.ports.erase(it);
      continue;
    }
    qvtest::FakePort& port = it->second;
    port.readStatus = kept->readStatus;
    port.readChunk = kept->readChunk;
    port.shortWriteBy = kept->shortWriteBy;
    port.handler = kept->handler;
    port.handlerChannel = kept->handlerChannel;
    port.handlerInstalls = kept->handlerInstalls;
    port.handlerRemovals = kept->handlerRemovals;
    port.incoming.clear();
    if (!kept->incoming.empty()) port.incoming = kept->incoming;
    // Writes and breaks are not part of the snapshot; they start empty for each input, like the
    // captures cleared at the end.
    port.writes.clear();
    port.breaks.clear();
    ++it;
  }
  host.traces.clear();
  host.messageBoxes.clear();
  host.completions.clear();
  host.keysRead.clear();
  host.unknownErrorReports = 0;
  host.ConvertFloatCalls = 0;
}

void WriteWholeFile(const std::string& path, const void* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  QV_FUZZ_CHECK(fd >= 0);
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  // write may accept fewer bytes than asked: of 10 bytes it may take 4, and the next turn then
  // sends 6 from offset 4. With size 0 the loop is skipped and the file is left empty.
  while (done < size) {
    const ssize_t wrote = write(fd, bytes + done, size - done);
    QV_FUZZ_CHECK(wrote > 0);
    done += static_cast<size_t>(wrote);
  }
  close(fd);
}

void AppendFrame(uint8_t address, uint8_t control, uint8_t type, const std::vector<uint8_t>& data,
                 std::vector<uint8_t>& out) {
  out.push_back(0x00);
  out.push_back(address);
  out.push_back(control);
  out.push_back(type);
  // The check byte is the XOR of address, control, type and data. For 04, 01, 02 and the data byte
  // 10 it starts as 07 and ends as 17, so 00 04 01 02 10 17 00 is appended. Whatever out already
  // holds stays in front, so several frames can be built in one buffer.
  uint8_t check = static_cast<uint8_t>(address ^ control ^ type);
  for (uint8_t byte : data) {
    out.push_back(byte);
    check ^= byte;
  }
  out.push_back(check);
  out.push_back(0x00);
}

}  // namespace qvfuzz
