// The Windows platform layer: locks, threads, files in text mode, local time and the time-zone
// refresh, message boxes and Winsock. Real threads and sockets; every wait is bounded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#undef DeleteFile

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv::platform {
namespace {

// Polls a condition every millisecond for at most the given time.
template <typename Condition>
bool WaitFor(Condition condition, uint32_t ms = 10000) {
  // Time is counted in rounds, not read from a clock. A sleep that lasts longer than 1 ms
  // stretches the real limit, so 10000 rounds can take more than ten seconds.
  for (uint32_t waited = 0; waited < ms; ++waited) {
    if (condition()) return true;
    SleepMs(1);
  }
  // A last look after the final sleep, so a condition that came true during it still counts. With
  // ms at 0 the condition is still tested once.
  return condition();
}

// The process id keeps the files of test runs going on at the same time apart. GetTempPathA ends
// its result with a backslash, so the name follows directly.
std::string TempPath(const char* leaf) {
  char directory[MAX_PATH];
  GetTempPathA(sizeof directory, directory);
  return std::string(directory) + "qv_" + std::to_string(GetCurrentProcessId()) + "_" + leaf;
}

// Binary mode shows line ends exactly as stored. The "<missing>" text tells a file that cannot be
// opened from an empty one.
std::string ReadBytes(const std::string& path) {
  std::string bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return "<missing>";
  char chunk[256];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  std::fclose(file);
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

template <typename L>
struct Counting {
  L lock;
  int counter = 0;  // deliberately not atomic: only the lock keeps it right
  std::atomic<int> finished{0};
};

template <typename L>
void CountUnderLock(void* arg) {
  auto* shared = static_cast<Counting<L>*>(arg);
  for (int i = 0; i < 20000; ++i) {
    Guard<L> guard(shared->lock);
    ++shared->counter;
  }
  // Comes after the last guard is released and is the thread's last use of the shared record. The
  // waiting test reads counter and lets the record go once all threads have counted here.
  shared->finished.fetch_add(1);
}

template <typename L>
void ExpectLockSerialises() {
  Counting<L> shared;
  constexpr int kThreads = 4;
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(StartThread(CountUnderLock<L>, &shared));
  ASSERT_TRUE(WaitFor([&] { return shared.finished.load() == kThreads; }, 30000));
  // Four threads with 20000 rounds each make 80000. Two unguarded increments that read the same
  // old value would lose one and leave the sum lower.
  EXPECT_EQ(kThreads * 20000, shared.counter);
}

TEST(WindowsPlatform, LocksSerialiseThreads) {
  ExpectLockSerialises<Lock>();
  ExpectLockSerialises<RecursiveLock>();
}

struct Reentry {
  RecursiveLock lock;
  std::atomic<bool> acquired{false};
};

void TakeAndRelease(void* arg) {
  auto* reentry = static_cast<Reentry*>(arg);
  reentry->lock.Enter();
  reentry->acquired.store(true);
  reentry->lock.Leave();
}

TEST(WindowsPlatform, RecursiveLockIsHeldUntilEveryEnterIsLeft) {
  Reentry reentry;
  reentry.lock.Enter();
  reentry.lock.Enter();
  // Two enters and one leave: this thread still owns the lock once, so the other thread must stay
  // in Enter until the second Leave below.
  reentry.lock.Leave();
  ASSERT_TRUE(StartThread(TakeAndRelease, &reentry));
  // Gives the other thread time to reach Enter. The flag must stay false however late that thread
  // starts, so a slow machine cannot fail the check.
  SleepMs(100);
  EXPECT_FALSE(reentry.acquired.load());
  reentry.lock.Leave();
  EXPECT_TRUE(WaitFor([&] { return reentry.acquired.load(); }));
}

struct Started {
  std::atomic<int> sum{0};
  std::atomic<int> count{0};
};
struct StartArg {
  Started* started;
  int value;
};

void AddValue(void* arg) {
  auto* start = static_cast<StartArg*>(arg);
  // The sum is added before the count, so a reader that sees a count of 10 also sees all ten
  // values in the sum.
  start->started->sum.fetch_add(start->value);
  start->started->count.fetch_add(1);
}

TEST(WindowsPlatform, ThreadsRunTheirBodyWithTheirArgument) {
  Started started;
  StartArg args[10];
  for (int i = 0; i < 10; ++i) {
    // Each thread gets a bit of its own, and 1 + 2 + ... + 512 is 1023. If one argument reached
    // two threads, say 4 twice and 8 not at all, the count would still be 10 but the sum 1019.
    args[i] = StartArg{&started, 1 << i};
    ASSERT_TRUE(StartThread(AddValue, &args[i])) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return started.count.load() == 10; }));
  EXPECT_EQ(1023, started.sum.load());
}

TEST(WindowsPlatform, AppendToFileWritesTextModeAndAppends) {
  const std::string path = TempPath("append.log");
  // A file left by an earlier run with the same process id would be appended to and spoil the
  // comparison. The result is ignored because the file is normally absent.
  DeleteFileA(path.c_str());
  const char first[] = "12:00:00 0 Enter Cpu\n";
  const char second[] = "12:00:01 ?? x\n";
  EXPECT_TRUE(AppendToFile(path.c_str(), first, sizeof first - 1));
  EXPECT_TRUE(AppendToFile(path.c_str(), second, sizeof second - 1));
  EXPECT_EQ("12:00:00 0 Enter Cpu\r\n12:00:01 ?? x\r\n", ReadBytes(path));
  EXPECT_TRUE(DeleteFile(path.c_str()));

  EXPECT_FALSE(AppendToFile(TempPath("no_such_dir\\x.log").c_str(), first, sizeof first - 1));
}

TEST(WindowsPlatform, RenameReplacesTheTargetAndDeleteReports) {
  const std::string from = TempPath("control.txt");
  const std::string to = TempPath("control.txt.$$$");
  WriteBytes(from, "North=0\n");
  WriteBytes(to, "left over");
  // The target already exists here, as a work file left behind by an interrupted run would. The
  // rename must replace it rather than fail.
  EXPECT_TRUE(RenameFile(from.c_str(), to.c_str()));
  EXPECT_EQ("North=0\n", ReadBytes(to));
  EXPECT_EQ("<missing>", ReadBytes(from));
  // The source is gone after the first rename, so this one fails. It must leave the target in
  // place, which the successful delete below confirms.
  EXPECT_FALSE(RenameFile(from.c_str(), to.c_str()));
  EXPECT_TRUE(DeleteFile(to.c_str()));
  EXPECT_FALSE(DeleteFile(to.c_str()));
  EXPECT_EQ('\\', PathSeparator());
}

TEST(WindowsPlatform, AppendToFileWritesOnlyAPlainFile) {
  const std::string directory = TempPath("log_dir");
  RemoveDirectoryA(directory.c_str());
  ASSERT_TRUE(CreateDirectoryA(directory.c_str(), nullptr));
  EXPECT_FALSE(AppendToFile(directory.c_str(), "x\n", 2));
  EXPECT_TRUE(RemoveDirectoryA(directory.c_str()));
}

TEST(WindowsPlatform, OpenRegularFileTellsFilesFromTheRest) {
  const std::string path = TempPath("regular.ctl");
  const std::string renamed = TempPath("regular.ctl.$$$");
  DeleteFileA(path.c_str());
  DeleteFileA(renamed.c_str());
  FileHandle file = kInvalidFile;
  EXPECT_EQ(OpenOutcome::kMissing, OpenRegularFile(path.c_str(), file));
  EXPECT_EQ(kInvalidFile, file);

  WriteBytes(path, "North=0\r\nSouth=1\n");
  ASSERT_EQ(OpenOutcome::kOpened, OpenRegularFile(path.c_str(), file));
  // Renamed while open, as the control file watcher does, then read through the same handle.
  EXPECT_TRUE(RenameFile(path.c_str(), renamed.c_str()));
  char buffer[64] = {};
  // "North=0" with CR LF is 9 bytes and "South=1" with LF is 8, together 17. The carriage return
  // is counted, so reads through this handle do not translate line ends.
  EXPECT_EQ(17, ReadFromFile(file, buffer, sizeof buffer));
  EXPECT_STREQ("North=0\r\nSouth=1\n", buffer);
  EXPECT_EQ(0, ReadFromFile(file, buffer, sizeof buffer));
  CloseFile(file);
  EXPECT_TRUE(DeleteFile(renamed.c_str()));

  const std::string directory = TempPath("control_dir");
  RemoveDirectoryA(directory.c_str());
  ASSERT_TRUE(CreateDirectoryA(directory.c_str(), nullptr));
  EXPECT_EQ(OpenOutcome::kNotRegular, OpenRegularFile(directory.c_str(), file));
  EXPECT_EQ(kInvalidFile, file);
  EXPECT_FALSE(DeleteFile(directory.c_str()));  // a directory is never removed
  EXPECT_TRUE(RemoveDirectoryA(directory.c_str()));
}

// Weekdays count from Sunday as 0, as in tm_wday, so 5 is a Friday.
LocalTime FixedTime() { return LocalTime{1999, 12, 31, 5, 23, 59, 58}; }

TEST(WindowsPlatform, NowIsTheRuntimesLocalTimeUnlessReplaced) {
  time_t before = time(nullptr);
  LocalTime now = Now();
  time_t after = time(nullptr);
  bool matches = false;
  // Now() ran somewhere between the two clock readings, so a match with any second from before to
  // after is accepted. A second that turns over between the calls does not fail the test.
  for (time_t moment = before; moment <= after; ++moment) {
    const struct tm* local = localtime(&moment);
    matches =
        matches ||
        (now.year == static_cast<unsigned>(local->tm_year + 1900) &&
         now.month == static_cast<unsigned>(local->tm_mon + 1) && now.day == static_cast<unsigned>(local->tm_mday) &&
         now.weekday == static_cast<unsigned>(local->tm_wday) && now.hour == static_cast<unsigned>(local->tm_hour) &&
         now.minute == static_cast<unsigned>(local->tm_min) && now.second == static_cast<unsigned>(local->tm_sec));
  }
  EXPECT_TRUE(matches);

  SetLocalTimeSource(FixedTime);
  EXPECT_EQ(1999u, Now().year);
  EXPECT_EQ(58u, Now().second);
  SetLocalTimeSource(nullptr);
  EXPECT_NE(1999u, Now().year);
}

// The runtime takes a new TZ setting only when the time zone is refreshed.
TEST(WindowsPlatform, RefreshTimeZoneTakesANewSetting) {
  _putenv("TZ=UTC0");
  RefreshTimeZone();
  const time_t moment = time(nullptr);
  // The hour is copied out at once because gmtime and localtime may share one static result, which
  // the next call overwrites.
  const int utcHour = gmtime(&moment)->tm_hour;
  EXPECT_EQ(utcHour, localtime(&moment)->tm_hour);
  _putenv("TZ=QVT-05");
  EXPECT_EQ(utcHour, localtime(&moment)->tm_hour);
  RefreshTimeZone();
  // In a TZ setting the offset is what must be added to local time to get UTC, so -05 lies five
  // hours ahead. The remainder handles midnight: 21 UTC gives 26 % 24 = 2.
  EXPECT_EQ((utcHour + 5) % 24, localtime(&moment)->tm_hour);
  // An empty setting removes TZ from the environment, so after the refresh later tests see the
  // system's own zone again.
  _putenv("TZ=");
  RefreshTimeZone();
}

// Global because the hook is a plain function without a context argument. The test clears it first
// and counts its entries afterwards.
std::vector<std::string> g_boxes;
void CaptureBox(const char* text, const char* caption) { g_boxes.push_back(std::string(caption) + "|" + text); }

TEST(WindowsPlatform, MessageBoxGoesToTheHookOrToAWindowThatDoesNotWaitHeadless) {
  g_boxes.clear();
  SetMessageBoxHook(CaptureBox);
  ShowMessageBox("No card needed for serial driver\n", "Error");
  SetMessageBoxHook(nullptr);
  ASSERT_EQ(1u, g_boxes.size());
  EXPECT_EQ("Error|No card needed for serial driver\n", g_boxes[0]);

  const ULONGLONG start = GetTickCount64();
  ShowMessageBox("headless", "Error");
  EXPECT_LT(GetTickCount64() - start, 20000u);
  // The count is still 1: with the hook removed, the second message did not go to CaptureBox.
  EXPECT_EQ(1u, g_boxes.size());
}

// Winsock.
class WindowsSockets : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SocketsStartup());
    // A free port of this process's own range.
    for (int attempt = 0; attempt < 200 && listener_ == kInvalidSocket; ++attempt) {
      // Ports run from 41000 to 48999. Process 1236 starts at 41000 + 8652 % 8000 = 41652 and
      // tries the next port after each failed listen.
      port_ = static_cast<uint16_t>(41000 + (GetCurrentProcessId() * 7 + attempt) % 8000);
      listener_ = ListenTcp("127.0.0.1", port_, 1);
    }
    ASSERT_NE(kInvalidSocket, listener_);
  }
  // googletest calls this even when SetUp or the test body failed, so any of the three sockets may
  // still hold its invalid value here.
  void TearDown() override {
    ShutdownAndClose(accepted_);
    ShutdownAndClose(listener_);
    if (client_ != INVALID_SOCKET) closesocket(client_);
  }

  // The client side uses Winsock directly, so the layer under test is checked against an
  // independent peer. The connection completes through the listener's backlog, before anyone calls
  // Accept.
  void Connect() {
    client_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, client_);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    ASSERT_EQ(0, connect(client_, reinterpret_cast<sockaddr*>(&remote), sizeof remote));
  }

  Socket listener_ = kInvalidSocket;
  Socket accepted_ = kInvalidSocket;
  SOCKET client_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

