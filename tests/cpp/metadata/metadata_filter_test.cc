/*
 * Tests matching of metadata filters against JSON records, plus equality between JSON values. A
 * table pairs each filter with a record and the expected answer. The cases cover typed equality,
 * numeric comparisons, membership, substring search, And/Or, and negation. Each case is checked on
 * its own, and a failure is labelled with the case name.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/metadata/metadata_filter.h"

namespace vellox {
namespace {

using filter::And;
using filter::Contains;
using filter::Eq;
using filter::Gt;
using filter::Gte;
using filter::In;
using filter::Lt;
using filter::Lte;
using filter::Ne;
using filter::Or;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The name is only printed when a case fails.
struct MatchCase {
  const char* name;
  MetadataFilter filter;
  Json metadata;
  bool expected;
};

std::vector<MatchCase> match_cases() {
  // "big" is 2^53 + 1. Equality compares integers exactly, so it differs from 2^53. Lte converts
  // the field to double, and that rounds it down to 2^53, so it passes.
  const Json m = Json::parse(
      R"({"i": 1, "neg": -3, "f": 1.5, "one_f": 1.0, "s": "cat", "b": true, "n": null,
          "arr": ["a", 1], "obj": {"k": [1, 2]}, "a.b": 7, "big": 9007199254740993})");
  // Several rules run through these cases. Integers and floats never equal each other in Eq or In,
  // but signed and unsigned storage of one integer do. Booleans are not numbers. Ne selects a
  // missing field. Comparisons see only numbers, and a NaN threshold matches nothing. Contains
  // looks only inside strings. An empty And matches, an empty Or does not. A record that is not an
  // object has no fields.
  return {
      {"eq integer", Eq{"i", Json(1u)}, m, true},
      {"eq signed storage of the same integer", Eq{"i", Json(int64_t{1})}, m, true},
      {"integer never equals float", Eq{"i", Json(1.0)}, m, false},
      {"float never equals integer", Eq{"one_f", Json(1u)}, m, false},
      {"eq float", Eq{"one_f", Json(1.0)}, m, true},
      {"eq negative", Eq{"neg", Json(int64_t{-3})}, m, true},
      {"bool is not an integer", Eq{"b", Json(1u)}, m, false},
      {"eq bool", Eq{"b", Json(true)}, m, true},
      {"eq null", Eq{"n", Json(nullptr)}, m, true},
      {"eq whole array", Eq{"arr", Json::parse(R"(["a", 1])")}, m, true},
      {"array element is not equality", Eq{"arr", Json("a")}, m, false},
      {"eq object", Eq{"obj", Json::parse(R"({"k": [1, 2]})")}, m, true},
      {"object with float inside differs", Eq{"obj", Json::parse(R"({"k": [1.0, 2]})")}, m, false},
      {"missing field", Eq{"zz", Json(1u)}, m, false},
      {"dot is an ordinary key character", Eq{"a.b", Json(7u)}, m, true},
      {"big integers compare exactly", Eq{"big", Json(uint64_t{9007199254740992})}, m, false},
      {"ne missing selects", Ne{"zz", Json(1u)}, m, true},
      {"ne on integer against float", Ne{"i", Json(1.0)}, m, true},
      {"ne equal", Ne{"i", Json(1u)}, m, false},
      {"gt converts integers", Gt{"i", 0.5}, m, true},
      {"gte equal", Gte{"f", 1.5}, m, true},
      {"lt negative", Lt{"neg", -2.0}, m, true},
      {"lte big", Lte{"big", 9007199254740992.0}, m, true},
      {"comparison ignores strings", Gt{"s", -kInf}, m, false},
      {"comparison ignores booleans", Gte{"b", 0.0}, m, false},
      {"NaN threshold selects nothing", Lte{"i", kNaN}, m, false},
      {"NaN threshold in gte", Gte{"i", kNaN}, m, false},
      {"gte +inf", Gte{"f", kInf}, m, false},
      {"lte +inf", Lte{"f", kInf}, m, true},
      {"in hits", In{"s", {Json(1u), Json("cat")}}, m, true},
      {"in kind-aware", In{"i", {Json(1.0)}}, m, false},
      {"in empty", In{"s", {}}, m, false},
      {"in missing", In{"zz", {Json(nullptr)}}, m, false},
      {"contains substring", Contains{"s", "at"}, m, true},
      {"contains is case-sensitive", Contains{"s", "AT"}, m, false},
      {"contains empty needle on a string", Contains{"s", ""}, m, true},
      {"contains never searches arrays", Contains{"arr", "a"}, m, false},
      {"contains on a number", Contains{"i", ""}, m, false},
      {"empty and selects", And{}, m, true},
      {"empty or selects nothing", Or{}, m, false},
      {"and", And{{Eq{"s", Json("cat")}, Gt{"f", 1.0}}}, m, true},
      {"and stops at false", And{{Eq{"s", Json("dog")}, Gt{"f", 1.0}}}, m, false},
      {"or", Or{{Eq{"s", Json("dog")}, Gt{"f", 1.0}}}, m, true},
      {"not", MetadataFilter::negate(Eq{"s", Json("cat")}), m, false},
      {"double not", MetadataFilter::negate(MetadataFilter::negate(Eq{"s", Json("cat")})), m, true},
      {"not of empty and", MetadataFilter::negate(And{}), m, false},
      {"not inside and", And{{MetadataFilter::negate(Eq{"zz", Json(1u)})}}, m, true},
      {"non-object metadata has no fields", Eq{"i", Json(1u)}, Json::array({1}), false},
      {"ne on non-object metadata", Ne{"i", Json(1u)}, Json("text"), true},
  };
}

TEST(MetadataFilter, MatchesOneRecord) {
  // Each case is built fresh from match_cases and judged on its own record.
  for (const MatchCase& c : match_cases()) {
    EXPECT_EQ(c.filter.matches(c.metadata), c.expected) << c.name;
  }
}

// Each pass wraps the previous filter in one more negation. The Eq alone matches, so after i
// negations the result is true only when i is even.
TEST(MetadataFilter, NegationChainsInvertByTheirParity) {
  MetadataFilter f = Eq{"x", Json(1u)};
  for (int i = 1; i <= 9; ++i) {
    f = MetadataFilter::negate(std::move(f));
    EXPECT_EQ(f.matches(Json::parse(R"({"x": 1})")), i % 2 == 0) << i;
  }
}

TEST(JsonValuesEqual, NumbersCompareWithinTheirKind) {
  // The same value held as unsigned and as signed is equal. -1 differs from the largest uint64
  // even though both share a 64-bit pattern.
  EXPECT_TRUE(json_values_equal(Json(uint64_t{5}), Json(int64_t{5})));
  EXPECT_FALSE(json_values_equal(Json(int64_t{-1}), Json(std::numeric_limits<uint64_t>::max())));
  // Doubles follow IEEE comparison: -0.0 equals 0.0 and NaN never equals itself. An empty object
  // is not an empty array, and objects with different keys differ.
  EXPECT_TRUE(json_values_equal(Json(-0.0), Json(0.0)));
  EXPECT_FALSE(json_values_equal(Json(kNaN), Json(kNaN)));
  EXPECT_FALSE(json_values_equal(Json::object(), Json::array()));
  EXPECT_FALSE(json_values_equal(Json::parse(R"({"a": 1})"), Json::parse(R"({"b": 1})")));
}

}  // namespace
}  // namespace vellox
