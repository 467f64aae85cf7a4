// Quorvane.dll against simulated units behind the stub port: a unit brought on line and read and
// written end to end, with the host reaching the driver through Driver alone and time passing only
// on the stub's virtual clock.
#include <deque>
#include <vector>

#include "driver_host.h"
#include "stub_sim_line.h"

namespace winhost {
namespace {

constexpr int8_t kInitUnit = QV_CTDRV_INIT_UNIT;
constexpr int8_t kRead = QV_CTDRV_READ;
constexpr int8_t kWrite = QV_CTDRV_WRITE;
constexpr int8_t kStopChannel = QV_CMD_STOP_CHANNEL;
constexpr int32_t kIntegerPolled = QV_UT_INTEGERPOLLED;
constexpr int32_t kIntegerParameterList = QV_UT_IPARLIST;
constexpr int8_t kDataInt16 = QV_DT_INT16;
constexpr int8_t kDataText = QV_DT_TEXT;

// uaddr of a value: word index in byte 1. uaddr of a parameter block: set ids in bytes 2 and 1,
// value count in byte 0.
uint32_t WordAddress(int word) { return static_cast<uint32_t>(word << 8); }
uint32_t ParamAddress(int set1, int set2, int count) { return static_cast<uint32_t>(set1 << 16 | set2 << 8 | count); }

// Every completion, so that a test can tell which Dcb completed how often.
std::vector<const Dcb*> g_done;

int32_t QV_CALL RecordDone(Dcb* dcb) {
  g_done.push_back(dcb);
  return RecordCompletion(dcb);
}

class WindowsSimulatedUnit : public WindowsDriver {
 protected:
  static constexpr const char* kPort = "COM5";

  void SetUp() override {
    WindowsDriver::SetUp();
    if (HasFatalFailure()) return;
    g_done.clear();
    // Without event polls the line carries only what the tests ask for.
    StubSetInt("TurnOffPoll", 1);
    line_ = std::make_unique<StubSimLine>(kPort);
    ASSERT_TRUE(line_->attached());
    unit5_ = line_->sim.AddUnit(5);
    channel_ = OpenInitialised(kPort);
  }

  void TearDown() override {
    // Whatever a test left queued is drained while its Dcbs are still alive.
    if (channel_ >= 0) {
      Dcb stop = MakeDcb(kStopChannel, channel_);
      stop.completion = nullptr;
      Call(stop);
    }
    WindowsDriver::TearDown();
    line_.reset();
  }

  Dcb& NewDcb(int8_t cmd) {
    Dcb& dcb = dcbs_.emplace_back(MakeDcb(cmd, channel_));
    dcb.completion = RecordDone;
    return dcb;
  }

  Dcb& StartInitUnit(const char* addressText) {
    Dcb& dcb = NewDcb(kInitUnit);
    qvkit::PrepareInitUnit(dcb, channel_, initBlocks_.emplace_back(), addressText);
    Call(dcb);
    return dcb;
  }

  int Completions(const Dcb& dcb) const { return static_cast<int>(std::count(g_done.begin(), g_done.end(), &dcb)); }

  // Runs the virtual clock in steps until the Dcb has completed or limitMs have passed.
  bool RunUntilDone(const Dcb& dcb, uint32_t limitMs = 20000, uint32_t stepMs = 5) {
    for (uint32_t waited = 0; waited < limitMs && Completions(dcb) == 0; waited += stepMs) StubAdvance(stepMs);
    return Completions(dcb) > 0;
  }

  // InitUnit "5" and the clock run until its sequence has completed; returns the unit's index.
  int16_t BringUnitFiveOnLine() {
    Dcb& init = StartInitUnit("5");
    EXPECT_TRUE(RunUntilDone(init));
    EXPECT_EQ(0, ByValue(init.driverError));
    return init.unitIndex;
  }

  // A request whose host buffer starts as bytes of 0xEE, so that untouched bytes show.
  Dcb& Request(int8_t cmd, int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType,
               std::vector<uint8_t> buffer) {
    std::vector<uint8_t>& kept = buffers_.emplace_back(std::move(buffer));
    Dcb& dcb = NewDcb(cmd);
    qvkit::PrepareRequest(dcb, {unitIndex, utype, uaddr, dataType}, kept.data(), static_cast<int16_t>(kept.size()));
    Call(dcb);
    return dcb;
  }

  std::string Buffer(const Dcb& dcb) const {
    return Hex(static_cast<const uint8_t*>(ByValue(dcb.buf)), static_cast<size_t>(ByValue(dcb.bufLen)));
  }
  std::string Text(const Dcb& dcb) const {
    const char* text = static_cast<const char*>(ByValue(dcb.buf));
    return std::string(text, strnlen(text, static_cast<size_t>(ByValue(dcb.bufLen))));
  }

  int32_t WriteCount() const { return static_cast<int32_t>(StubPortNamed(kPort)->writes.size()); }
  // The packets written on the port from index `from` on, as hex.
  std::vector<std::string> Writes(int32_t from = 0) const {
    std::vector<std::string> packets;
    const StubPort* port = StubPortNamed(kPort);
    for (int32_t i = from; i < static_cast<int32_t>(port->writes.size()); ++i) {
      int32_t length = 0;
      const uint8_t* bytes = StubWrittenBytes(port->handle, i, &length);
      packets.push_back(Hex(bytes, static_cast<size_t>(length)));
    }
    return packets;
  }

