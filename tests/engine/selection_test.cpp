// The parameter selections on their own: the integer and the real one are kept apart, and what goes
// on the line is the low byte of each number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/selection.h"
#include "engine_support.h"
#include "host/codes.h"
#include "records/channel.h"
#include "support/fake_host.h"

namespace {

// Two bound units, at record indexes 1 and 2, let the tests tell which unit a selection names by
// comparing pointers.
class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel = &enginetest::OpenChannel(host);
    twelve = &enginetest::BindUnit(*channel, 1, 12);
    thirteen = &enginetest::BindUnit(*channel, 2, 13);
  }

  bool Write(int32_t utype, const std::string& text) {
    return qv::WriteSelection(*channel, utype, text.c_str(), static_cast<int>(text.size()));
  }
  std::string Format(int32_t utype) {
    char text[qv::kSelectionTextSize];
    qv::FormatSelection(*channel, utype, text, sizeof text);
    return text;
  }

  qvtest::FakeHost host;
  qv::Channel* channel = nullptr;
  qv::Unit* twelve = nullptr;
  qv::Unit* thirteen = nullptr;
};

// Selections are written through UT_ISA and UT_RSA and looked up through UT_ISD and UT_RSD. The
// four numbers are unit address, two set numbers and index. The text keeps 300 in full, while
// SelectedParameterOf returns its low byte, 300 - 256 = 44.
TEST_F(SelectionTest, TheIntegerAndTheRealSelectionAreKeptApart) {
  ASSERT_TRUE(Write(qv::UT_ISA, "12.3.4.5"));
  ASSERT_TRUE(Write(qv::UT_RSA, "13.300.2.9"));
  EXPECT_EQ(Format(qv::UT_ISA), "12.3.4.5");
  EXPECT_EQ(Format(qv::UT_RSA), "13.300.2.9");
  EXPECT_EQ(qv::SelectedUnit(*channel, qv::UT_ISD), twelve);
  EXPECT_EQ(qv::SelectedUnit(*channel, qv::UT_RSD), thirteen);
  const qv::SelectedParameter real = qv::SelectedParameterOf(*channel, qv::UT_RSD);
  EXPECT_EQ(real.setId1, 300 & 0xFF);
  EXPECT_EQ(real.setId2, 2);
  EXPECT_EQ(real.index, 9);
  const qv::SelectedParameter integer = qv::SelectedParameterOf(*channel, qv::UT_ISD);
  EXPECT_EQ(integer.setId1, 3);
  EXPECT_EQ(integer.setId2, 4);
  EXPECT_EQ(integer.index, 5);

  // A failed write leaves the numbers it read and names no unit; the other selection stays.
  EXPECT_FALSE(Write(qv::UT_ISA, "12.8"));
  // The text "12.8" ends after two numbers: 8 replaces 3, the last two keep their earlier values,
  // and the unit is shown as 0.
  EXPECT_EQ(Format(qv::UT_ISA), "0.8.4.5");
  EXPECT_EQ(qv::SelectedUnit(*channel, qv::UT_ISD), nullptr);
  EXPECT_EQ(qv::SelectedUnit(*channel, qv::UT_RSD), thirteen);
  EXPECT_FALSE(qv::WriteSelection(*channel, qv::UT_ISA, nullptr, 0));
}

TEST_F(SelectionTest, DroppingAUnitClearsOnlyTheSelectionsThatNameIt) {
  ASSERT_TRUE(Write(qv::UT_ISA, "12.3.4.5"));
  ASSERT_TRUE(Write(qv::UT_RSA, "13.1.1.1"));
  qv::DropSelectionsOf(*channel, thirteen);
  EXPECT_EQ(qv::SelectedUnit(*channel, qv::UT_ISD), twelve);
  EXPECT_EQ(qv::SelectedUnit(*channel, qv::UT_RSD), nullptr);
  EXPECT_EQ(Format(qv::UT_RSA), "0.1.1.1");
  ASSERT_TRUE(Write(qv::UT_RSA, "12.1.1.1"));
  // Both selections name this unit by now, so a single call has to clear both.
  qv::DropSelectionsOf(*channel, twelve);
  EXPECT_EQ(qv::SelectedUnit(*channel, qv::UT_ISD), nullptr);
  EXPECT_EQ(qv::SelectedUnit(*channel, qv::UT_RSD), nullptr);
}

}  // namespace
