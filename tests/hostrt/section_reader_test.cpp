// A command's own sections, read through the host's loader by the readers the command hands it.
#include <gtest/gtest.h>

#include "config_loader.h"
#include "hostrt_support.h"

namespace hostrt {
namespace {

const char* const kChannel = "[channel:a]\nport = /dev/ttyS0\nunits = 1\n";

// What a reader saw of its section.
struct Seen {
  int calls = 0;
  std::string section;
  int line = 0;
  std::map<std::string, std::string> keys;  // lower-case name -> value
  std::map<std::string, int> lines;
  std::string whereColour, whereSection;
  long level = 0;
  bool lit = false;
};

// The returned reader keeps a reference to seen, so seen must outlive the LoadConfig call it is
// passed to.
qvhost::SectionReader Recorder(Seen& seen) {
  return {"lamp", [&seen](const qvhost::SectionKeys& keys, std::string& error) {
            ++seen.calls;
            seen.section = keys.Section();
            seen.line = keys.Line();
            // Everything is recorded before any check, so seen is filled in even for a section
            // that is then refused.
            for (const auto& [key, value] : keys.Keys()) {
              seen.keys[key] = value.text;
              seen.lines[key] = value.line;
            }
            seen.whereColour = keys.Where("colour");
            seen.whereSection = keys.Where();
            // The checks stop at the first that fails, which leaves its own message in error: an
            // unknown key is told before a bad level, and a bad level before a bad lit.
            return keys.OnlyKnown({"colour", "level", "lit"}, error) && keys.Int("level", 0, 9, seen.level, error) &&
                   keys.YesNo("lit", seen.lit, error);
          }};
}

TEST(SectionReader, IsHandedItsSectionWithKeysByLowerCaseNameAndTheirLines) {
  TempDir dir;
  const std::string ini =
      dir.Write("lamp.ini", std::string(kChannel) + "\n[Lamp]\nColour = red\nLEVEL = 7\nlit = yes\n");
  Seen seen;
  qvhost::Config config;
  std::string error;
  // The load is strict here, so it also shows that a section claimed by a reader is not counted as
  // one the host does not know.
  ASSERT_TRUE(qvhost::LoadConfig(ini, config, error, true, {Recorder(seen)})) << error;
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.section, "Lamp");  // as the file writes it, for its messages
  EXPECT_EQ(seen.line, 5);
  EXPECT_EQ(seen.keys, (std::map<std::string, std::string>{{"colour", "red"}, {"level", "7"}, {"lit", "yes"}}));
  EXPECT_EQ(seen.lines, (std::map<std::string, int>{{"colour", 6}, {"level", 7}, {"lit", 8}}));
  EXPECT_EQ(seen.whereColour, ini + ":6: [Lamp]: ");
  // Without a key, Where points at the section's header line instead of a key's line.
  EXPECT_EQ(seen.whereSection, ini + ":5: [Lamp]: ");
  EXPECT_EQ(seen.level, 7);
  EXPECT_TRUE(seen.lit);
  EXPECT_TRUE(config.warnings.empty());
  ASSERT_EQ(config.channels.size(), 1u);
}

TEST(SectionReader, ItsMessagesAndTheHostsComeInFileOrder) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* error;  // after the path
  } cases[] = {
      {"[lamp]\nlevel = 12\n", ":5: [lamp]: level = '12' is not a number from 0 to 9"},
      {"[lamp]\nlit = maybe\n", ":5: [lamp]: lit = 'maybe' is not yes/no, true/false, on/off or 1/0"},
      {"[lamp]\ncolor = red\n", ":5: [lamp]: unknown key 'color' (did you mean 'colour'?)"},
      {"[lamp]\nlevel = 1\n[lamp]\nlevel = 2\n", ":6: [lamp] is given twice (first on line 4)"},
      {"[lamp]\nlevel = 1\nLevel = 2\n", ":6: [lamp]: Level is given twice (first on line 5)"},
      // A mistake in a section of the host's before the reader's is the one told, and the other way round.
      {"[tag:t]\nchannel = a\nunit = 1\nword = 300\n[lamp]\nlevel = 12\n",
       ":7: [tag:t]: word = '300' is not a number from 0 to 249"},
      {"[lamp]\nlevel = 12\n[tag:t]\nchannel = a\nunit = 1\nword = 300\n",
       ":5: [lamp]: level = '12' is not a number from 0 to 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string ini = dir.Write("bad.ini", std::string(kChannel) + c.text);
    Seen seen;
    qvhost::Config config;
    std::string error;
    EXPECT_FALSE(qvhost::LoadConfig(ini, config, error, false, {Recorder(seen)}));
    EXPECT_EQ(error, ini + c.error);
  }
}

TEST(SectionReader, WithoutItsReaderTheSectionIsOneQuorvaneDoesNotRead) {
  TempDir dir;
  const std::string ini = dir.Write("lamp.ini", std::string(kChannel) + "[lamp]\nlevel = 12\n");
  qvhost::Config config;
  std::string error;
  // The level of 12, which the reader above would refuse, passes here because no reader looks at
  // it; the section as a whole gives a single warning.
  ASSERT_TRUE(qvhost::LoadConfig(ini, config, error)) << error;
  EXPECT_EQ(config.warnings, std::vector<std::string>{ini + ":4: section [lamp] is not one quorvane reads"});
  // The same file loaded strictly fails, with the text of that warning as its error.
  qvhost::Config strict;
  EXPECT_FALSE(qvhost::LoadConfig(ini, strict, error, true));
  EXPECT_EQ(error, ini + ":4: section [lamp] is not one quorvane reads");
}

}  // namespace
}  // namespace hostrt
