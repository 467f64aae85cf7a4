// run's output to a reader that stops: what does not fit is dropped whole and counted, what is kept
// comes out whole and in order once the reader reads again, two outputs on one pipe do not cut into
// each other's lines, and a reader that has gone fails the output instead of stalling it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "bounded_output.h"
#include "event_loop.h"

namespace {

using qvcmd::BoundedOutput;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    CloseRead();
    close(fds_[1]);
  }
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  // Everything there now, the read end left non-blocking.
  std::string TakeAll() {
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string all;
    char chunk[65536];
    ssize_t got;
    while ((got = read(fds_[0], chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(got));
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Line(char letter, int number) { return std::string(90, letter) + " " + std::to_string(number) + "\n"; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start + 1));
  }
  EXPECT_EQ(start, text.size()) << "a line left cut";
  return lines;
}

TEST(BoundedOutput, AStalledReaderCostsDroppedLinesNotAWaitAndTheKeptOnesComeOutWhole) {
  qvhost::EventLoop loop;
  Pipe pipe;
  constexpr size_t kCapacity = 32768;
  BoundedOutput out(loop, pipe.Write(), kCapacity, BoundedOutput::Records::Lines);
  constexpr int kLines = 3000;  // about 290 KB: over the pipe and the buffer together
  uint64_t droppedBytes = 0;
  std::vector<bool> kept(kLines, false);
  for (int i = 0; i < kLines; ++i) {
    const uint64_t before = out.DroppedRecords();
    out.Add(Line('a', i));
    if (out.DroppedRecords() == before) {
      kept[static_cast<size_t>(i)] = true;
    } else {
      droppedBytes += Line('a', i).size();
    }
    ASSERT_LE(out.Held(), kCapacity);
  }
  EXPECT_GT(out.DroppedRecords(), 0u);
  EXPECT_EQ(out.DroppedBytes(), droppedBytes);
  EXPECT_EQ(out.TakeNewlyDropped(), out.DroppedRecords());
  EXPECT_EQ(out.TakeNewlyDropped(), 0u);
  // The reader reads again: what was kept arrives, whole and in order.
  std::string received;
  for (int round = 0; round < 100 && (out.Held() > 0 || received.empty()); ++round) {
    received += pipe.TakeAll();
    out.Drain();
  }
  received += pipe.TakeAll();
  EXPECT_EQ(out.Held(), 0u);
  std::vector<std::string> expected;
  for (int i = 0; i < kLines; ++i) {
    if (kept[static_cast<size_t>(i)]) expected.push_back(Line('a', i));
  }
  EXPECT_EQ(SplitLines(received), expected);
  EXPECT_FALSE(out.Failed());
}

TEST(BoundedOutput, TwoOutputsOnOnePipeKeepTheirLinesWhole) {
  qvhost::EventLoop loop;
  Pipe pipe;
  BoundedOutput values(loop, pipe.Write(), 16384, BoundedOutput::Records::Lines);
  BoundedOutput messages(loop, pipe.Write(), 16384, BoundedOutput::Records::Lines);
  std::string received;
  for (int i = 0; i < 2000; ++i) {
    values.Add(Line('v', i));
    messages.Add(Line('m', i));
    if (i % 300 == 299) received += pipe.TakeAll();  // a reader that comes now and then
  }
  for (int round = 0; round < 100 && (values.Held() > 0 || messages.Held() > 0); ++round) {
    received += pipe.TakeAll();
    values.Drain();
    messages.Drain();
  }
  received += pipe.TakeAll();
  const std::vector<std::string> lines = SplitLines(received);
  ASSERT_GT(lines.size(), 100u);
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.compare(0, 90, std::string(90, 'v')) == 0 || line.compare(0, 90, std::string(90, 'm')) == 0)
        << line;
  }
}

TEST(BoundedOutput, AReaderThatHasGoneFailsTheOutput) {
  std::signal(SIGPIPE, SIG_IGN);
  qvhost::EventLoop loop;
  Pipe pipe;
  BoundedOutput out(loop, pipe.Write(), 4096, BoundedOutput::Records::Blocks);
  out.Add("first\n");
  EXPECT_FALSE(out.Failed());
  pipe.CloseRead();
  out.Add("second\n");
  EXPECT_TRUE(out.Failed());
  EXPECT_EQ(out.Held(), 0u);
}

TEST(BoundedOutput, ARegularFileTakesEverything) {
  qvhost::EventLoop loop;
  char path[] = "/tmp/qv_bounded_output_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::string all;
  {
    BoundedOutput out(loop, fd, 1024, BoundedOutput::Records::Blocks);
    for (int i = 0; i < 500; ++i) {
      out.Add(Line('f', i));
      all += Line('f', i);
    }
    EXPECT_EQ(out.DroppedRecords(), 0u);
    EXPECT_EQ(out.Held(), 0u);
  }
  std::string back(all.size() + 1, '\0');
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(all.size()));
  back.resize(all.size());
  EXPECT_EQ(back, all);
  close(fd);
}

}  // namespace