TEST_F(WindowsSockets, AcceptSendReceivePollAndClose) {
  EXPECT_EQ(0, PollReadable(listener_));
  Connect();
  ASSERT_TRUE(WaitFor([&] { return PollReadable(listener_) == 1; }));
  accepted_ = Accept(listener_);
  ASSERT_NE(kInvalidSocket, accepted_);
  EXPECT_EQ(0, PollReadable(accepted_));

  EXPECT_EQ(6, Send(accepted_, "hello\n", 6));
  char got[16] = {};
  ASSERT_EQ(6, recv(client_, got, sizeof got, 0));
  EXPECT_STREQ("hello\n", got);

  ASSERT_EQ(4, send(client_, "W12\n", 4, 0));
  ASSERT_TRUE(WaitFor([&] { return PollReadable(accepted_) == 1; }));
  char in[16] = {};
  EXPECT_EQ(4, Receive(accepted_, in, sizeof in));
  EXPECT_STREQ("W12\n", in);
  // No room gives 0, the same result as a closed connection. The program port's ReceiveInput
  // relies on this to drop a client that fills its buffer without a line feed.
  EXPECT_EQ(0, Receive(accepted_, in, 0));

  closesocket(client_);
  client_ = INVALID_SOCKET;
  // A close by the peer makes the socket readable, and the Receive that follows returns 0. A
  // server that only polls learns of the close this way.
  ASSERT_TRUE(WaitFor([&] { return PollReadable(accepted_) == 1; }));
  EXPECT_EQ(0, Receive(accepted_, in, sizeof in));
}

