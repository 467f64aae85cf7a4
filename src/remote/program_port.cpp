#include "remote/program_port.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "diag/log.h"
#include "engine/program_buffer.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/locks.h"
#include "records/unit.h"
#include "records/zmrp.h"
#include "text/decimal.h"

namespace qv {
namespace {

using platform::Socket;
using ProgramGuard = platform::Guard<platform::RecursiveLock>;

constexpr int kReceiveRoom = 767;  // input not yet split into lines; one more byte terminates it
constexpr int kCycleMs = 100;
constexpr int kListenRetryMs = 1000;
constexpr int kListenBacklog = 16;
// Connections taken from the backlog in one cycle; further ones wait for the next.
constexpr int kAcceptsPerCycle = 64;
constexpr int kOutputRoom = kStatusLineSize + kDigitGroupsSize;
constexpr int kWriteTextRoom = static_cast<int>(sizeof(Channel::ProgramWriteText));
// A pushed entry is its digit groups and a line feed.
static_assert(kDigitGroupsSize >= kProgramEntryTextSize + 1);
constexpr char kNoSelectionLine[] = "000/BAD/BAD/BAD\n";
// The answer to a W line whose text replaced the client's earlier one before it went out.
constexpr char kReplacedLine[] = "W/REPLACED\n";

std::atomic<int32_t> g_idleMs{kProgramPortIdleMs};
std::atomic<int32_t> g_sendMs{kProgramPortSendMs};

// The sockets are opened and closed by the server thread only; CloseProgramPortSockets, on the
// host's thread, only shuts them down. Both hold this lock while they touch the two handles, so
// a shutdown never reaches a descriptor that was closed and perhaps handed out again.
Socket g_listener = platform::kInvalidSocket;
Socket g_client = platform::kInvalidSocket;

// Makes a socket the server's own unless a stop came first; then it is closed at once. Checking the
// stop flag under the lock that CloseProgramPortSockets takes after setting it means a wait that
// starts on this socket is always ended by the stop.
bool AdoptSocket(Socket& slot, Socket socket) {
  platform::Guard<platform::Lock> guard(SocketLock());
  if (Process().serverStop.load() != 0) {
    platform::ShutdownAndClose(socket);
    return false;
  }
  slot = socket;
  return true;
}

void CloseSocket(Socket& slot) {
  platform::Guard<platform::Lock> guard(SocketLock());
  platform::ShutdownAndClose(slot);
  slot = platform::kInvalidSocket;
}

// Reads a decimal number within the first three characters, blanks and sign included.
bool ReadThreeCharacterNumber(const char* text, int& value) {
  const text::Decimal d = text::ReadDecimal(text, text + strnlen(text, 3));
  if (!d.found) return false;
  const int number = static_cast<int>(d.magnitude);  // three characters hold at most 999
  value = d.negative ? -number : number;
  return true;
}

const char* ModeWord(uint8_t mode) {
  switch (mode) {
    case 0:
      return "RUN";
    case 1:
      return "LPG";
    case 2:
      return "LOC";
    case 3:
      return "RPG";
    case MODE_DISABLED:
      return "DIS";
    case MODE_ENABLED_AGAIN:
      return "ENA";
    default:
      return "";
  }
}

bool ChannelShowsOnLine(const Channel& channel) { return SystemPollingOn(channel) && LoadChannelEnabled(channel) == 1; }

// Caller holds ProgramLock.
int FormatStatusLine(const Channel& channel, const Unit& unit, char end, char* out) {
  int length = std::snprintf(out, kStatusLineSize, "%03d/%s/%s/%s%c", static_cast<int>(unit.UnitAddress),
                             ChannelShowsOnLine(channel) ? "ONL" : "OFL", unit.OnLine != 0 ? "ONL" : "OFL",
                             ModeWord(unit.Mode), end);
  return length < 0 ? 0 : length;
}

// The selected channel and unit, or null (and the selection cleared) when the slot no longer holds
// the same record or the unit is no longer in use with the same address. Caller holds ProgramLock.
Channel* SelectedChannel(ProgramPortSelection& selection, Unit** unitOut) {
  if (selection.channelNumber < 0) return nullptr;
  Channel* channel = ChannelAt(selection.channelNumber);
  Unit* unit = nullptr;
  if (channel != nullptr && channel == selection.record) unit = UnitAt(*channel, selection.unitIndex);
  if (unit == nullptr || unit->InUse != 1 || unit->UnitAddress != selection.unitAddress) {
    selection = ProgramPortSelection{};
    return nullptr;
  }
  if (unitOut != nullptr) *unitOut = unit;
  return channel;
}

// First unit in use with that address, channels in table order, units in array order. Caller holds
// ProgramLock.
bool SelectUnit(ProgramPortSelection& selection, int address) {
  if (address < 0 || address > 255) return false;
  for (int number = 0; number < kChannelSlots; ++number) {
    Channel* channel = ChannelAt(number);
    if (channel == nullptr) continue;
    for (int index = 0; index < channel->UnitCount; ++index) {
      Unit* unit = UnitAt(*channel, index);
      if (unit == nullptr || unit->InUse != 1 || unit->UnitAddress != address) continue;
      selection = ProgramPortSelection{number, index, static_cast<uint8_t>(address), channel};
      channel->ProgramWriteLength = 0;  // a text the scheduler has not taken yet is dropped
      return true;
    }
  }
  return false;
}

int HandleSelectLine(ProgramPortSelection& selection, const char* digits, char* answer) {
  ProgramGuard guard(ProgramLock());
  selection = ProgramPortSelection{};
  int address = 0;
  if (ReadThreeCharacterNumber(digits, address) && SelectUnit(selection, address)) {
    Unit* unit = nullptr;
    Channel* channel = SelectedChannel(selection, &unit);
    return FormatStatusLine(*channel, *unit, '\n', answer);
  }
  std::memcpy(answer, kNoSelectionLine, sizeof kNoSelectionLine);
  return static_cast<int>(sizeof kNoSelectionLine) - 1;
}

// Without a selection the text has no channel to go to and is dropped. Returns true when it
// replaced a text the scheduler had not taken yet: that one came from this client, since selecting
// a unit drops its channel's waiting text.
bool HandleWriteLine(ProgramPortSelection& selection, const char* text, int length, bool& taken) {
  ProgramGuard guard(ProgramLock());
  Channel* channel = SelectedChannel(selection, nullptr);
  taken = channel != nullptr;
  if (channel == nullptr) return false;
  const bool replaced = channel->ProgramWritePending != 0 && channel->ProgramWriteLength > 0;
  if (length >= kWriteTextRoom) {
    channel->ProgramWriteLength = 0;
  } else {
    std::memcpy(channel->ProgramWriteText, text, static_cast<size_t>(length));
    channel->ProgramWriteLength = static_cast<int16_t>(length);
  }
  channel->ProgramWritePending = 1;
  return replaced;
}

// One client's connection, local to the server thread.
struct Connection {
  char input[kReceiveRoom + 1];
  int inputCount = 0;
  ProgramPortSelection selection;
  int32_t idleLeft = 0;  // counted from the last complete line
  // Answers the socket has not taken yet. A line is handled, and an entry pushed, only while this
  // is empty, so it never holds more than one answer or one pushed entry.
  char output[kOutputRoom];
  int outputCount = 0;
  int32_t sendLeft = 0;  // time left to the client to take what is in output
  char answer[kStatusLineSize];
  char head[kStatusLineSize];
  char digits[kDigitGroupsSize];

