/*
 * Tests the metadata index's filter answers against a plain scan of the records. Fixture indexes
 * each record under its slot and scans with the filter's own record predicate as ground truth.
 * evaluate_candidates either answers nothing, or gives slots flagged exact (equal to the scan) or
 * not exact (a superset of it). evaluate_bitmap must give a result exactly when the candidates are
 * exact. Further tests fix the field-kind rule, removal, the stored form's round trip, and numeric
 * range edges at zero, infinity and NaN.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellox/metadata/metadata_filter.h"
#include "vellox/metadata/metadata_index.h"
#include "vellox/metadata/metadata_index_bytes.h"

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

// Walks the bitmap with its cursor into a vector; the ascending order matches scan(), which both
// the equality checks and std::includes rely on.
std::vector<uint32_t> to_vector(const Bitmap& b) {
  std::vector<uint32_t> out;
  for (BitmapCursor c(b); c.has_value(); c.advance()) out.push_back(c.value());
  return out;
}

// Slots 0..n-1 with the given metadata.
struct Fixture {
  // The records stay beside the index so scan() can recompute the truth; a test that rewrites a
  // record must update both.
  std::vector<Json> records;
  MetadataIndex index;

  explicit Fixture(std::vector<Json> metadata) : records(std::move(metadata)) {
    for (uint32_t slot = 0; slot < records.size(); ++slot) index.index_json(slot, records[slot]);
  }

  // Ground truth: each record tested directly with the filter, giving slots in ascending order.
  std::vector<uint32_t> scan(const MetadataFilter& f) const {
    std::vector<uint32_t> out;
    for (uint32_t slot = 0; slot < records.size(); ++slot) {
      if (f.matches(records[slot])) out.push_back(slot);
    }
    return out;
  }
};

Json parse(const char* text) { return Json::parse(text); }

TEST(MetadataIndex, AnswersExactlyWhatTheRecordPredicateAnswers) {
  // Slot 5 holds x as a string and b as a number after earlier slots fixed x as numeric and b as
  // boolean, so those values are not indexed. Slots 6 and 7 hold an array value and a non-object
  // record, which create no entries.
  const Fixture f({
      parse(R"({"x": 1, "s": "a", "b": true})"),
      parse(R"({"x": 1.0, "s": "b", "b": false})"),
      parse(R"({"x": -2, "s": "a"})"),
      parse(R"({"x": 9007199254740993, "s": 5})"),  // rounds to the key of 2^53
      parse(R"({"x": 9007199254740992, "s": null})"),
      parse(R"({"x": "7", "b": 1})"),  // not indexed: x, b are of other kinds
      parse(R"({"y": [1, 2]})"),
      parse(R"([1, 2])"),
  });
  // answered says whether evaluate_candidates gives anything; exact says whether those slots are
  // the whole truth rather than a superset.
  struct Case {
    const char* name;
    MetadataFilter filter;
    bool answered;
    bool exact;
  };
  // Eq on x with the integer 1 matches only slot 0, and with 1.0 only slot 1, so integer and float
  // keys stay apart. An And takes its answerable children and is inexact if any child is not; an
  // Or gives nothing if any child is unanswerable. An empty And answers nothing while an empty Or
  // is exactly empty. An And whose answered children intersect to nothing is exact even beside
  // Contains, since no slot is left to check.
  const std::vector<Case> cases = {
      {"integer equality leaves out the float", Eq{"x", Json(1u)}, true, true},
      {"float equality leaves out the integer", Eq{"x", Json(1.0)}, true, true},
      {"exact big integer leaves out its rounded neighbour",
       Eq{"x", Json(uint64_t{9007199254740992})}, true, true},
      {"inexact big integer is left to the predicate", Eq{"x", Json(uint64_t{9007199254740993})},
       false, false},
      {"absent value of the field's kind is exactly empty", Eq{"s", Json("zz")}, true, true},
      {"absent field is exactly empty", Eq{"never", Json(3u)}, true, true},
      {"value of another kind than the field", Eq{"x", Json("7")}, false, false},
      {"null is never indexed", Eq{"s", Json(nullptr)}, false, false},
      {"arrays are never indexed", Eq{"y", Json::parse("[1, 2]")}, false, false},
      {"boolean", Eq{"b", Json(false)}, true, true},
      {"number on a boolean field", Eq{"b", Json(1u)}, false, false},
      {"gte", Gte{"x", 1.0}, true, true},
      {"gt", Gt{"x", 1.0}, true, true},
      {"lt", Lt{"x", 1.0}, true, true},
      {"lte", Lte{"x", 1.0}, true, true},
      {"gte +inf", Gte{"x", kInf}, true, true},
      {"lte +inf", Lte{"x", kInf}, true, true},
      {"lt NaN", Lt{"x", kNaN}, true, true},
      {"lte NaN", Lte{"x", kNaN}, true, true},
      {"comparison on a keyword field", Gt{"s", 0.0}, false, false},
      {"comparison on an absent field", Gt{"never", 0.0}, true, true},
      {"in of indexed values", In{"s", {Json("a"), Json("zz")}}, true, true},
      {"in with null", In{"s", {Json("a"), Json(nullptr)}}, false, false},
      {"in with a list", In{"y", {Json::parse("[1, 2]")}}, false, false},
      {"in with a number on a keyword field", In{"s", {Json(5u)}}, false, false},
      {"in empty", In{"s", {}}, true, true},
      {"and of answers", And{{Eq{"s", Json("a")}, Gte{"x", 0.0}}}, true, true},
      {"and with an unanswerable child narrows", And{{Eq{"s", Json("a")}, Ne{"x", Json(1u)}}}, true,
       false},
      {"and with only unanswerable children", And{{Ne{"x", Json(1u)}}}, false, false},
      {"empty and", And{}, false, false},
      {"and that intersects to nothing is exact",
       And{{Eq{"s", Json("b")}, Eq{"x", Json(1u)}, Contains{"s", "b"}}}, true, true},
      {"or", Or{{Eq{"s", Json("b")}, Eq{"x", Json(-2)}}}, true, true},
      {"or of candidates", Or{{And{{Eq{"s", Json("a")}, Contains{"s", "a"}}}, Eq{"b", Json(true)}}},
       true, false},
      {"or with an unanswerable child", Or{{Eq{"s", Json("b")}, Ne{"x", Json(1u)}}}, false, false},
      {"empty or", Or{}, true, true},
      {"not", MetadataFilter::negate(Eq{"s", Json("a")}), false, false},
      {"contains", Contains{"s", "a"}, false, false},
  };
  for (const Case& c : cases) {
    const auto candidates = c.filter.evaluate_candidates(f.index);
    ASSERT_EQ(candidates.has_value(), c.answered) << c.name;
    const auto expected = f.scan(c.filter);
    // With no candidates the bitmap path must also decline, so neither entry point claims an
    // answer the other refuses.
    if (!candidates) {
      EXPECT_FALSE(c.filter.evaluate_bitmap(f.index)) << c.name;
      continue;
    }
    EXPECT_EQ(candidates->exact, c.exact) << c.name;
    const auto got = to_vector(candidates->slots);
    if (c.exact) {
      EXPECT_EQ(got, expected) << c.name;
      EXPECT_EQ(to_vector(*c.filter.evaluate_bitmap(f.index)), expected) << c.name;
    } else {
      // std::includes needs both sides sorted, which to_vector and scan() both give; an inexact
      // answer must also make evaluate_bitmap decline.
      EXPECT_TRUE(std::includes(got.begin(), got.end(), expected.begin(), expected.end()))
          << c.name;
      EXPECT_FALSE(c.filter.evaluate_bitmap(f.index)) << c.name;
    }
  }
}

// Random records, some of them rewritten, and random filters of every kind:
// every answer the index gives is exact or a true superset, whatever the mix
// of kinds in a field; and the index read back from its stored form gives
// the very same answers.
TEST(MetadataIndex, RandomFiltersAgreeWithTheRecordPredicate) {
  // Fixed seed so a failing trial number reproduces. pick(n) is rng() % n, so the nine cases of
  // random_value below are near-uniform.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto random_value = [&]() -> Json {
    switch (pick(9)) {
      // Either 2^53 or 2^53 + 1 as an integer, alongside case 8's 2^53 as a float, so one numeric
      // key collects values the predicate tells apart.
      case 7:  // 2^53 + 1 rounds to the key of 2^53
        return Json(uint64_t{9007199254740992} + static_cast<uint64_t>(pick(2)));
      case 8:
        return Json(9007199254740992.0);
      case 0:
        return Json(static_cast<uint64_t>(pick(5)));
      case 1:
        return Json(static_cast<double>(pick(5)));
      case 2:
        // Zero or a negative integer down to -2, so signed integers share keys with the unsigned
        // ones of case 0 at zero.
        return Json(static_cast<int64_t>(-pick(3)));
      case 3:
        return Json(std::string(1, static_cast<char>('a' + pick(4))));
      case 4:
        return Json(pick(2) == 0);
      case 5:
        return Json(nullptr);
      default:
        // Nulls and one-element arrays exercise the values the index never stores.
        return Json::array({pick(2)});
    }
  };
  auto random_record = [&] {
    Json m = Json::object();
    for (const char* field : {"p", "q", "r", "s"}) {
      // Each field is present with chance 3 in 4, so absent fields are common too.
      if (pick(4) != 0) m[field] = random_value();
    }
    return m;
  };
  // The first record fixes a kind for each field; later values mix kinds.
  std::vector<Json> records = {Json{{"p", 1}, {"q", 2.0}, {"r", true}, {"s", "a"}}};
  for (int i = 1; i < 400; ++i) records.push_back(random_record());
  Fixture f(std::move(records));
  // Every fifth slot, from 0, is removed with its old record and indexed again with a new one; the
  // record vector is updated too so scan() stays in step with the index.
  for (uint32_t slot = 0; slot < f.records.size(); slot += 5) {
    f.index.remove(slot, f.records[slot]);
    f.records[slot] = random_record();
    f.index.index_json(slot, f.records[slot]);
  }
  // The stored form is taken once, after all rewrites, and the index is not changed again, so both
  // copies must answer every trial identically.
  auto stored = metadata_index_to_bytes(f.index);
  ASSERT_TRUE(stored) << stored.error().message();
  auto restored = metadata_index_from_bytes(*stored);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->field_count(), f.index.field_count());
  auto leaf = [&]() -> MetadataFilter {
    // "z" is never written, covering filters on an absent field.
    const std::string field(1, "pqrsz"[pick(5)]);
    // One threshold in ten is NaN; the rest run -1.5 to 3.5 in steps of one, halfway between
    // integer keys. floor() below turns them into -2 to 3, so Gt and Lte also test boundaries that
    // sit on stored values.
    const double threshold = pick(10) == 0 ? kNaN : static_cast<double>(pick(6)) - 1.5;
    switch (pick(7)) {
      case 0:
        return Eq{field, random_value()};
      case 1:
        return Ne{field, random_value()};
      case 2:
        return Gte{field, threshold};
      case 3:
        return Lt{field, threshold};
      case 4:
        return Gt{field, std::floor(threshold)};
      case 5:
        return Lte{field, std::floor(threshold)};
      default:
        return In{field, {random_value(), random_value()}};
    }
  };
  for (int trial = 0; trial < 3000; ++trial) {
    MetadataFilter filter = leaf();
    // A leaf is wrapped in an And half the time and then in an Or a third of the time, mixing
    // answerable and unanswerable children.
    if (pick(2) == 0) filter = And{{std::move(filter), leaf()}};
    if (pick(3) == 0) filter = Or{{std::move(filter), leaf()}};
    const auto expected = f.scan(filter);
    const auto candidates = filter.evaluate_candidates(f.index);
    const auto candidates_restored = filter.evaluate_candidates(*restored);
    // The restored index must agree on whether, how exactly and with which slots it answers, not
    // just on correctness.
    ASSERT_EQ(candidates_restored.has_value(), candidates.has_value()) << "trial " << trial;
    if (!candidates) continue;
    ASSERT_EQ(candidates_restored->exact, candidates->exact) << "trial " << trial;
    ASSERT_EQ(candidates_restored->slots, candidates->slots) << "trial " << trial;
    const auto got = to_vector(candidates->slots);
    if (candidates->exact) {
      ASSERT_EQ(got, expected) << "trial " << trial;
    } else {
      ASSERT_TRUE(std::includes(got.begin(), got.end(), expected.begin(), expected.end()))
          << "trial " << trial;
    }
  }
}

TEST(MetadataIndex, FieldKindIsFixedByTheFirstValue) {
  MetadataIndex index;
  // The first value, a string, makes x a keyword field; the number in slot 1 has another kind and
  // is not indexed, so only one term exists.
  index.index_json(0, parse(R"({"x": "a"})"));
  index.index_json(1, parse(R"({"x": 5})"));
  ASSERT_NE(index.get("x"), nullptr);
  // Index 0 of the field's variant is the keyword alternative.
  EXPECT_EQ(index.get("x")->index(), 0u);  // keyword
  EXPECT_EQ(std::get<KeywordIndex>(*index.get("x")).term_count(), 1u);
  // Nulls, arrays and objects create no field.
  index.index_json(2, parse(R"({"n": null, "l": [1], "o": {"a": 1}})"));
  EXPECT_EQ(index.field_count(), 1u);
  // A record that is not an object adds nothing, not even a field.
  index.index_json(3, Json("not an object"));
  EXPECT_EQ(index.field_count(), 1u);
}

TEST(MetadataIndex, RemovalTakesTheSlotOutOfItsOwnPostingsOnly) {
  MetadataIndex index;
  const Json a = parse(R"({"s": "a", "n": 1, "f": 2.5, "b": true, "big": 9007199254740993})");
  const Json b = parse(R"({"s": "a", "n": 1, "f": 2.5, "b": false})");
  index.index_json(0, a);
  index.index_json(1, b);
  // Removal needs the record as it was indexed; every value of slot 0 is taken out of its own
  // posting, so the Or over all of them below keeps only slot 1.
  index.remove(0, a);
  // Gte on big covers slot 0's inexact big integer, whose only posting must also be emptied.
  const MetadataFilter all_of_a = Or{{Eq{"s", Json("a")}, Eq{"n", Json(1u)}, Eq{"f", Json(2.5)},
                                      Eq{"b", Json(true)}, Gte{"big", 0.0}}};
  EXPECT_EQ(to_vector(*all_of_a.evaluate_bitmap(index)), std::vector<uint32_t>{1});
  index.remove(1, b);
  // Emptied terms and entries are dropped; the fields and their kinds stay.
  EXPECT_EQ(std::get<KeywordIndex>(*index.get("s")).term_count(), 0u);
  EXPECT_EQ(std::get<NumericIndex>(*index.get("n")).entry_count(), 0u);
  // Five fields remain: s, n, f, b and big, though their postings are empty.
  EXPECT_EQ(index.field_count(), 5u);
  EXPECT_TRUE(all_of_a.evaluate_bitmap(index)->isEmpty());
  // A value of the wrong kind was never indexed, so removing it is a no-op.
  index.index_json(2, parse(R"({"s": "a"})"));
  // The stored value is "a", while the record passed to remove holds 3 under s; that number was
  // never indexed, so slot 2 keeps its "a" posting.
  index.remove(2, parse(R"({"s": 3})"));
  EXPECT_EQ(to_vector(*MetadataFilter(Eq{"s", Json("a")}).evaluate_bitmap(index)),
            std::vector<uint32_t>{2});
}

TEST(NumericIndex, RangesAreInclusiveWhereAskedAndTreatZerosAsOne) {
  NumericIndex index;
  // -0.0 in slot 0 and integer 0 in slot 1 share the zero range, while 1e308 and -5 sit far out on
  // either side.
  index.insert(Json(-0.0), 0);
  index.insert(Json(0u), 1);
  index.insert(Json(1e308), 2);
  index.insert(Json(-5), 3);
  // The range [0, 0] is inclusive at both ends and takes both zeros; the next range reaches up to
  // the largest double and still holds 1e308.
  EXPECT_EQ(to_vector(index.get_range(0.0, 0.0)), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(to_vector(index.get_range(1e308, std::numeric_limits<double>::max())),
            std::vector<uint32_t>{2});
  // A low bound above the high bound gives an empty result, not an error.
  EXPECT_TRUE(index.get_range(1.0, 0.0).isEmpty());
  // less_than and greater_than are strict: both zeros are left out either way, and -0.0 as a bound
  // acts as 0. No value is greater than NaN.
  EXPECT_EQ(to_vector(index.less_than(0.0)), std::vector<uint32_t>{3});
  EXPECT_EQ(to_vector(index.greater_than(-0.0)), std::vector<uint32_t>{2});
  EXPECT_TRUE(index.greater_than(kNaN).isEmpty());
  // Equality keeps the kinds apart: float 0.0 finds the float -0.0 in slot 0 but not the integer
  // 0, and integer 0 finds only slot 1.
  EXPECT_EQ(to_vector(*index.get_eq(Json(0.0))), std::vector<uint32_t>{0});
  EXPECT_EQ(to_vector(*index.get_eq(Json(0u))), std::vector<uint32_t>{1});
}

}  // namespace
}  // namespace vellox
