/*
 * Checks that a tag's unit, word and block keys suit its unit type, and words the refusal when
 * they do not. TagPlacementProblem tests the unit first, then the word of a real, then the
 * parameter block keys, and returns at the first problem with the key to blame. BlockCountLimit
 * both bounds the count and tells whether the block checks apply at all. Nothing is kept between
 * calls.
 */
#include "tag_placement.h"

#include "quorvane/driver_codes.h"

#include <algorithm>
#include <iterator>

namespace qvhost {
namespace {

constexpr int32_t kUtReal = QV_UT_REALPOLLED, kUtRealEvent = QV_UT_REALEVENT;
constexpr int32_t kUtIpar = QV_UT_IPAR, kUtIparList = QV_UT_IPARLIST, kUtRparList = QV_UT_RPARLIST;
constexpr int kLastRealWord = 248;  // a real spans its word and the next of the 250

// Unit types that name a unit's own words, parameters, mode or messages: made on a unit 1 to 254.
constexpr int32_t kOnAUnit[] = {
    QV_UT_INTEGEREVENT, QV_UT_DIGITALEVENT, kUtRealEvent, QV_UT_INTEGERPOLLED, QV_UT_DIGITALPOLLED, kUtReal, kUtIpar,
    kUtIparList,        kUtRparList,        QV_UT_MODE,   QV_UT_SYSMSG,        QV_UT_SYSMSGD};
// Unit types that go through the line's system record: made on system.
constexpr int32_t kOnSystem[] = {QV_UT_ISD, QV_UT_RSD, QV_UT_SETP, QV_UT_PROGRAM, QV_UT_ONLINE};

bool OneOf(const int32_t* first, const int32_t* last, int32_t utype) { return std::find(first, last, utype) != last; }

}  // namespace

// The 0 for other types is what ends TagPlacementProblem before its block checks, so a new block
// type needs its limit here.
uint32_t BlockCountLimit(int32_t utype) {
  switch (utype) {
    case kUtIpar:
    case kUtIparList:
      return 42;  // two blocks of 21 parameters
    case kUtRparList:
      return 5;  // reals in one transfer
    default:
      return 0;
  }
}

std::string TagPlacementProblem(const TagConfig& tag, const TagKeysGiven& given, const char*& key) {
  const std::string name = UnitTypeText(tag.utype);
  const bool vowel = std::string("aeiou").find(name[0]) != std::string::npos;
  const std::string type = (vowel ? "an " : "a ") + name + " tag";
  // key is set ahead of each check, so it also changes when nothing is wrong; it has meaning only
  // with a non-empty result.
  key = "unit";
  if (tag.unit == "system" && OneOf(std::begin(kOnAUnit), std::end(kOnAUnit), tag.utype)) {
    return type + " is made on a unit 1 to 254, not on system";
  }
  if (tag.unit != "system" && OneOf(std::begin(kOnSystem), std::end(kOnSystem), tag.utype)) {
    return type + " is made on unit system (it addresses the line's units through it), not on unit " + tag.unit;
  }
  key = "word";
  // A real at word 248 takes 248 and 249, the last of the 250; at 249 its second half would fall
  // outside.
  if ((tag.utype == kUtReal || tag.utype == kUtRealEvent) && tag.word > kLastRealWord) {
    return "word = " + std::to_string(tag.word) + ": " + type + " spans its word and the next, so its word is 0 to " +
           std::to_string(kLastRealWord);
  }
  const uint32_t limit = BlockCountLimit(tag.utype);
  if (limit == 0) return "";
  // A missing key has no line of its own, so the section is blamed.
  key = nullptr;
  if (!given.set1 || !given.set2 || !given.count) {
    std::string missing;
    // With only set2 given the list reads "set1, count". The name here is the key's and hides the
    // type name above, which type already contains.
    for (const auto& [present, name] : {std::pair{given.set1, "set1"}, {given.set2, "set2"}, {given.count, "count"}}) {
      if (!present) missing += std::string(missing.empty() ? "" : ", ") + name;
    }
    return type + " needs set1, set2 and count (missing: " + missing + ")";
  }
  key = "count";
  // For a limit of 42, counts 1 and 42 pass while 0 and 43 are refused.
  if (tag.count == 0 || tag.count > limit) {
    return "count = " + std::to_string(tag.count) + ": " + type + " takes 1 to " + std::to_string(limit) + " values";
  }
  return "";
}

}  // namespace qvhost
