// Scripted behaviour over time: changing words, mode changes, system messages.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace unitsimtest {
namespace {

TEST_F(UnitSimTest, ACounterWordWaitsAsOneEntryWithItsLatestValue) {
  now = 0;
  // Steps run at 1000, 2000 and 3000 and add 0x10 each, so word 7 has gone through 0x10 and 0x20
  // before the poll at 3500 and waits as a single entry holding 0x30.
  sim.ScriptCounter(5, 1000, 1000, 7, 0x10, 3);
  now = 3500;
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 0C 1E 00 07 01 00 30 21 00");
  EXPECT_EQ(unit.Word(7), 0x30);
  now = 10000;
  // The run of three steps is over, so the next poll, sent with the top bit of its code toggled,
  // finds nothing waiting.
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.Word(7), 0x30);
}

TEST_F(UnitSimTest, StepsRunInTimeOrderAndNotBeforeTheirTime) {
  now = 0;
  sim.ScriptWord(5, 2000, 1, 0x2222);
  sim.ScriptWord(5, 1000, 2, 0x1111);
  sim.ScriptCounter(5, 500, 1000, 3, 1, 0);  // for ever
  now = 999;
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 0C 1E 00 03 01 00 01 14 00");
  now = 2600;
  // Entries keep the order of first change: word 2 at 1000, word 3 at 1500, word 1 at 2000. Word 3
  // holds its place but shows the value of its step at 2500.
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 0C 4B 00 02 01 11 11 00 03 01 00 03 00 01 01 22 22 40 00");
  now = 100000;
  sim.AdvanceTo(now);
  // Steps at 500, 1500 and so on to 99500 make 100, run here without a request.
  EXPECT_EQ(unit.Word(3), 100);
}

TEST_F(UnitSimTest, ScriptedStampsCarryTheStepsTime) {
  now = 0;
  unit.SetEventStamps(true);
  sim.ScriptWord(5, 0x1234, 4, 0x0004);
  now = 0x2000;
  // The last two data bytes are the stamp, 12 34: the time of the step, not the 0x2000 of the
  // poll.
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 4C 2A 00 04 01 00 04 12 34 44 00");
}

TEST_F(UnitSimTest, ScriptedModeChangesAndSystemMessages) {
  now = 0;
  sim.ScriptMode(5, 1000, 1);
  sim.ScriptSystemMessage(5, 1500, 0x21, 0x0A, 0x0B);
  sim.ScriptSystemMessage(5, 1600, 0, 0x05);
  sim.ScriptMode(5, 3000, 0);
  sim.ScriptWord(77, 1000, 1, 1);  // no such unit: nothing happens
  now = 2000;
  EXPECT_EQ(Ask("00 00 05 05 07 07 00"), "00 00 05 04 19 00 01 19 00");
  // The mode change itself waits as message 0x11 with the new mode in its last byte. Three entries
  // of 6 bytes make 18; an answer with control 0x0C carries one byte more than its type codes,
  // hence the zero after them.
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"),
            "00 00 05 0C 52 00 FE 01 11 00 01 00 FE 01 21 0A 0B 00 FE 01 00 05 01 00 90 00");
  now = 3000;
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 0C 2A 00 FE 01 11 00 00 00 CD 00");
  EXPECT_EQ(unit.mode(), 0);
}

}  // namespace
}  // namespace unitsimtest
