// What the gateway makes of a message on a `<prefix>/<channel>/<unit>/<tag>/set` topic, without the
// broker: whether it is a write to issue or a refusal, where the answer may go, and the answer's
// text. Everything a client controls (topic, payload, retain flag, response topic) is bounded here.
#pragma once
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "tags.h"

namespace qvcmd {

// A payload longer than this is refused unread; no value a tag takes comes near it.
constexpr size_t kSetPayloadLimit = 4096;
// The most the gateway asks the broker to send it in one packet (topic, properties and payload).
constexpr size_t kMaximumPacketBytes = 16384;
// What an answer echoes of a client's payload or tag name, at most (in bytes of the input).
constexpr size_t kEchoLimit = 64;
// A response topic longer than this is not answered on.
constexpr size_t kResponseTopicLimit = 512;

struct SetMessage {
  std::string topic;
  std::string payload;      // only its first kEchoLimit + 1 bytes when it was over kSetPayloadLimit
  size_t payloadBytes = 0;  // its length as it came
  bool retained = false;    // the broker sent it from its store
  std::string correlation;  // MQTT 5 correlation data, as bytes
  std::string responseTopic;
};

struct SetDecision {
  enum class Action { Ignore, Refuse, Write } action = Action::Ignore;
  const qvhost::TagConfig* tag = nullptr;  // for Write
  std::string tagName;                     // as the topic names it
  std::string reason;                      // for Refuse
};

class SetIntake {
 public:
  // responsePrefix: response topics under it are answered on as well; empty for none.
  SetIntake(const std::string& prefix, const std::string& responsePrefix, bool writes,
            const std::vector<qvhost::TagConfig>& tags);

  // The topic filter the gateway subscribes to.
  std::string Filter() const { return prefix_ + "/+/+/+/set"; }
  // Ignore for a topic that is not a set topic of this tree; otherwise Refuse with the reason or Write.
  SetDecision Decide(const SetMessage& message) const;
  // The topics an answer goes to: the request's own result topic, then its response topic when the
  // site allows answers there (under the response prefix, never elsewhere in the gateway's tree).
  std::vector<std::string> AnswerTopics(const SetMessage& message) const;
  bool ResponseTopicAllowed(const std::string& resultTopic, const std::string& responseTopic) const;

 private:
  std::string prefix_;
  std::string responsePrefix_;
  bool writes_;
  std::unordered_map<std::string, const qvhost::TagConfig*> byTopic_;  // "<channel>/<unit>/<tag>"
};

// `{"tag":…,"value":…,` with both cut to kEchoLimit and made valid UTF-8 inside their JSON strings,
// for the start of every answer.
std::string AnswerHead(const std::string& tagName, const std::string& value);
// The whole refusal answer.
std::string RefusalAnswer(const std::string& tagName, const std::string& value, const std::string& reason);
// Text as a JSON string's inside, valid UTF-8 whatever it holds (a byte that is not is U+FFFD), cut to
// limit bytes of the input with "…" after it when cut.
void AppendEchoed(std::string& out, const std::string& text, size_t limit);

}  // namespace qvcmd
