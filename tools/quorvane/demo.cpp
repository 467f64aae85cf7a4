// quorvane demo: the driver against simulated units on a pseudo-terminal, shown live.
#include <cstdio>
#include <cstring>
#include <map>

#include "capture/trace_summary.h"
#include "commands.h"
#include "driver_errors.h"
#include "host.h"
#include "interrupt.h"
#include "report.h"
#include "sim_endpoint.h"
#include "tags.h"

namespace qvcmd {
namespace {

// The channel is always "demo", the name DemoConfig gives its only channel, and the data type
// follows from utype through DefaultDataType.
qvhost::TagConfig MakeTag(const std::string& name, const std::string& unit, int32_t utype, int word) {
  qvhost::TagConfig tag;
  tag.name = name;
  tag.channel = "demo";
  tag.unit = unit;
  tag.utype = utype;
  tag.word = word;
  tag.dataType = qvhost::DefaultDataType(utype);
  return tag;
}

// Starts from MakeTag with word 0 and then sets what addresses a block instead: u1.params gets
// utype 48, set ids 1 and 1, and a count of 8.
qvhost::TagConfig MakeBlockTag(const std::string& name, const std::string& unit, int32_t utype, uint32_t set1,
                               uint32_t set2, uint32_t count) {
  qvhost::TagConfig tag = MakeTag(name, unit, utype, 0);
  tag.setId1 = set1;
  tag.setId2 = set2;
  tag.count = count;
  return tag;
}

qvhost::Config DemoConfig(const std::string& port) {
  qvhost::Config config;
  config.scanMs = 500;
  config.unitRetryMs = 3000;  // unit 3 comes back soon after its spell in local mode
  qvhost::ChannelConfig channel;
  channel.name = "demo";
  channel.port = port;
  channel.settings.baud = 115200;
  channel.units = {"system", "1", "2", "3"};
  config.channels.push_back(channel);
  config.tags = {
      MakeTag("units.online", "system", 768, 0),
      MakeTag("u1.counter", "1", 0, 10),
      MakeTag("u2.flow", "2", 6, 20),
      MakeTag("u3.setpoint", "3", 4, 5),
      MakeTag("u3.mode", "3", 64, 3),
      MakeTag("u2.messages", "2", 128, 2),
      MakeBlockTag("u1.params", "1", 48, 1, 1, 8),
      MakeBlockTag("u1.reals", "1", 49, 2, 1, 3),
  };
  return config;
}

// Loop() is reached through a const_cast so that a const Host can be asked the time. Only the
// clock is read: 4004 ms gives 4.004, which Say prints as 4.0.
double Seconds(const qvhost::Host& host) {
  return static_cast<double>(const_cast<qvhost::Host&>(host).Loop().NowMs()) / 1000.0;
}

// The format goes to printf as it is, so it may hold at most two conversions, both %s. With one %s
// the second argument is ignored. The flush shows each line as it happens, also when the output is
// piped.
void Say(qvhost::Host& host, const char* format, const std::string& a, const std::string& b = "") {
  std::printf("[%5.1fs] ", Seconds(host));
  std::printf(format, a.c_str(), b.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int Demo(const DemoOptions& options) {
  CatchInterrupts();
  std::string error;
  qvsim::Simulator sim(7);
  PopulateUnits(sim, {1, 2, 3});
  // Unit 2 measures a flow (a real over words 20 and 21); unit 3 goes to local mode for a while and
  // unit 2 reports a system message.
  const float flow = 12.75f;
  uint32_t bits;
  // memcpy takes the bit pattern of the float without breaking aliasing rules. 12.75 is
  // 0x414C0000, so the high half 0x414C goes to word 20 and the low half 0 to word 21.
  std::memcpy(&bits, &flow, sizeof bits);
  sim.Find(2)->SetWord(20, static_cast<uint16_t>(bits >> 16));
  sim.Find(2)->SetWord(21, static_cast<uint16_t>(bits & 0xFFFF));
  sim.ScriptSystemMessage(2, 5000, 20, 1, 2);
  sim.ScriptMode(3, 13000, 2);
  sim.ScriptMode(3, 19000, 0);

  qvhost::Host host;
  Pty pty;
  if (!pty.Open(error)) {
    std::fprintf(stderr, "quorvane demo: %s\n", error.c_str());
    return kExitUsage;
  }
  // The endpoint runs on the host's own loop and holds the master side, while the driver opens the
  // slave path as its port. One RunFor below therefore moves both the simulated units and the
  // driver.
  SimEndpoint endpoint(host.Loop(), sim, false);
  endpoint.Attach(pty.master());
  host.SetParam("CacheLiveTime", "1000");
  host.SetParam("MaxPollDelay", "1750");
  // The simulated units take a shorter gap than the default's 750 ms: every unit is on line, and
  // unit 3's write read back, before its spell in local mode.
  host.SetParam("RequestGap", "300");
  if (options.trace) host.SetTraceOutput(stdout, qvcap::TraceDescriber());
  if (!host.Attach(error)) {
    std::fprintf(stderr, "quorvane demo: %s\n", error.c_str());
    return kExitUsage;
  }
  std::printf("Quorvane demo: %s, units 1, 2 and 3 simulated on %s\n", host.Info()->banner, pty.slavePath().c_str());
  qvhost::TagRunner runner(host, DemoConfig(pty.slavePath()));
  if (!runner.Start(error)) {
    std::fprintf(stderr, "quorvane demo: %s\n", error.c_str());
    return kExitUsage;
  }
  if (options.trace) host.EnableTrace(runner.ChannelNumber("demo"), 0);

  std::map<std::string, int32_t> unitsSeen;
  std::map<std::string, std::string> valuesSeen;
  bool wrote = false, readBack = false;
  // A reading of the loop's clock, not a span counted from here: 2.5 seconds gives 2500.
  const uint64_t end = static_cast<uint64_t>(options.seconds * 1000);
  // Each pass scans, lets the loop run for up to 250 ms, and then prints what differs from the two
  // maps. The maps are what keeps a pass without changes silent.
  while (host.Loop().NowMs() < end && !Interrupted()) {
    runner.Scan();
    host.Loop().RunFor(250, [] { return Interrupted(); });
    for (const auto& [unit, result] : runner.UnitInitResults()) {
      // A negative result is passed over and looked at again in the next pass. The first result of
      // zero or more is printed once per unit, so later changes of state don't show up here.
      if (result < 0 || unitsSeen.count(unit)) continue;
      unitsSeen[unit] = result;
      if (result == 0) {
        // The keys read "CHANNEL/UNIT": in "demo/3" the slash is at 4, so substr(5) leaves "3".
        Say(host, "unit %s on line", unit.substr(unit.find('/') + 1));
      } else {
        Say(host, "unit %s: %s", unit.substr(unit.find('/') + 1), qvhost::DriverErrorText(result));
      }
    }
    for (const auto& [name, value] : runner.Values()) {
      if (value.reads == 0) continue;
      // Value and error text share one string, so a tag that fails and later recovers prints a
      // line for each change, while a repeated error prints nothing.
      std::string shown = value.error == 0 ? value.text : qvhost::DriverErrorText(value.error);
      if (valuesSeen[name] == shown) continue;
      valuesSeen[name] = shown;
      Say(host, "%-14s = %s", name, shown);
    }
    // The count comes first because operator[] would insert unit 3 with a 0, and the loop above
    // would then take it as already reported. wrote is set before the call, so the write is tried
    // once per run.
    if (!wrote && unitsSeen.count("demo/3") && unitsSeen["demo/3"] == 0) {
      wrote = true;
      Say(host, "write %s = %s", "u3.setpoint", "1234");
      runner.Write(
          "u3.setpoint", "1234",
          [&](int32_t code) {
            Say(host, "write u3.setpoint done: %s", code == 0 ? "ok" : qvhost::DriverErrorText(code));
            readBack = true;
          },
          error);
    }
    // No extra read is made: the ordinary polling has to bring "1234" into valuesSeen after the
    // write's callback has run. Clearing readBack keeps the line from being printed again.
    if (readBack && valuesSeen["u3.setpoint"] == "1234") {
      readBack = false;
      Say(host, "read back %s = %s", "u3.setpoint", "1234");
    }
  }
  PrintStatistics(stdout, host, runner.ChannelNumber("demo"), "demo");
  // Judged by the states at the end, not by unitsSeen, so a unit that came on line and dropped out
  // again counts against the result. Without units the answer is false, where the loop alone would
  // leave it true.
  bool allOnline = !runner.Units().empty();
  for (const auto& [key, unit] : runner.Units()) allOnline = allOnline && unit.state == qvhost::UnitState::OnLine;
  std::printf("\n%s\n", allOnline ? "demo finished: all units on line" : "demo finished: not every unit came on line");
  // An interrupt decides the exit code even when every unit is on line; the statistics and the
  // closing line are printed before it either way.
  if (Interrupted()) return kExitInterrupted;
  return allOnline ? kExitOk : kExitDriver;
}

}  // namespace qvcmd
