#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "host.h"
#include "option_checks.h"

namespace {

// A command that reads or writes one tag once: the configuration, the tag, the wait and the traces.
CLI::App* AddOneShotCommand(CLI::App& app, const char* name, const char* description, const char* example,
                            qvcmd::OneShotOptions& options) {
  CLI::App* command = app.add_subcommand(name, description);
  command->add_option("--config,-c", options.config, "INI file")->required()->check(CLI::ExistingFile);
  command->add_option("tag", options.tag, "Tag name")->required();
  command->add_option("--timeout", options.timeoutSeconds, "Seconds the whole command may take")
      ->check(qvcmd::Positive())
      ->capture_default_str();
  command->add_option("--trace", options.trace, "Packet traces to FILE ('-' for standard error)");
  command->add_option("--capture", options.capture, "Record the line in pcapng to FILE");
  command->add_flag("--strict", options.strict, "Unknown [QUORVANE] keys and sections are errors, not warnings");
  command->footer(example);
  return command;
}

#ifndef QV_BUILD_TYPE
#define QV_BUILD_TYPE "unknown"
#endif

// The driver's own banner, from its information block, and how this program was built.
int PrintVersion() {
  // The banner comes from the driver, so it must be attached first, and --version fails with
  // kExitDriver when that is not possible.
  qvhost::Host host;
  std::string error;
  if (!host.Attach(error)) {
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return qvcmd::kExitDriver;
  }
  const DriverInfo* info = host.Info();
  // The precision for %.*s comes from strnlen over the size of the field, so a banner or name that
  // fills its array without a closing zero is not read past its end.
  std::printf("quorvane: %.*s (%.*s)\n", static_cast<int>(strnlen(info->banner, sizeof info->banner)), info->banner,
              static_cast<int>(strnlen(info->name, sizeof info->name)), info->name);
  std::printf("built %s, C++ %ld, compiler %s\n", QV_BUILD_TYPE, static_cast<long>(__cplusplus), __VERSION__);
  return qvcmd::kExitOk;
}

// The first word that is not an option names the verb; one the command does not have is said as such.
bool UnknownVerb(const CLI::App& app, int argc, char** argv) {
  // With no word, or with an option first, the decision is left to the parser: "quorvane
  // --version" passes here, and so does "quorvane" alone, which main then reports as a missing
  // subcommand.
  if (argc < 2 || argv[1][0] == '-') return false;
  std::string verbs;
  // The empty filter asks for the verbs that are defined. Without an argument, as main calls it
  // after the parse, the method gives those that were parsed.
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == argv[1]) return false;
    verbs += (verbs.empty() ? "" : ", ") + command->get_name();
  }
  std::fprintf(stderr, "quorvane: unknown verb '%s' (the verbs are %s; see quorvane --help)\n", argv[1], verbs.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away (a TCP master of `sim`, a device server) fails the next write instead of
  // ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Named as typed by users, not by the path it was started from.
  CLI::App app{"quorvane: the Quorvane/Brindax ZMRP driver on the command line", "quorvane"};
  bool version = false;
  app.add_flag("--version", version, "Print the driver's banner and the build, then exit");

  qvcmd::DemoOptions demo;
  CLI::App* demoCommand =
      app.add_subcommand("demo", "Run the driver against built-in simulated units on a pseudo-terminal");
  demoCommand->add_option("--seconds", demo.seconds, "How long the demo runs")
      ->check(qvcmd::NumberFrom(1.0, 3600.0))
      ->capture_default_str();
  demoCommand->add_flag("--trace", demo.trace, "Show the packet traces");
  demoCommand->footer("Example: quorvane demo --seconds 40 --trace");

  qvcmd::RunOptions run;
  CLI::App* runCommand = app.add_subcommand("run", "Poll the tags of a configuration file and show their values");
  runCommand->add_option("--config,-c", run.config, "INI file with [QUORVANE], [channel:NAME] and [tag:NAME]")
      ->required()
      ->check(CLI::ExistingFile);
  runCommand->add_option("--seconds", run.seconds, "Stop after this many seconds (default: run until interrupted)")
      ->check(qvcmd::Positive());
  runCommand->add_option("--trace", run.trace, "Write packet traces to FILE ('-' for standard error)");
  runCommand->add_option("--log-dir", run.logDirectory, "Directory of the driver's daily log (TraceToLogFile=1)");
  runCommand->add_flag("--json", run.json, "JSON lines even on a terminal");
  runCommand->add_flag("--json-changes", run.jsonChanges,
                       "JSON lines only of values that changed (beyond a tag's deadband, or at its publish_interval)");
  runCommand->add_flag("--exit-on-line-loss", run.exitOnLineLoss,
                       "Exit with code 4 when a line goes, instead of opening it again");
  runCommand->add_option("--capture", run.capture, "Record the lines in pcapng to FILE ('-' for standard output)");
  runCommand->add_flag("--strict", run.strict, "Unknown [QUORVANE] keys and sections are errors, not warnings");
  runCommand->add_flag("--mqtt", run.mqtt,
                       "Publish to an MQTT broker: the [mqtt] section's, or mqtt://127.0.0.1:1883 without one "
                       "(the section alone turns it on too)");
  runCommand->add_option("--http", run.http,
                         "Serve the web page, JSON and /metrics on [ADDR:]PORT (127.0.0.1 unless ADDR; 0: a free "
                         "port; the [http] section alone turns it on too)");
  runCommand->add_flag("--mqtt-required", run.mqttRequired,
                       "With --mqtt: exit with code 5 when the broker cannot be reached or is lost, instead of "
                       "trying again (as required = yes in [mqtt])");
  runCommand->footer("Example: quorvane run -c examples/sim.ini --seconds 30 --json");

  qvcmd::OneShotOptions read;
  CLI::App* readCommand = AddOneShotCommand(app, "read", "Read one tag once; the exit code tells the driver's result",
                                            "Example: quorvane read -c examples/sim.ini u1.word3", read);
  readCommand->add_flag("--raw", read.raw, "Print the raw value, not the scaled engineering one");

  qvcmd::OneShotOptions write;
  CLI::App* writeCommand =
      AddOneShotCommand(app, "write", "Write one tag once; the exit code tells the driver's result",
                        "Example: quorvane write -c examples/sim.ini u1.word3 42", write);
  writeCommand->add_option("value", write.value, "Value (number, real, or text for parameter tags)")->required();

  qvcmd::SimOptions sim;
  CLI::App* simCommand = app.add_subcommand("sim", "Serve simulated units on a pseudo-terminal or a TCP port");
  simCommand->add_option("--units", sim.units, "Unit addresses, comma separated")->capture_default_str();
  simCommand->add_option("--pty", sim.pty, "Make a pseudo-terminal and link its device to this path");
  simCommand->add_option("--tcp", sim.tcpPort, "Serve the line on this TCP port (0: a free one, printed)")
      ->check(qvcmd::IntegerFrom(0, 65535));
  simCommand->add_option("--bind", sim.bind, "Address to serve TCP on")->capture_default_str();
  simCommand
      ->add_option("--fault-rate", sim.faultRate,
                   "Share of answers that are faulty, 0 to 1, spread over every kind of fault")
      ->check(qvcmd::NumberFrom(0.0, 1.0))
      ->capture_default_str();
  simCommand->add_option("--fault", sim.faults,
                         "Rate of one fault, NAME=RATE (no-answer, late-answer, bad-check-byte, noise, split-answer, "
                         "no-trailing-zero, answer-later, refusal, wrong-mode); repeatable");
  simCommand->add_option("--seed", sim.seed, "Seed of the fault injection")
      ->check(qvcmd::IntegerFrom(0, 4294967295L))
      ->capture_default_str();
  simCommand
      ->add_option("--baud", sim.baud,
                   "Pace the line as a serial line at this speed, 8N1: a request reaches the units when its "
                   "last byte could have arrived, answers leave at the wire's pace")
      ->check(qvcmd::IntegerFrom(50, 4000000));
  CLI::Option* packing =
      simCommand
          ->add_option("--packing", sim.packing,
                       "With --baud: hand the answers on as a device server packs them, in pieces of up to this "
                       "many bytes, each when its last byte is through (0: each byte on its own)")
          ->check(qvcmd::IntegerFrom(0, 4096))
          ->capture_default_str();
  simCommand
      ->add_option("--answer-delay", sim.answerDelayMs,
                   "Milliseconds a unit takes to answer once the request has arrived (default 20)")
      ->check(qvcmd::IntegerFrom(0, 60000));
  simCommand
      ->add_option("--idle-limit", sim.idleSeconds,
                   "Close a TCP master that has sent nothing for this many seconds, so that another can have the "
                   "line (0: never)")
      ->check(qvcmd::NumberFrom(0, 86400))
      ->capture_default_str();
  simCommand->add_option("--seconds", sim.seconds, "Stop after this many seconds (default: run until interrupted)")
      ->check(qvcmd::Positive());
  simCommand->add_flag("--verbose,-v", sim.verbose, "Print every request and answer, decoded");
  simCommand->add_option("--capture", sim.capture, "Record the line in pcapng to FILE ('-' for standard output)");
  simCommand->footer("Example: quorvane sim --pty /tmp/qv-line --units 1,2,3 --fault no-answer=0.05 -v");

  qvcmd::SniffOptions sniff;
  CLI::App* sniffCommand = app.add_subcommand(
      "sniff", "Listen to a line without sending and record it (a second adapter or a monitor port)");
  sniffCommand->add_option("port", sniff.port, "Serial device, or tcp:HOST:PORT")->required();
  sniffCommand->add_option("--baud", sniff.baud, "Line speed of a serial device")
      ->check(qvcmd::IntegerFrom(50, 4000000))
      ->capture_default_str();
  sniffCommand->add_option("--capture", sniff.capture, "Record in pcapng to FILE ('-' for standard output)");
  sniffCommand->add_option("--seconds", sniff.seconds, "Stop after this many seconds (default: run until interrupted)")
      ->check(qvcmd::Positive());
  sniffCommand->add_option("--channel", sniff.channel, "Channel number to put in the records")
      ->check(qvcmd::IntegerFrom(0, 65535))
      ->capture_default_str();
  sniffCommand->add_flag("--verbose,-v", sniff.verbose, "Print every record, decoded");
  sniffCommand->footer("Example: quorvane sniff /dev/ttyUSB1 --baud 9600 --capture line.pcapng -v");

  qvcmd::ScanOptions scan;
  CLI::App* scanCommand = app.add_subcommand(
      "scan", "Ask every address of a line for its status word and list the units that answer, with their mode");
  scanCommand->add_option("port", scan.port, "Serial device, or tcp:HOST:PORT")->required();
  scanCommand->add_option("--units", scan.units, "Addresses and ranges to ask, comma separated")->capture_default_str();
  scanCommand->add_option("--baud", scan.baud, "Line speed (over TCP it only sizes the waits)")
      ->check(qvcmd::IntegerFrom(50, 4000000))
      ->capture_default_str();
  scanCommand
      ->add_option("--timeout-ms", scan.timeoutMs, "Milliseconds a unit has to answer once the request is through")
      ->check(qvcmd::IntegerFrom(1, 60000))
      ->capture_default_str();
  scanCommand->add_option("--tries", scan.tries, "Times a silent address is asked in all (again after the first pass)")
      ->check(qvcmd::IntegerFrom(1, 10))
      ->capture_default_str();
  scanCommand->footer("Example: quorvane scan /dev/ttyUSB0 --baud 9600 --units 1-32");

  if (UnknownVerb(app, argc, argv)) return qvcmd::kExitUsage;
  try {
    app.parse(argc, argv);
    if (!version && app.get_subcommands().empty()) throw CLI::RequiredError("A subcommand");
  } catch (const CLI::ParseError& e) {
    // Help ends with 0; every argument error (a missing file among them) with the usage code.
    return app.exit(e) == 0 ? qvcmd::kExitOk : qvcmd::kExitUsage;
  }

  if (version) return PrintVersion();
  if (demoCommand->parsed()) return qvcmd::Demo(demo);
  if (runCommand->parsed()) return qvcmd::Run(run);
  if (readCommand->parsed()) return qvcmd::Read(read);
  if (writeCommand->parsed()) return qvcmd::Write(write);
  if (scanCommand->parsed()) return qvcmd::Scan(scan);
  if (sniffCommand->parsed()) {
    if (sniff.capture.empty() && !sniff.verbose) {
      std::fprintf(stderr, "quorvane sniff: give --capture FILE, -v, or both\n");
      return qvcmd::kExitUsage;
    }
    return qvcmd::Sniff(sniff);
  }
  if (simCommand->parsed()) {
    if (sim.pty.empty() == (sim.tcpPort < 0)) {
      std::fprintf(stderr, "quorvane sim: give exactly one of --pty PATH or --tcp PORT\n");
      return qvcmd::kExitUsage;
    }
    sim.packingGiven = packing->count() > 0;
    return qvcmd::Sim(sim);
  }
  return qvcmd::kExitUsage;
}
