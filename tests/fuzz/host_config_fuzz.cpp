// The native host's configuration: any text as its INI file, read by the tag loader (channels, units,
// tags and their keys and values) and by the host's parameter store (the driver's keys in [QUORVANE]),
// then, for every tag loaded, a value typed for it checked against the tag's write format.
//
// Input: a flags byte, then the INI text up to the first 0xFF byte, then the value text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "gateway_config.h"
#include "host.h"
#include "tags.h"

using namespace qvfuzz;

namespace {

struct Fixture {
  std::string directory;
  std::string path;
};

Fixture* g_fixture = nullptr;

void RemoveDirectory() {
  unlink(g_fixture->path.c_str());
  rmdir(g_fixture->directory.c_str());
}

Fixture& SetUp() {
  auto* f = new Fixture;
  g_fixture = f;
  const char* base =
      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string pattern = std::string(base) + "/qv_config_fuzz_XXXXXX";
  QV_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  f->directory = pattern;
  f->path = f->directory + "/host.ini";
  std::atexit(RemoveDirectory);
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Fixture& f = SetUp();
  const bool strict = data[0] & 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t rest = size - 1;
  const void* end = std::memchr(text, 0xFF, rest);
  const size_t iniLength = end ? static_cast<size_t>(static_cast<const char*>(end) - text) : rest;
  const std::string value = end ? std::string(text + iniLength + 1, rest - iniLength - 1) : std::string();
  WriteWholeFile(f.path, text, iniLength);

  qvcmd::GatewayConfig config;
  std::string error;
  const bool loaded = qvcmd::LoadGatewayConfig(f.path, config, error, strict);
  // A refusal says why, and where.
  QV_FUZZ_CHECK(loaded || !error.empty());
  if (loaded) {
    for (const qvhost::TagConfig& tag : config.tags) {
      const std::string format = qvhost::WriteFormat(tag);
      std::string writeError;
      const bool accepted = qvhost::CheckWriteValue(tag, value, writeError);
      QV_FUZZ_CHECK(accepted || !writeError.empty());
      (void)format;
      // The value as a read of the tag would show it.
      double eng = 0;
      const std::string shown = qvhost::ShownValue(tag.engineering, value, eng);
      QV_FUZZ_CHECK(tag.engineering.ShapesValue() || shown == value);
    }
  }
  // A store of its own: what the input put in it is freed with it, so that stores do not pile up
  // from input to input and libFuzzer sees no leak to look for.
  qvhost::Host host;
  std::string storeError;
  const bool stored = host.LoadIni(f.path, storeError);
  QV_FUZZ_CHECK(stored || !storeError.empty());
  return 0;
}
