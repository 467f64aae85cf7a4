// How the tag layer's reads reach a line's queue, so that a write never waits behind an event poll
// the driver forces.
//
// The driver polls its units for events in every tick that has nothing else to send, and forces a
// poll ahead of the request it chose once MaxPollDelay has passed without one. On a line whose
// queue is never empty of reads that forced poll comes every few exchanges, and a write queued at
// that moment waits for the poll's exchange and one more gap. So the reads are handed over a line's
// worth at a time: those the driver answers from its own tables or cache (and those not known yet)
// at once, and of those known to need an exchange one, the next when that one has been answered.
// Before the tick after which the poll would soon be forced, no read that needs the line is handed
// over: that tick has nothing to send, so the driver polls then, and a write that arrives takes the
// tick instead (a poll waits for a tick with nothing to send; a write does not wait for it). Polls
// are seen in the driver's statistics; the reads held back stay this layer's, in order.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "host.h"

namespace qvhost {

class ReadPacer {
 public:
  explicit ReadPacer(Host& host);
  ~ReadPacer();
  ReadPacer(const ReadPacer&) = delete;
  ReadPacer& operator=(const ReadPacer&) = delete;

  // A read as Host::Submit takes it (command 4); done is called when the driver completes it.
  void Queue(int channel, int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType, int16_t count,
             std::function<void(Request&)> done);
  // While a unit starts on the line its start-up requests are queued, and a tick with no read to
  // send takes one of them instead of a poll: the reads then go to the driver as they come, and
  // queued ahead of the start-up's next request they keep their turn.
  void SetStartUpUnderWay(int channel, bool underWay);
  // A channel that is closed: the reads held for it are dropped without a call, as the driver drops
  // those in its queue.
  void Drop(int channel);
  // Reads held back on the channel, not yet handed to the driver.
  size_t Held(int channel) const;

  // How often a line that holds reads back looks at the driver's poll count.
  static constexpr uint32_t kLookMs = 50;
  // What an exchange takes beyond the gap, in the reckoning of when the next poll is due.
  static constexpr uint32_t kExchangeAllowanceMs = 50;
  // The ticks left between the one given to the poll and the one in which it would be forced.
  static constexpr uint32_t kSpareTicks = 2;

 private:
  struct HeldRead {
    int16_t unitIndex;
    int32_t utype;
    uint32_t uaddr;
    int8_t dataType;
    int16_t count;
    std::function<void(Request&)> done;
  };
  using ReadKey = std::tuple<int16_t, int32_t, uint32_t>;
  // What the last read of a word, list or table entry showed.
  struct Learned {
    bool good = false;        // the last read was answered with 0
    uint64_t fromLineMs = 0;  // when a read of it was last answered by the unit (0: never)
  };
  struct Line {
    std::deque<HeldRead> held;
    uint32_t needingLineHanded = 0;  // handed reads expected to take an exchange, not yet answered
    int32_t polls = -1;              // the driver's poll and normalise counts at the last look
    uint64_t lookedMs = 0;
    uint64_t pollMs = 0;  // no later than the driver's last poll
    bool holding = false;
    uint64_t holdSinceMs = 0;
    bool unpaced = false;   // a start-up is under way on the line
    bool due = false;       // something happened that may let a read go
    bool watching = false;  // reads that need the line are held: the polls are looked for
    bool queued = false;    // reads were queued since the held ones were last looked through
    uint64_t walkedMs = 0;  // when they were
    std::map<ReadKey, Learned> learned;
  };
  // The driver's figures the pacing reckons with, read once a pass (the keys may change on a
  // reload, the information block at any time).
  struct Timing {
    uint64_t gapMs = 750;
    uint64_t responseTimeoutMs = 2000;
    uint64_t pollDelayMs = 4000;
    uint64_t cacheLiveMs = 30000;
    bool forceAllPolled = false;
  };

  bool NeedsLine(const Line& line, const HeldRead& read, uint64_t nowMs) const;
  void Hand(int channel, Line& line, HeldRead read, bool needsLine);
  void Serve(int channel, Line& line);
  void Look(int channel, Line& line, uint64_t nowMs);
  bool PollDueSoon(const Line& line, uint64_t nowMs) const;
  void ServeAll();
  Timing ReadTiming() const;
  int32_t IntKey(const char* name) const;
  std::optional<int32_t> GivenKey(const char* name) const;

  Host& host_;
  std::map<int, Line> lines_;
  Timing timing_;
  uint64_t timingReadMs_ = 0;
  bool timingRead_ = false;
  int serveTimer_ = -1;  // after an answer, at once; while a line holds reads back, every kLookMs
};

}  // namespace qvhost
