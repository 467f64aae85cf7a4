// The verbs of the quorvane command.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qvcmd {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;          // bad arguments, missing file, bad configuration
constexpr int kExitDriver = 2;         // the driver completed the request with an error
constexpr int kExitTimeout = 3;        // no completion in time
constexpr int kExitLineLost = 4;       // run: a port would not open at start, or (--exit-on-line-loss) a line went
constexpr int kExitBroker = 5;         // run --mqtt-required: the broker cannot be reached or was lost
constexpr int kExitInterrupted = 130;  // Ctrl-C, or a signal before a one-shot verb was done

struct RunOptions {
  std::string config;
  double seconds = 0;  // 0: until interrupted
  std::string trace;   // "" none, "-" standard error, else a file
  std::string logDirectory;
  bool json = false;            // JSON lines instead of the live table
  bool jsonChanges = false;     // JSON lines of the values whose change is due (deadband, publish interval)
  bool exitOnLineLoss = false;  // end with kExitLineLost when a line goes, instead of reopening it
  std::string capture;          // pcapng of the lines ("" none, "-" standard output)
  bool strict = false;          // unknown [QUORVANE] keys and sections are errors, not warnings
  bool mqtt = false;            // publish to the broker of [mqtt] (or the default one) even without the section
  std::string http;             // "[ADDR:]PORT" of the web view ("" none, unless [http] is there)
  bool mqttRequired = false;    // end with kExitBroker when the broker cannot be reached or is lost
};
int Run(const RunOptions& options);

struct OneShotOptions {
  std::string config;
  std::string tag;
  std::string value;  // write only
  double timeoutSeconds = 20;
  std::string trace;
  std::string capture;  // pcapng of the line ("" none)
  bool strict = false;  // unknown [QUORVANE] keys and sections are errors, not warnings
  bool raw = false;     // read: the raw value, not the engineering one
};
int Read(const OneShotOptions& options);
int Write(const OneShotOptions& options);

struct SimOptions {
  std::string units = "1,2,3";
  std::string pty;   // link name for the pseudo-terminal's slave side ("" none)
  int tcpPort = -1;  // serve on 127.0.0.1:PORT instead
  std::string bind = "127.0.0.1";
  double faultRate = 0;
  std::vector<std::string> faults;  // NAME=RATE, after faultRate
  uint32_t seed = 1;
  double seconds = 0;
  bool verbose = false;
  std::string capture;   // pcapng of the line ("" none, "-" standard output)
  uint32_t baud = 0;     // pace the line as a serial line at this speed, 8N1 (0: not paced)
  uint32_t packing = 0;  // paced answers reach the master in pieces of up to this many bytes (0: each byte)
  bool packingGiven = false;
  int answerDelayMs = -1;    // the units' answer delay (-1: the simulator's)
  double idleSeconds = 120;  // a TCP master that sends nothing this long is closed (0: never)
};
int Sim(const SimOptions& options);

struct SniffOptions {
  std::string port;  // serial device or tcp:HOST:PORT
  uint32_t baud = 9600;
  std::string capture;   // pcapng ("" none, "-" standard output)
  double seconds = 0;    // 0: until interrupted
  bool verbose = false;  // print each record's summary
  int channel = 0;       // channel number written into the records
};
int Sniff(const SniffOptions& options);

struct ScanOptions {
  std::string port;             // serial device or tcp:HOST:PORT
  std::string units = "1-254";  // addresses and ranges, comma separated
  uint32_t baud = 9600;         // the line's speed (over TCP it only sizes the waits)
  uint32_t timeoutMs = 50;      // how long a unit has to answer once the request is through
  int tries = 2;                // each silent address is asked this many times in all
};
int Scan(const ScanOptions& options);

struct DemoOptions {
  double seconds = 25;
  bool trace = false;
};
int Demo(const DemoOptions& options);

}  // namespace qvcmd
