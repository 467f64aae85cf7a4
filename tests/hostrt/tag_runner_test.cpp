// The tag layer against a simulated unit on a pseudo-terminal, in real time.
#include <gtest/gtest.h>

#include "hostrt_support.h"

namespace hostrt {
namespace {

qvhost::Config OneUnitConfig(const std::string& port) {
  qvhost::Config config;
  qvhost::ChannelConfig channel;
  channel.name = "line";
  channel.port = port;
  channel.settings.baud = 19200;
  channel.units = {"4"};
  config.channels.push_back(channel);
  qvhost::TagConfig tag;
  tag.name = "level";
  tag.channel = "line";
  tag.unit = "4";
  tag.utype = kIntegerPolled;
  tag.word = 12;
  tag.dataType = kInteger;
  config.tags.push_back(tag);
  return config;
}

TEST(TagRunner, UnitsRefusedDuringTheStartUpOffLineTimeAreBoundWhenItIsOver) {
  qvsim::Simulator sim(3);
  sim.AddUnit(4)->SetWord(12, 321);
  qvhost::Host host;
  qvcmd::Pty pty;
  std::string error;
  ASSERT_TRUE(pty.Open(error)) << error;
  qvcmd::SimEndpoint endpoint(host.Loop(), sim, false);
  endpoint.Attach(pty.master());
  host.SetParam("StartupOffLineTime", "1000");
  ASSERT_TRUE(host.Attach(error)) << error;
  qvhost::TagRunner runner(host, OneUnitConfig(pty.slavePath()));
  ASSERT_TRUE(runner.Start(error)) << error;
  // The driver refused the unit at once (23); the runner keeps it for later.
  EXPECT_EQ(runner.UnitInitResults().at("line/4"), 23);
  const bool read = RunUntil(
      host,
      [&] {
        runner.Scan();
        host.Loop().RunFor(100);
        return runner.Values().at("level").reads > 0;
      },
      8000);
  ASSERT_TRUE(read);
  EXPECT_EQ(runner.UnitInitResults().at("line/4"), 0);
  EXPECT_EQ(runner.Values().at("level").error, 0);
  EXPECT_EQ(runner.Values().at("level").text, "321");
}

}  // namespace
}  // namespace hostrt
