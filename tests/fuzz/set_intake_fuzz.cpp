// The gateway's handling of a message on its set topics, as a client of the broker shapes it: topic,
// payload, retain flag, response topic, with writes on or off and a response prefix or none. What
// must hold: a write is issued only for a known, writable tag, with writes on, a value the tag takes
// and no retain flag; an answer goes only to the request's own result topic or under the response
// prefix, never elsewhere in the gateway's tree; every answer is short and valid UTF-8 without raw
// control characters, whatever the client sent.
//
// Input: a flags byte (bit 0 retained, bit 1 writes on, bit 2 a response prefix), then the topic,
// the payload and the response topic, each ended by a 0xFF byte (the last by the input's end).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "set_intake.h"
#include "tags.h"
#include "utf8_text.h"

using namespace qvcmd;

namespace {

const std::string kPrefix = "quorvane/gw";
const std::string kResponsePrefix = "replies/gw";

std::vector<qvhost::TagConfig> MakeTags() {
  const auto tag = [](const char* name, const char* unit, int32_t utype, bool writable, uint32_t count = 0) {
    qvhost::TagConfig t;
    t.name = name;
    t.channel = "line";
    t.unit = unit;
    t.utype = utype;
    t.word = 3;
    t.dataType = qvhost::DefaultDataType(utype);
    t.writable = writable;
    t.count = count;
    return t;
  };
  return {tag("w3", "1", qvhost::UnitTypeByName("integer"), true),
          tag("fixed", "1", qvhost::UnitTypeByName("integer"), false),
          tag("r", "2", qvhost::UnitTypeByName("real"), true),
          tag("d", "2", qvhost::UnitTypeByName("digital"), true),
          tag("list", "system", qvhost::UnitTypeByName("iparlist"), true, 8),
          tag("online", "system", qvhost::UnitTypeByName("online"), true)};
}

std::string Next(const uint8_t*& at, const uint8_t* end) {
  const void* stop = std::memchr(at, 0xFF, static_cast<size_t>(end - at));
  const uint8_t* until = stop ? static_cast<const uint8_t*>(stop) : end;
  std::string piece(reinterpret_cast<const char*>(at), static_cast<size_t>(until - at));
  at = stop ? until + 1 : end;
  return piece;
}

bool Within(const std::string& topic, const std::string& prefix) {
  return topic == prefix || topic.compare(0, prefix.size() + 1, prefix + "/") == 0;
}

// Every answer: valid UTF-8, no raw control character, and bounded (each echo is at most six
// characters a byte of input, the reason at most two echoes).
void CheckAnswer(const std::string& answer) {
  QV_FUZZ_CHECK(qvhost::PrintableUtf8(answer));
  QV_FUZZ_CHECK(answer.size() <= 6 * 4 * kEchoLimit + 256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<qvhost::TagConfig> tags = MakeTags();
  const uint8_t flags = data[0];
  const bool writes = flags & 2;
  const std::string responsePrefix = (flags & 4) ? kResponsePrefix : "";
  const SetIntake intake(kPrefix, responsePrefix, writes, tags);

  const uint8_t* at = data + 1;
  const uint8_t* end = data + size;
  SetMessage message;
  message.retained = flags & 1;
  // Topics arrive from the broker as the prefix and levels the client chose.
  message.topic = kPrefix + "/" + Next(at, end);
  message.payload = Next(at, end);
  message.payloadBytes = message.payload.size();
  message.responseTopic = Next(at, end);
  if (message.payloadBytes > kSetPayloadLimit) message.payload.resize(kEchoLimit + 1);

  const SetDecision decision = intake.Decide(message);
  if (decision.action == SetDecision::Action::Ignore) return 0;
  QV_FUZZ_CHECK(message.topic.size() > 4 && message.topic.compare(message.topic.size() - 4, 4, "/set") == 0);
  if (decision.action == SetDecision::Action::Write) {
    QV_FUZZ_CHECK(decision.tag != nullptr);
    QV_FUZZ_CHECK(writes && !message.retained && message.payloadBytes <= kSetPayloadLimit);
    QV_FUZZ_CHECK(decision.tag->writable);
    QV_FUZZ_CHECK(message.topic ==
                  kPrefix + "/" + decision.tag->channel + "/" + decision.tag->unit + "/" + decision.tag->name + "/set");
    std::string error;
    QV_FUZZ_CHECK(qvhost::CheckWriteValue(*decision.tag, message.payload, error));
    CheckAnswer(AnswerHead(decision.tag->name, message.payload) + "\"result\":\"done\"}");
  } else {
    QV_FUZZ_CHECK(!decision.reason.empty());
    CheckAnswer(RefusalAnswer(decision.tagName, message.payload, decision.reason));
  }
  const std::vector<std::string> topics = intake.AnswerTopics(message);
  QV_FUZZ_CHECK(!topics.empty() && topics.size() <= 2);
  QV_FUZZ_CHECK(topics[0] == message.topic + "/result");
  if (topics.size() == 2) {
    const std::string& response = topics[1];
    QV_FUZZ_CHECK(!responsePrefix.empty() && Within(response, responsePrefix) && response != responsePrefix);
    QV_FUZZ_CHECK(!Within(response, kPrefix));
    QV_FUZZ_CHECK(response.find_first_of("+#") == std::string::npos && response[0] != '$');
    QV_FUZZ_CHECK(response.size() <= kResponseTopicLimit && qvhost::PrintableUtf8(response));
  }
  return 0;
}