  void Reset() {
    inputCount = 0;
    selection = ProgramPortSelection{};
    idleLeft = g_idleMs.load();
    outputCount = 0;
  }
};

void DropClient(Connection& connection) {
  connection.outputCount = 0;
  CloseSocket(g_client);
}

// Sends what the socket takes without waiting; true when nothing is left to send. A failed send
// drops the client.
bool FlushOutput(Connection& connection) {
  while (connection.outputCount > 0 && g_client != platform::kInvalidSocket) {
    const int sent = platform::Send(g_client, connection.output, connection.outputCount);
    if (sent < 0) {
      DropClient(connection);
      return false;
    }
    if (sent == 0) return false;
    connection.outputCount -= sent;
    std::memmove(connection.output, connection.output + sent, static_cast<size_t>(connection.outputCount));
  }
  return connection.outputCount == 0;
}

void SendToClient(Connection& connection, const char* text, int length) {
  if (g_client == platform::kInvalidSocket) return;
  if (length > kOutputRoom - connection.outputCount) {  // cannot happen: see Connection::output
    DropClient(connection);
    return;
  }
  if (connection.outputCount == 0) connection.sendLeft = g_sendMs.load();
  std::memcpy(connection.output + connection.outputCount, text, static_cast<size_t>(length));
  connection.outputCount += length;
  FlushOutput(connection);
}

bool ClientReadable() {
  if (g_client == platform::kInvalidSocket) return false;
  const int result = platform::PollReadable(g_client);
  if (result < 0) {
    CloseSocket(g_client);
    return false;
  }
  return result == 1;
}

// Handles the complete lines in the input, in order, while the client takes the answers; the rest
// stays for a later cycle.
void HandleCompleteLines(Connection& connection) {
  int start = 0;
  while (connection.outputCount == 0 && g_client != platform::kInvalidSocket) {
    const char* lineFeed = static_cast<const char*>(
        std::memchr(connection.input + start, '\n', static_cast<size_t>(connection.inputCount - start)));
    if (lineFeed == nullptr) break;
    const int length = static_cast<int>(lineFeed - (connection.input + start));
    bool command = false;
    const int answerLength =
        HandleProgramPortLine(connection.selection, connection.input + start, length, connection.answer, &command);
    // Only a command keeps the client: empty or unknown lines would hold the one client slot for good.
    if (command) connection.idleLeft = g_idleMs.load();
    if (answerLength > 0) SendToClient(connection, connection.answer, answerLength);
    start += length + 1;
  }
  if (start > 0) {
    std::memmove(connection.input, connection.input + start, static_cast<size_t>(connection.inputCount - start));
    connection.inputCount -= start;
    connection.input[connection.inputCount] = '\0';
  }
}

void ReceiveInput(Connection& connection) {
  while (connection.outputCount == 0 && ClientReadable()) {
    const int got =
        platform::Receive(g_client, connection.input + connection.inputCount, kReceiveRoom - connection.inputCount);
    if (got <= 0) {  // closed, failed, or the buffer is full without a line feed
      connection.inputCount = 0;
      DropClient(connection);
      return;
    }
    connection.inputCount += got;
    connection.input[connection.inputCount] = '\0';
    HandleCompleteLines(connection);
  }
}

void PushOneAnswer(Connection& connection) {
  // An entry taken for a client that is already gone, or that does not take what it was sent,
  // would be lost to the host's reads as well.
  if (g_client == platform::kInvalidSocket || connection.outputCount > 0) return;
  int headLength = 0;
  int digitsLength = 0;
  if (!TakeProgramPortAnswer(connection.selection, connection.head, headLength, connection.digits, digitsLength)) {
    return;
  }
  SendToClient(connection, connection.head, headLength);
  SendToClient(connection, connection.digits, digitsLength);
}

// One cycle of the client's service. Nothing here waits: a client that does not take its answers
// within the send time is dropped, and so is one that completes no line within the idle time.
void ServeCycle(Connection& connection) {
  if (FlushOutput(connection)) {
    HandleCompleteLines(connection);  // lines left while an answer was waiting to be taken
    ReceiveInput(connection);
    PushOneAnswer(connection);
  } else if (g_client != platform::kInvalidSocket) {
    connection.sendLeft -= kCycleMs;
    if (connection.sendLeft <= 0) DropClient(connection);
  }
  connection.idleLeft -= kCycleMs;
  if (connection.idleLeft <= 0) DropClient(connection);
}

// The listening socket, kept for the server's whole life. Listening is tried again after a failure;
// the failure is logged when it starts and the recovery when it ends.
struct Listening {
  bool failing = false;
  int32_t retryLeft = 0;
};

void KeepListening(Listening& listening) {
  if (g_listener != platform::kInvalidSocket) return;
  if (listening.retryLeft > 0) {
    listening.retryLeft -= kCycleMs;
    return;
  }
  const ProcessState& process = Process();
  Socket listener = platform::ListenTcp(process.programPortAddress, process.programPort, kListenBacklog);
  if (listener != platform::kInvalidSocket && !platform::SetNonBlocking(listener)) {
    platform::ShutdownAndClose(listener);
    listener = platform::kInvalidSocket;
  }
  if (listener == platform::kInvalidSocket) {
    if (!listening.failing) {
      LogTraceFormat(nullptr, "Error: program port cannot listen on %s:%u; trying again every %d ms",
                     process.programPortAddress, static_cast<unsigned>(process.programPort), kListenRetryMs);
    }
    listening.failing = true;
    listening.retryLeft = kListenRetryMs;
    return;
  }
  if (!AdoptSocket(g_listener, listener)) return;
  if (listening.failing) {
    LogTraceFormat(nullptr, "Program port listening on %s:%u", process.programPortAddress,
                   static_cast<unsigned>(process.programPort));
  }
  listening.failing = false;
}

// Accepts the connections waiting: the first becomes the client when none is served, the others
// are closed at once, so that one client at a time is served and no one waits in the backlog.
void AcceptWaitingClients(Connection& connection) {
  for (int taken = 0; taken < kAcceptsPerCycle && g_listener != platform::kInvalidSocket; ++taken) {
    const int readable = platform::PollReadable(g_listener);
    if (readable < 0) CloseSocket(g_listener);  // listened to again in the next cycle
    if (readable != 1) return;
    const Socket socket = platform::Accept(g_listener);
    if (socket == platform::kInvalidSocket) return;
    if (g_client == platform::kInvalidSocket && platform::SetNonBlocking(socket)) {
      if (AdoptSocket(g_client, socket)) connection.Reset();
    } else {
      platform::ShutdownAndClose(socket);
    }
  }
}

}  // namespace

void SetProgramPortIdleTime(int32_t ms) { g_idleMs.store(ms > 0 ? ms : kProgramPortIdleMs); }
void SetProgramPortSendTime(int32_t ms) { g_sendMs.store(ms > 0 ? ms : kProgramPortSendMs); }

int HandleProgramPortLine(ProgramPortSelection& selection, const char* line, int length, char* answer, bool* command) {
  if (command != nullptr) *command = false;
  if (length == 4 && line[0] == 'S') {
    if (command != nullptr) *command = true;
    return HandleSelectLine(selection, line + 1, answer);
  }
  if (length < 2 || line[0] != 'W') return 0;
  bool taken = false;
  const bool replaced = HandleWriteLine(selection, line + 1, length - 1, taken);
  if (command != nullptr) *command = taken;
  if (!replaced) return 0;
  std::memcpy(answer, kReplacedLine, sizeof kReplacedLine);
  return static_cast<int>(sizeof kReplacedLine) - 1;
}

bool TakeProgramPortAnswer(ProgramPortSelection& selection, char* head, int& headLength, char* digits,
                           int& digitsLength) {
  ProgramGuard guard(ProgramLock());
  Unit* unit = nullptr;
  Channel* channel = SelectedChannel(selection, &unit);
  if (channel == nullptr) return false;
  const int characters = TakeProgramAnswerText(*channel, digits);
  if (characters == 0) return false;
  digits[characters] = '\n';
  digits[characters + 1] = '\0';
  digitsLength = characters + 1;
  headLength = FormatStatusLine(*channel, *unit, '/', head);
  return true;
}

void ProgramPortServer(void*) {
  ProcessState& process = Process();
  process.serverRunning.store(1);
  Connection connection;
  Listening listening;
  while (process.serverStop.load() == 0) {
    KeepListening(listening);
    if (g_client != platform::kInvalidSocket) ServeCycle(connection);
    AcceptWaitingClients(connection);
    platform::SleepMs(kCycleMs);
  }
  CloseSocket(g_client);
  CloseSocket(g_listener);
  process.serverRunning.store(0);
}

void CloseProgramPortSockets() {
  platform::Guard<platform::Lock> guard(SocketLock());
  platform::Shutdown(g_client);
  platform::Shutdown(g_listener);
}

}  // namespace qv
