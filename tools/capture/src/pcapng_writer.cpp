/*
 * Builds each pcapng block in memory and sends it whole to a file, to standard output or to
 * blockSink. Open has to come first: it writes the section header, which fixes the byte order, and
 * the interface description that each packet block refers to as interface 0. Write then turns one
 * record into one packet block. A failed write sets a flag that makes later calls of Write return
 * false until the writer is opened again.
 */
#include "capture/pcapng_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qvcap {
namespace {

// The bytes read the same in either order, so a reader knows the block before it knows the byte
// order.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 0x00000001;
constexpr uint32_t kEnhancedPacket = 0x00000006;
// Written in the machine's own order; a little-endian machine puts 4D 3C 2B 1A, which tells the
// reader how to take the other numbers.
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kShbUserApplication = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
// Option codes count within their block type, so this 2 does not clash with kIfName.
constexpr uint16_t kEpbFlags = 2;
constexpr uint32_t kFlagInbound = 1;
constexpr uint32_t kFlagOutbound = 2;

// Copies the value as it lies in memory, so the argument's type sets the field's width. A plain 0
// would write four bytes where uint16_t{0} writes two.
template <typename T>
void Put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Counts from the start of the string, which works for a block body because the 8 bytes Block puts
// in front keep the alignment.
void PadTo4(std::string& out) {
  while (out.size() % 4) out.push_back('\0');
}

// The length field leaves out the padding: a 5-byte value is stored with length 5 and takes 4 + 5
// + 3 = 12 bytes.
void PutOption(std::string& out, uint16_t code, const void* value, uint16_t length) {
  Put(out, code);
  Put(out, length);
  out.append(static_cast<const char*>(value), length);
  PadTo4(out);
}

void PutTextOption(std::string& out, uint16_t code, const std::string& text) {
  PutOption(out, code, text.data(), static_cast<uint16_t>(text.size()));
}

void PutEndOfOptions(std::string& out) {
  Put(out, kOptionEnd);
  Put(out, uint16_t{0});
}

// Wraps a body into a block: type, total length, body, total length.
std::string Block(uint32_t type, const std::string& body) {
  std::string block;
  // The 12 bytes are the type and the two length fields. The section body here has 32 bytes, so
  // its total is 44. The body must already be padded to a multiple of 4.
  const uint32_t total = static_cast<uint32_t>(12 + body.size());
  Put(block, type);
  Put(block, total);
  block += body;
  Put(block, total);
  return block;
}

}  // namespace

uint64_t WallClockMicroseconds() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

PcapngWriter::~PcapngWriter() { Close(); }

bool PcapngWriter::Open(const std::string& path, std::string& error) {
  Close();
  failed_ = false;
  // A descriptor is opened even when blockSink is set, since ok() asks for one before Write goes
  // on.
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    ownsFd_ = false;
  } else {
    // As the log file: a link at the name is not followed, the open never waits (a FIFO without a
    // reader fails), and nothing but a regular file is written to; it is cut only once it is known
    // to be one.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error = "cannot write capture " + path + ": " +
              (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
      return false;
    }
    struct stat info {};
    // Asks about the open descriptor, not the path, so the answer holds for the very file that
    // will be written.
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      error = "cannot write capture " + path + ": it is not a regular file";
      close(fd_);
      fd_ = -1;
      return false;
    }
    // Non-blocking mode was wanted for the open alone; it is taken off so that later writes wait
    // as usual.
    const int flags = fcntl(fd_, F_GETFL);
    if (ftruncate(fd_, 0) != 0 || flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error = "cannot write capture " + path + ": " + std::strerror(errno);
      close(fd_);
      fd_ = -1;
      return false;
    }
    ownsFd_ = true;
  }
  std::string section;
  Put(section, kByteOrderMagic);
  Put(section, uint16_t{1});
  Put(section, uint16_t{0});
  Put(section, int64_t{-1});  // section length not known
  PutTextOption(section, kShbUserApplication, "quorvane");
  PutEndOfOptions(section);
  std::string interface;
  Put(interface, kLinkTypeUser0);
  Put(interface, uint16_t{0});
  Put(interface, uint32_t{0});  // no snapshot limit
  PutTextOption(interface, kIfName, "zmrp");
  PutTextOption(interface, kIfDescription, "ZMRP line records with the quorvane pseudo-header");
  PutEndOfOptions(interface);
  if (!WriteBlock(Block(kSectionHeader, section)) || !WriteBlock(Block(kInterfaceDescription, interface))) {
    error = "cannot write capture " + path + ": " + std::strerror(errno);
    Close();
    return false;
  }
  return true;
}

bool PcapngWriter::Write(const CaptureRecord& record) {
  if (!ok()) return false;
  std::string data;
  data.push_back(static_cast<char>(kPseudoHeaderVersion));
  data.push_back(static_cast<char>(record.kind));
  data.push_back(static_cast<char>(record.direction));
  data.push_back(static_cast<char>(record.flags));
  // The channel goes high byte first whatever the machine, unlike the fields written with Put:
  // channel 258 gives 01 02.
  data.push_back(static_cast<char>(record.channel >> 8));
  data.push_back(static_cast<char>(record.channel & 0xFF));
  if (record.length) data.append(reinterpret_cast<const char*>(record.bytes), record.length);
  std::string body;
  Put(body, uint32_t{0});  // interface 0
  // The time is one 64-bit count split into high and low halves. The interface block names no
  // resolution, so readers take the default, microseconds.
  Put(body, static_cast<uint32_t>(record.microseconds >> 32));
  Put(body, static_cast<uint32_t>(record.microseconds & 0xFFFFFFFFu));
  // Captured and original length are equal, as nothing is cut. They count the pseudo-header but
  // not the padding: a break has 6 + 4 = 10 bytes and is then padded to 12.
  Put(body, static_cast<uint32_t>(data.size()));
  Put(body, static_cast<uint32_t>(data.size()));
  body += data;
  PadTo4(body);
  const uint32_t flags = record.direction == Direction::ToMaster ? kFlagInbound : kFlagOutbound;
  PutOption(body, kEpbFlags, &flags, sizeof flags);
  PutEndOfOptions(body);
  return WriteBlock(Block(kEnhancedPacket, body));
}

bool PcapngWriter::WriteBlock(const std::string& block) {
  if (blockSink) {
    // The sink takes the block whole or fails the capture; the descriptor is not written to.
    failed_ = !blockSink(block);
    return !failed_;
  }
  size_t written = 0;
  while (written < block.size()) {
    const ssize_t put = write(fd_, block.data() + written, block.size() - written);
    // A signal that interrupts the write before any byte went out is no failure, so the same rest
    // is tried again.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      failed_ = true;
      return false;
    }
    written += static_cast<size_t>(put);
  }
  return true;
}

// Standard output is let go but not closed. A second call does nothing, so the destructor may
// follow an explicit Close.
void PcapngWriter::Close() {
  if (fd_ >= 0 && ownsFd_) close(fd_);
  fd_ = -1;
  ownsFd_ = false;
}

}  // namespace qvcap
