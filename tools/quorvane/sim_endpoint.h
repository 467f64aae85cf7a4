// Serves a unit simulator on a file descriptor (a pseudo-terminal's master side or a TCP client)
// inside an event loop.
#pragma once
#include <cstdio>
#include <string>

#include "capture/line_tap.h"
#include "event_loop.h"
#include "unitsim/paced_line.h"
#include "unitsim/simulator.h"

namespace qvcmd {

class SimEndpoint {
 public:
  // verbose: every record on the line is printed as its one-line summary. baud: the line is paced
  // as a serial line at that speed, 8N1 (0: bytes pass at once). packing: the answers are handed
  // on in pieces of up to this many bytes, as a device server packs them (0: byte by byte).
  SimEndpoint(qvhost::EventLoop& loop, qvsim::Simulator& sim, bool verbose, uint32_t baud = 0, uint32_t packing = 0);
  ~SimEndpoint();
  void Attach(int fd);
  void Detach();
  bool attached() const { return fd_ >= 0; }
  // Records the line into a capture (null: none).
  void CaptureTo(qvcap::PcapngWriter* writer) { tap_.SetWriter(writer); }
  // Where the verbose summaries go (standard output unless the capture goes there).
  void SummariesTo(FILE* out) { summaryOut_ = out; }
  // Records what is still held as unfinished bytes (at the end).
  void FlushCapture() { tap_.FlushAll(); }
  // Bytes that reached the units, and answer bytes written to the master, since the start.
  uint64_t bytesToUnits() const { return bytesToUnits_; }
  uint64_t bytesToMaster() const { return bytesToMaster_; }
  // When the master's side last gave a byte (loop milliseconds; the attach counts as one).
  uint64_t lastReadMs() const { return lastReadMs_; }
  // Called when the other side has gone (read end of file or error).
  std::function<void()> onClosed;

 private:
  void OnReadable();
  void Flush();
  void Pump(uint64_t nowNs);
  // The line's clock in nanoseconds, on the loop's time; the simulator's clock is its milliseconds.
  uint64_t NowNs() const;
  qvhost::EventLoop& loop_;
  qvsim::Simulator& sim_;
  bool verbose_;
  FILE* summaryOut_ = stdout;
  qvcap::LineTap tap_;
  int fd_ = -1;
  int flushTimer_;
  qvsim::PacedLine line_;
  uint32_t baud_;
  uint64_t originNs_;
  uint64_t bytesToUnits_ = 0;
  uint64_t bytesToMaster_ = 0;
  uint64_t lastReadMs_ = 0;
  bool heldBack_ = false;  // the line is full: the master's side is not read until it has room
};

// A pseudo-terminal whose slave side is a serial line for the driver: the slave is kept open (raw)
// so the line stays up while clients come and go.
class Pty {
 public:
  bool Open(std::string& error);
  ~Pty();
  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }
  // Links `path` to the slave device. Only a link to a pseudo-terminal, as an earlier run left it,
  // is replaced; anything else at `path` is refused. Removed again on destruction while it is still
  // this link.
  bool Link(const std::string& path, std::string& error);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string link_;
};

// Builds the demo's or sim's units: addresses 1.., words that change, parameter sets, messages.
void PopulateUnits(qvsim::Simulator& sim, const std::vector<int>& addresses);

}  // namespace qvcmd
