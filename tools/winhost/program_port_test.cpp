// The program port of Quorvane.dll served through Winsock to a client on the Linux side.
// tools/winhost/program-port-client.sh runs this test under wine64 and plays the client: it names
// the TCP port and a folder for the hand-over in QV_PROGRAM_PORT and QV_HANDSHAKE_DIR, waits for
// the file "ready" there, talks to the port and then leaves the file "done".
#include <stdlib.h>

#include <string>

#include "driver_host.h"

namespace winhost {
namespace {

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST_F(WindowsDriver, ProgramPortAnswersAClientOnTheLinuxSide) {
  const char* portText = getenv("QV_PROGRAM_PORT");
  const char* handshake = getenv("QV_HANDSHAKE_DIR");
  if (portText == nullptr || handshake == nullptr) {
    GTEST_SKIP() << "run by program-port-client.sh, which plays the client";
  }
  StubSetInt("ProgramPort", atoi(portText));
  const int16_t channel = OpenInitialised("COM1");
  Dcb unit;
  InitUnit(unit, channel, "12");
  ASSERT_EQ(1, ByValue(unit.pending));

  const std::string folder = handshake;
  FILE* ready = std::fopen((folder + "\\ready").c_str(), "w");
  ASSERT_NE(nullptr, ready) << folder;
  std::fclose(ready);
  bool done = false;
  for (int waited = 0; waited < 600 && !done; ++waited) {
    Sleep(50);
    done = FileExists(folder + "\\done");
  }
  EXPECT_TRUE(done) << "the client did not finish within 30 s";

  // The last close ends the server thread, which waits for its next client by then.
  const ULONGLONG start = GetTickCount64();
  Dcb close = MakeDcb(QV_CMD_CLOSE_CHANNEL, channel);
  Call(close);
  opened_.clear();
  EXPECT_EQ(0, ByValue(close.driverError));
  EXPECT_LT(GetTickCount64() - start, 5000u);
}

}  // namespace
}  // namespace winhost
