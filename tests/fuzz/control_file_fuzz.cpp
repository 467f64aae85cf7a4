// The channel control file reader with its file handling: any bytes as the file's content, taken once
// the way the watcher takes it every second (opened without following a link, checked to hold only
// control lines, renamed to a work file of a fresh name, read through a fixed buffer line by line,
// applied, deleted) or left alone when it holds other lines, against three open channels. Some
// inputs put a link at the file's name, or leave a file at the old work name first.
//
// Input: a byte choosing the case, then the file's content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "records/channel.h"
#include "remote/control_file.h"
#include "support/fake_host.h"

using namespace qvfuzz;

namespace {

constexpr int kChannels = 3;
const char* const kNames[kChannels] = {"North", "south", "Line 3"};

struct Fixture {
  qvtest::FakeHost host;
  int16_t numbers[kChannels] = {};
  std::string directory;
  std::string path;      // the control file
  std::string workPath;  // the old work name: a file left there is neither read nor in the way
  std::string target;    // what a link at the control file's name points to
};

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

Fixture* g_fixture = nullptr;

// The files of the last input and the directory go when the fuzzer ends.
void RemoveDirectory() {
  for (const std::string* file : {&g_fixture->path, &g_fixture->workPath, &g_fixture->target}) unlink(file->c_str());
  rmdir(g_fixture->directory.c_str());
}

Fixture& SetUp() {
  auto* f = new Fixture;
  g_fixture = f;
  f->host.ints["ProgramPort"] = 0;  // no watcher thread: the reader is called directly
  for (int i = 0; i < kChannels; ++i) {
    const Dcb open = f->host.OpenChannel(kNames[i], 1);
    QV_FUZZ_CHECK(open.driverError == 0);
    f->numbers[i] = open.channel;
  }
  qv::SetControlLinePause(0);
  const char* base =
      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string pattern = std::string(base) + "/qv_control_fuzz_XXXXXX";
  QV_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  f->directory = pattern;
  f->path = f->directory + "/channels.ctl";
  f->workPath = f->path + ".$$$";
  f->target = f->directory + "/elsewhere.ctl";
  std::atexit(RemoveDirectory);
  return *f;
}

// Whether the driver takes the content for a control file: of the bytes it looks at, no NUL, and
// every line blank (blanks, tabs, carriage returns) or holding an "=".
bool OnlyControlLines(const std::string& content) {
  const std::string looked = content.substr(0, 256 * 257);
  if (looked.find('\0') != std::string::npos) return false;
  std::istringstream lines(looked);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find('=') == std::string::npos && line.find_first_not_of(" \t\r") != std::string::npos) return false;
  }
  return true;
}

// Work files of fresh names left beside the control file.
int WorkFilesLeft(const Fixture& f) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(f.directory)) {
    const std::string name = entry.path().string();
    if (name != f.workPath && name.rfind(f.workPath, 0) == 0) ++count;
  }
  return count;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Fixture& f = SetUp();
  const uint8_t choice = data[0];
  const uint8_t* content = data + 1;
  const size_t length = size - 1;
  for (int16_t number : f.numbers) qv::StoreChannelEnabled(*qv::ChannelAt(number), 1);

  switch (choice % 8) {
    case 6:  // a link at the name: left alone, and so is what it points to
      WriteWholeFile(f.target, content, length);
      QV_FUZZ_CHECK(symlink(f.target.c_str(), f.path.c_str()) == 0);
      QV_FUZZ_CHECK(!qv::TakeControlFileOnce(f.path.c_str()));
      QV_FUZZ_CHECK(Exists(f.path) && Exists(f.target) && !Exists(f.workPath) && WorkFilesLeft(f) == 0);
      for (int16_t number : f.numbers) QV_FUZZ_CHECK(qv::LoadChannelEnabled(*qv::ChannelAt(number)) == 1);
      unlink(f.path.c_str());
      unlink(f.target.c_str());
      return 0;
    case 7: {  // a file at the old work name is never read and stops nothing
      static const char kLeftover[] = "North=0\nsouth=0\nLine 3=0\n";
      WriteWholeFile(f.workPath, reinterpret_cast<const uint8_t*>(kLeftover), sizeof kLeftover - 1);
      break;
    }
    default:
      break;
  }
  WriteWholeFile(f.path, content, length);
  const std::string written(reinterpret_cast<const char*>(content), length);
  const bool control = OnlyControlLines(written);
  QV_FUZZ_CHECK(qv::TakeControlFileOnce(f.path.c_str()) == control);
  QV_FUZZ_CHECK(Exists(f.path) == !control && WorkFilesLeft(f) == 0);
  QV_FUZZ_CHECK(Exists(f.workPath) == (choice % 8 == 7));
  unlink(f.workPath.c_str());
  if (!control) {
    // Left alone, unread.
    for (int16_t number : f.numbers) QV_FUZZ_CHECK(qv::LoadChannelEnabled(*qv::ChannelAt(number)) == 1);
    unlink(f.path.c_str());
    return 0;
  }

  // A channel changes only for a line that names it before an "=".
  const std::string text = Lower(std::string(reinterpret_cast<const char*>(content), length));
  for (int i = 0; i < kChannels; ++i) {
    const int32_t enabled = qv::LoadChannelEnabled(*qv::ChannelAt(f.numbers[i]));
    QV_FUZZ_CHECK(enabled == 0 || enabled == 1);
    if (text.find(Lower(kNames[i]) + "=") == std::string::npos) QV_FUZZ_CHECK(enabled == 1);
  }
  return 0;
}