  std::unique_ptr<StubSimLine> line_;
  qvsim::Unit* unit5_ = nullptr;
  int16_t channel_ = -1;
  std::deque<Dcb> dcbs_;
  std::deque<std::vector<uint8_t>> buffers_;
  std::deque<QvInitUnitBlock> initBlocks_;
};

TEST_F(WindowsSimulatedUnit, InitUnitReadsTheStatusNormalisesAndSetsTheClock) {
  Dcb& init = StartInitUnit("5");
  EXPECT_EQ(1, ByValue(init.pending));
  EXPECT_EQ(0, Completions(init));

  ASSERT_TRUE(RunUntilDone(init));
  EXPECT_EQ(0, ByValue(init.driverError));
  EXPECT_EQ(0, ByValue(init.hostError));
  EXPECT_EQ(0, ByValue(init.pending));
  EXPECT_EQ(1, Completions(init));

  // Status word, normalise, then the clock the unit now holds.
  const qvsim::UnitClock clock = unit5_->clock();
  EXPECT_GE(clock.weekday, 1);
  EXPECT_LE(clock.weekday, 7);
  EXPECT_LT(clock.hour, 24);
  const uint8_t clockCheck =
      static_cast<uint8_t>(0x05 ^ 0x0D ^ 0x1E ^ clock.weekday ^ clock.hour ^ clock.minute ^ clock.second);
  const uint8_t clockPacket[] = {0x00,       0x00,         0x05,         0x0D,       0x1E, clock.weekday,
                                 clock.hour, clock.minute, clock.second, clockCheck, 0x00};
  EXPECT_EQ(
      (std::vector<std::string>{"00 00 05 05 07 07 00", "00 00 05 03 07 01 00", Hex(clockPacket, sizeof clockPacket)}),
      Writes());
  EXPECT_EQ(1u, unit5_->counters.statusReads);
  EXPECT_EQ(1u, unit5_->counters.normalises);
  EXPECT_EQ(1u, unit5_->counters.clockSets);

  // Each answer came the simulator's 20 ms after its request.
  const DriverStats stats = Statistics(channel_, 0);
  EXPECT_EQ(3, ByValue(stats.sentPackets));
  EXPECT_EQ(3, ByValue(stats.packetsReceived));
  EXPECT_EQ(0, ByValue(stats.invalidPackets));
  EXPECT_EQ(20, ByValue(stats.physReadTime));
}

TEST_F(WindowsSimulatedUnit, PolledIntegerReadGivesTheUnitsWord) {
  unit5_->SetWord(100, 0xABCD);
  const int16_t unit = BringUnitFiveOnLine();
  const int32_t mark = WriteCount();

  Dcb& read = Request(kRead, unit, kIntegerPolled, WordAddress(100), kDataInt16, std::vector<uint8_t>(2, 0xEE));
  EXPECT_EQ(1, ByValue(read.pending));
  ASSERT_TRUE(RunUntilDone(read));
  EXPECT_EQ(0, ByValue(read.driverError));
  EXPECT_EQ(0, ByValue(read.hostError));
  EXPECT_EQ(1, Completions(read));
  EXPECT_EQ("CD AB", Buffer(read));  // host values low byte first
  // A read of 16 words from word 100.
  EXPECT_EQ((std::vector<std::string>{"00 00 05 17 19 00 64 10 7F 00"}), Writes(mark));
  EXPECT_EQ(1u, unit5_->counters.valueReads);
}

TEST_F(WindowsSimulatedUnit, SixteenBitWriteChangesTheUnitsWord) {
  unit5_->SetWord(20, 0x0102);
  const int16_t unit = BringUnitFiveOnLine();
  const int32_t mark = WriteCount();

  Dcb& write = Request(kWrite, unit, kIntegerPolled, WordAddress(20), kDataInt16, {0x34, 0x12});
  ASSERT_TRUE(RunUntilDone(write));
  EXPECT_EQ(0, ByValue(write.driverError));
  EXPECT_EQ(0, ByValue(write.hostError));
  EXPECT_EQ(1, Completions(write));
  EXPECT_EQ((std::vector<std::string>{"00 00 05 0F 1E 00 14 01 12 34 27 00"}), Writes(mark));
  EXPECT_EQ(0x1234, unit5_->Word(20));
  EXPECT_EQ(0, unit5_->Word(21));
  EXPECT_EQ(1u, unit5_->counters.valueWrites);
}

TEST_F(WindowsSimulatedUnit, IntegerParameterListReadGivesTheUnitsParametersAsText) {
  unit5_->DefineIntegerSet(1, 1, 8);
  for (int number = 1; number <= 8; ++number) {
    unit5_->SetIntegerParameter(1, 1, number, static_cast<uint8_t>(10 * number));
  }
  const int16_t unit = BringUnitFiveOnLine();
  const int32_t mark = WriteCount();

  Dcb& read =
      Request(kRead, unit, kIntegerParameterList, ParamAddress(1, 1, 8), kDataText, std::vector<uint8_t>(100, 0xEE));
  ASSERT_TRUE(RunUntilDone(read));
  EXPECT_EQ(0, ByValue(read.driverError));
  EXPECT_EQ(1, Completions(read));
  EXPECT_EQ("10;20;30;40;50;60;70;80;", Text(read));
  EXPECT_EQ((std::vector<std::string>{"00 00 05 17 2A 00 FD 01 01 01 08 55 99 00"}), Writes(mark));
  EXPECT_EQ(1u, unit5_->counters.parameterReads);
}

}  // namespace
}  // namespace winhost