TEST_F(WindowsSockets, ListenRefusesABusyPortAndABadAddress) {
  EXPECT_EQ(kInvalidSocket, ListenTcp("127.0.0.1", port_, 1));
  // Uses the neighbouring port, so that the listener of the fixture is not the reason for the
  // refusal. Neither an octet above 255 nor a host name is taken as an address.
  EXPECT_EQ(kInvalidSocket, ListenTcp("999.1.2.3", static_cast<uint16_t>(port_ + 1), 1));
  EXPECT_EQ(kInvalidSocket, ListenTcp("localhost", static_cast<uint16_t>(port_ + 1), 1));
}

TEST_F(WindowsSockets, NoOtherSocketBindsTheListenersPort) {
  SOCKET thief = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(INVALID_SOCKET, thief);
  BOOL yes = TRUE;
  // On Windows this option lets a socket bind a port already in use, unless the first owner
  // claimed it exclusively. It must be set before bind to have an effect.
  setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port_);
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  EXPECT_NE(0, bind(thief, reinterpret_cast<sockaddr*>(&local), sizeof local));
  closesocket(thief);
}

TEST_F(WindowsSockets, NonBlockingSendReportsAFullSocketAsNothingSent) {
  ASSERT_TRUE(SetNonBlocking(listener_));
  Connect();
  ASSERT_TRUE(WaitFor([&] { return PollReadable(listener_) == 1; }));
  accepted_ = Accept(listener_);
  ASSERT_NE(kInvalidSocket, accepted_);
  ASSERT_TRUE(SetNonBlocking(accepted_));
  // The client reads nothing: within 256 MB the socket stops taking bytes, without failing.
  static char chunk[65536];
  int last = -2;
  for (int i = 0; i < 4096; ++i) {
    last = Send(accepted_, chunk, sizeof chunk);
    if (last <= 0) break;
  }
  // 0 and a negative result must stay distinct: the program port's FlushOutput keeps its output
  // for a later cycle on 0, but drops the client on a negative result.
  EXPECT_EQ(0, last);
}

