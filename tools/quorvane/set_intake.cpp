/*
 * Judges set requests against the gateway's tags and builds the JSON text of the answers. Decide
 * takes the topic apart, looks the tag up in a map the constructor fills once, and runs the checks
 * that end in a write or a refusal; AnswerTopics works out where the reply may be published.
 * Client text reaches an answer only through AppendEchoed, which cuts and escapes it. The map
 * points into the caller's tag list, so that list must outlive the SetIntake and must not be
 * reallocated.
 */
#include "set_intake.h"

#include <cstdio>

#include "utf8_text.h"

namespace qvcmd {
namespace {

// A text shorter than head gives false, since compare clips its range to what the text has.
bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// Inside the tree: the prefix itself or anything below it.
bool Within(const std::string& topic, const std::string& prefix) {
  // The added slash keeps siblings out: with the prefix "qv", "qv/a" is inside and "qvx/a" is not.
  return topic == prefix || StartsWith(topic, prefix + "/");
}

}  // namespace

void AppendEchoed(std::string& out, const std::string& text, size_t limit) {
  const size_t end = text.size() < limit ? text.size() : limit;
  size_t at = 0;
  while (at < end) {
    const size_t length = qvhost::Utf8SequenceLength(text, at);
    // With a limit of 64, a three-byte character starting at byte 63 would end at 66, so the loop
    // stops with at still 63.
    if (length == 0 || at + length > end) {
      if (length != 0) break;  // a character the cut would split is left out whole
      out += "\xEF\xBF\xBD";   // U+FFFD for a byte that is not UTF-8
      ++at;
      continue;
    }
    const char c = text[at];
    const uint32_t point = qvhost::Utf8CodePoint(text, at, length);
    if (length == 1 && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) {  // C0, DEL and C1 controls
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(point));
      out += escaped;
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  if (text.size() > at) out += "\xE2\x80\xA6";  // "…": there was more
}

// The object is left open after a comma, so the caller must add at least one more member and the
// closing brace.
std::string AnswerHead(const std::string& tagName, const std::string& value) {
  std::string head = "{\"tag\":\"";
  AppendEchoed(head, tagName, kEchoLimit);
  head += "\",\"value\":\"";
  AppendEchoed(head, value, kEchoLimit);
  head += "\",";
  return head;
}

std::string RefusalAnswer(const std::string& tagName, const std::string& value, const std::string& reason) {
  std::string answer = AnswerHead(tagName, value) + "\"result\":\"refused\",\"message\":\"";
  // Reasons are the gateway's own texts, but they quote the tag and the value: bounded like them.
  AppendEchoed(answer, reason, 2 * kEchoLimit);
  answer += "\"}";
  return answer;
}

SetIntake::SetIntake(const std::string& prefix, const std::string& responsePrefix, bool writes,
                     const std::vector<qvhost::TagConfig>& tags)
    : prefix_(prefix), responsePrefix_(responsePrefix), writes_(writes) {
  // If two tags share the same three levels, the later one takes the entry.
  for (const qvhost::TagConfig& tag : tags) byTopic_[tag.channel + "/" + tag.unit + "/" + tag.name] = &tag;
}

SetDecision SetIntake::Decide(const SetMessage& message) const {
  SetDecision decision;
  // <prefix>/<channel>/<unit>/<tag>/set, each level not empty
  const std::string head = prefix_ + "/";
  static const std::string kTail = "/set";
  // The length test comes first because head and tail could share a slash: "qv/set" passes both
  // comparisons for the prefix "qv", and its 6 - 3 - 4 below would wrap around.
  if (message.topic.size() <= head.size() + kTail.size() || !StartsWith(message.topic, head) ||
      message.topic.compare(message.topic.size() - kTail.size(), kTail.size(), kTail) != 0) {
    return decision;
  }
  const std::string levels = message.topic.substr(head.size(), message.topic.size() - head.size() - kTail.size());
  const size_t first = levels.find('/');
  const size_t second = first == std::string::npos ? std::string::npos : levels.find('/', first + 1);
  // Exactly three levels pass: "line1/3/temp" has its slashes at 5 and 7, and the tag name starts
  // at 8. "line1//temp" fails because the second slash directly follows the first.
  if (first == 0 || second == std::string::npos || second == first + 1 || second + 1 == levels.size() ||
      levels.find('/', second + 1) != std::string::npos) {
    return decision;
  }
  decision.tagName = levels.substr(second + 1);
  decision.action = SetDecision::Action::Refuse;
  if (message.retained) {
    decision.reason = "a retained set message is not acted on: publish the value without retain";
    return decision;
  }
  // This must come before the value check, because an oversized message carries only the start of
  // its payload.
  if (message.payloadBytes > kSetPayloadLimit) {
    decision.reason = "a value of " + std::to_string(message.payloadBytes) + " bytes is longer than the " +
                      std::to_string(kSetPayloadLimit) + " a write takes";
    return decision;
  }
  const auto found = byTopic_.find(levels);
  if (found == byTopic_.end()) {
    decision.reason = "no such tag on this gateway";
    return decision;
  }
  const qvhost::TagConfig& tag = *found->second;
  if (!writes_) {
    decision.reason = "writes are off on this gateway (writes = yes turns them on)";
    return decision;
  }
  if (!qvhost::CheckWritable(tag, decision.reason)) return decision;
  if (!qvhost::CheckWriteValue(tag, message.payload, decision.reason)) return decision;
  // The tag is set only here, so a caller may use it only when the action is Write.
  decision.action = SetDecision::Action::Write;
  decision.tag = &tag;
  return decision;
}

bool SetIntake::ResponseTopicAllowed(const std::string& resultTopic, const std::string& responseTopic) const {
  // The result topic is turned down because AnswerTopics already lists it; allowing it would send
  // the answer there twice.
  if (responseTopic.empty() || responseTopic == resultTopic || responseTopic.size() > kResponseTopicLimit) {
    return false;
  }
  if (responseTopic.find_first_of("+#") != std::string::npos || responseTopic[0] == '$') return false;
  if (!qvhost::PrintableUtf8(responseTopic)) return false;
  // Nothing in the gateway's own tree but a request's own result topic, which is answered anyway.
  if (Within(responseTopic, prefix_)) return false;
  // At least one character must follow the slash: with the prefix "app", "app/x" passes and "app/"
  // does not.
  return !responsePrefix_.empty() && StartsWith(responseTopic, responsePrefix_ + "/") &&
         responseTopic.size() > responsePrefix_.size() + 1;
}

std::vector<std::string> SetIntake::AnswerTopics(const SetMessage& message) const {
  std::vector<std::string> topics{message.topic + "/result"};
  if (ResponseTopicAllowed(topics.front(), message.responseTopic)) topics.push_back(message.responseTopic);
  return topics;
}

}  // namespace qvcmd