struct Waiter {
  Socket socket;
  std::atomic<bool> done{false};
  // Wide enough for a socket handle as well as a byte count. The start value -2 is neither of the
  // results the test expects.
  std::atomic<intptr_t> result{-2};
};

void AcceptOnce(void* arg) {
  auto* waiter = static_cast<Waiter*>(arg);
  // The result is stored before done is set, so a test that has seen done reads the final result.
  waiter->result.store(Accept(waiter->socket));
  waiter->done.store(true);
}

void ReceiveOnce(void* arg) {
  auto* waiter = static_cast<Waiter*>(arg);
  char buffer[8];
  waiter->result.store(Receive(waiter->socket, buffer, sizeof buffer));
  waiter->done.store(true);
}

// The shutdown of the last channel ends the program port's waits this way.
TEST_F(WindowsSockets, ShutdownEndsAWaitingAcceptAndReceive) {
  Waiter accepting{listener_};
  ASSERT_TRUE(StartThread(AcceptOnce, &accepting));
  SleepMs(100);
  EXPECT_FALSE(accepting.done.load());
  // Called while the other thread is blocked in Accept on the same socket. The wait must end with
  // kInvalidSocket and not go on until a client happens to connect.
  Shutdown(listener_);
  ASSERT_TRUE(WaitFor([&] { return accepting.done.load(); }, 5000));
  EXPECT_EQ(kInvalidSocket, accepting.result.load());
  ShutdownAndClose(listener_);
  listener_ = kInvalidSocket;

  listener_ = ListenTcp("127.0.0.1", port_, 1);
  ASSERT_NE(kInvalidSocket, listener_);
  Connect();
  accepted_ = Accept(listener_);
  ASSERT_NE(kInvalidSocket, accepted_);
  Waiter receiving{accepted_};
  ASSERT_TRUE(StartThread(ReceiveOnce, &receiving));
  SleepMs(100);
  EXPECT_FALSE(receiving.done.load());
  Shutdown(accepted_);
  ASSERT_TRUE(WaitFor([&] { return receiving.done.load(); }, 5000));
  // After a local shutdown the pending Receive returns 0, just as when the peer closes, so the
  // reader needs no separate case for it.
  EXPECT_EQ(0, receiving.result.load());
}

}  // namespace
}  // namespace qv::platform
