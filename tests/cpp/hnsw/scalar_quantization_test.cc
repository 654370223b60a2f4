/*
 * Tests 8-bit scalar quantization from training to search. Training picks one scale and offset for
 * all components from percentiles of every component it samples. Codes are rounded and clamped
 * into 0..255. Quantized storage holds vectors back until the 256th arrives, then trains and
 * encodes every node at once. Code distances are estimated against a prepared query. Graphs built
 * over quantized storage, by sequential inserts or by a parallel build, must search about as well
 * as float graphs.
 */
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph_test_util.h"
#include "vellox/distance/kernels.h"
#include "vellox/hnsw/hnsw_index.h"
#include "vellox/hnsw/node_storage.h"
#include "vellox/hnsw/scalar_params.h"
#include "vellox/hnsw/sq8_distance.h"

namespace vellox::hnsw {
namespace {

using test_util::clustered_vectors;
using test_util::rows;

// Only m and ef_construction are overridden; every other field keeps the HNSWParams default.
HNSWParams params_with_m(size_t m) {
  HNSWParams params;
  params.m = m;
  params.ef_construction = 100;
  return params;
}

// Quantized storage holding `data` (row-major, d floats per node).
NodeStorage quantized_storage(const std::vector<float>& data, size_t d) {
  // Each set_vector(i, ...) follows the allocate_node that created node i, so node ids match row
  // order. EXPECT_TRUE records a failure in the calling test but lets the loop go on, so one bad
  // row does not hide the rest.
  NodeStorage storage = NodeStorage::create_sq8(d, 8);
  const auto vectors = rows(data, d);
  for (uint32_t i = 0; i < vectors.size(); ++i) {
    storage.allocate_node();
    EXPECT_TRUE(storage.set_vector(i, vectors[i]).has_value());
  }
  return storage;
}

// Each refusal must come back as an error with its exact message. The last check pins the
// dimension boundary: 65,536 is refused while 65,535 is accepted.
TEST(ScalarParamsTest, TrainingRefusesWhatItCannotMap) {
  const std::vector<float> three(3, 1.0f);
  const std::vector<float> four(4, 1.0f);
  const std::vector<float> wide(65536, 1.0f);
  struct Case {
    std::vector<std::span<const float>> vectors;
    std::string message;
  };
  const Case cases[] = {
      {{}, "Need at least one vector to train"},
      {{three, four}, "All vectors must have same dimensions"},
      {{wide}, "SQ8 quantization supports at most 65,535 dimensions"},
  };
  // Each case must fail on its own, and an empty input must be refused rather than trained into a
  // degenerate range.
  for (const Case& c : cases) {
    const auto trained = ScalarParams::train_with_percentiles(c.vectors);
    ASSERT_FALSE(trained.has_value()) << c.message;
    EXPECT_EQ(trained.error().message(), c.message);
  }
  const std::vector<float> widest(65535, 1.0f);
  const std::vector<std::span<const float>> ok{widest};
  EXPECT_TRUE(ScalarParams::train_with_percentiles(ok).has_value());
}

// All 2,048 sampled components equal 3, so the percentile range is zero wide. Training replaces it
// with a range one unit wide centred on the value. The offset is 3 - 0.5 = 2.5 and the scale is
// 1/255, which puts 3 in the middle of the code range.
TEST(ScalarParamsTest, IdenticalComponentsGetAUnitRangeAndCode127) {
  const std::vector<float> v(8, 3.0f);
  const std::vector<std::span<const float>> vectors(256, v);
  const auto params = *ScalarParams::train_with_percentiles(vectors);
  EXPECT_EQ(params.scale, 1.0f / 255.0f);
  EXPECT_EQ(params.offset, 2.5f);
  EXPECT_EQ(params.dimensions, 8u);
  // 0.5 * (1 / scale) is 127.49999 in 32-bit float.
  for (const uint8_t code : params.quantize(v)) EXPECT_EQ(code, 127);
}

// Training pools components across vectors. The two halves together hold each of 0..999 once, so
// the percentiles are 10 and 990. The range is (990 - 10) / 255 wide per step.
TEST(ScalarParamsTest, PercentilesBoundTheCodes) {
  // 1000 components 0, 1, ..., 999: the 1st percentile is 10, the 99th 990.
  std::vector<float> values(1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(999 - i);
  const std::vector<std::span<const float>> vectors{std::span<const float>(values).first(500),
                                                    std::span<const float>(values).last(500)};
  const auto params = *ScalarParams::train_with_percentiles(vectors);
  EXPECT_EQ(params.offset, 10.0f);
  EXPECT_EQ(params.scale, 980.0f / 255.0f);
  // 5 lies below the offset and clamps to 0, and 995 lies above the top and clamps to 255.
  // Decoding 255 gives 10 + 255 * 980/255, which is off from 990 by float rounding, hence
  // EXPECT_NEAR.
  const std::vector<float> probe{5.0f, 10.0f, 995.0f, 990.0f};
  EXPECT_EQ(params.quantize(probe), (std::vector<uint8_t>{0, 0, 255, 255}));
  const auto decoded = params.dequantize(std::vector<uint8_t>{0, 255});
  EXPECT_EQ(decoded[0], 10.0f);
  EXPECT_NEAR(decoded[1], 990.0f, 1e-3f);
}

TEST(ScalarParamsTest, LargeInputsAreSampledEveryStepthComponent) {
  // 201 000 components: every second one is sampled. Even positions hold
  // values in [0, 1), odd ones 1e6, so only sampling keeps the range small.
  const size_t d = 201;
  std::vector<float> data(1000 * d);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = i % 2 == 0 ? static_cast<float>(i % 1000) / 1000.0f : 1e6f;
  }
  const auto params = *ScalarParams::train_with_percentiles(rows(data, d));
  // offset + 255 * scale is the top of the trained range. If any 1e6 component had been sampled,
  // the 99th percentile would pull the top far past 1.
  EXPECT_LT(params.offset + 255.0f * params.scale, 1.0f);
}

TEST(ScalarParamsTest, QuantizingRoundsHalvesAwayFromZeroAndClamps) {
  // Dimension 6, scale 1 and offset 0 make each code the value itself rounded. So 2.5 goes to 3,
  // not 2, 254.5 goes to 255, -3 clamps to 0 and 300 clamps to 255.
  const ScalarParams unit{6, 1.0f, 0.0f};
  const std::vector<float> values{0.5f, 1.5f, 2.5f, 254.5f, -3.0f, 300.0f};
  EXPECT_EQ(unit.quantize(values), (std::vector<uint8_t>{1, 2, 3, 255, 0, 255}));
  // The prepared query's sum adds up its codes, 516 here. Its norm_sq comes from the raw floats,
  // not from the codes.
  const auto prep = unit.prepare_query(values);
  EXPECT_EQ(prep.sum, 1 + 2 + 3 + 255 + 0 + 255);
  EXPECT_EQ(prep.norm_sq, norm_squared(values.data(), values.size()));
}

// With 255 vectors stored, nothing is trained yet, and prepare_query refuses to build a query.
// Setting node 255 triggers training and empties the buffer. It also encodes the earlier 255 nodes
// with the same params.
TEST(ScalarQuantizationTest, StorageTrainsAtThe256thVector) {
  const size_t d = 16;
  const auto data = clustered_vectors(256, d, 4, 5);
  const std::vector<float> first255(data.begin(), data.end() - d);
  NodeStorage storage = quantized_storage(first255, d);
  EXPECT_FALSE(storage.is_sq8_trained());
  EXPECT_FALSE(storage.prepare_query(rows(data, d)[0]).has_value());
  storage.allocate_node();
  ASSERT_TRUE(storage.set_vector(255, rows(data, d)[255]).has_value());
  ASSERT_TRUE(storage.is_sq8_trained());
  EXPECT_TRUE(storage.training_buffer().empty());
  const ScalarParams params = *storage.sq8_params();
  for (uint32_t id : {0u, 100u, 255u}) {
    const auto original = rows(data, d)[id];
    const auto codes = storage.quantized_vector(id);
    EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()), params.quantize(original));
    // Each node keeps its code sum and a squared norm taken from its decoded vector, not its
    // original floats.
    EXPECT_EQ(storage.sq8_sums()[id], code_sum(codes));
    const auto decoded = *storage.get_dequantized(id);
    EXPECT_EQ(storage.norm_squared_of(id), norm_squared(decoded.data(), d));
    for (size_t j = 0; j < d; ++j) {
      // Inside the trained range a code is within half a step of the value.
      if (original[j] >= params.offset && original[j] <= params.offset + 255 * params.scale) {
        EXPECT_LE(std::abs(decoded[j] - original[j]), 0.5f * params.scale + 1e-6f);
      }
    }
  }
}

// 300 vectors are enough to train. Each query is a node's decoded vector, so its codes match the
// stored ones exactly, and the remaining error comes from arithmetic alone. Both tolerances scale
// with the size of the vectors involved.
TEST(ScalarQuantizationTest, QuantizedDistanceEstimatesTheSquaredDistance) {
  const size_t d = 32;
  const auto data = clustered_vectors(300, d, 6, 6);
  const NodeStorage storage = quantized_storage(data, d);
  ASSERT_TRUE(storage.is_sq8_trained());
  const Sq8Codes codes(storage);
  for (uint32_t id = 0; id < 300; id += 37) {
    const auto own = *storage.get_dequantized(id);
    // Against itself: close to 0, possibly slightly negative.
    const auto prep = *storage.prepare_query(own);
    EXPECT_NEAR(codes.distance(prep, id), 0.0f, 1e-4f * storage.norm_squared_of(id));
    // Against another node: the squared distance between decoded vectors.
    const uint32_t other = (id + 1) % 300;
    const auto decoded = *storage.get_dequantized(other);
    const float exact = l2_distance_squared(own.data(), decoded.data(), d);
    EXPECT_NEAR(codes.distance(prep, other), exact, 1e-3f + 1e-4f * exact);
  }
}

// Sequential inserts (training at the 256th) and a parallel build both give
// quantized graphs whose searches find the exact neighbours about as well as
// float graphs do.
TEST(ScalarQuantizationTest, QuantizedGraphsRecallLikeFloatGraphs) {
  const size_t dim = 32;
  const auto data = clustered_vectors(3000, dim, 30, 7);
  const auto queries = clustered_vectors(50, dim, 30, 7);
  // Passing true makes the index quantized; the 256th insert trains it.
  auto sequential = *HNSWIndex::create(dim, params_with_m(12), Metric::L2, true);
  for (const auto& v : rows(data, dim)) ASSERT_TRUE(sequential.insert(v).has_value());
  const auto parallel =
      *HNSWIndex::build_parallel(dim, params_with_m(12), Metric::L2, true, rows(data, dim));
  const auto float_graph =
      *HNSWIndex::build_parallel(dim, params_with_m(12), Metric::L2, false, rows(data, dim));
  // The float graph's recall is the baseline. Both quantized graphs may fall at most 0.1 below it.
  const double float_recall = test_util::recall_at_k(float_graph, data, queries, dim, 10, 64);
  for (const HNSWIndex* index : {&std::as_const(sequential), &parallel}) {
    ASSERT_TRUE(index->storage().is_sq8_trained());
    test_util::expect_graph_invariants(*index);
    EXPECT_GE(test_util::recall_at_k(*index, data, queries, dim, 10, 64), float_recall - 0.1);
  }
}

// With 300 vectors, a node stored before training (0), the one that triggers it (255) and one
// after (299) must all hold the codes of the final params.
TEST(ScalarQuantizationTest, ParallelBuildOf300TrainsAfterThe256th) {
  const size_t dim = 8;
  const auto data = clustered_vectors(300, dim, 10, 8);
  const auto index =
      *HNSWIndex::build_parallel(dim, params_with_m(8), Metric::L2, true, rows(data, dim));
  ASSERT_TRUE(index.storage().is_sq8_trained());
  const ScalarParams params = *index.storage().sq8_params();
  for (uint32_t id : {0u, 255u, 299u}) {
    const auto codes = index.storage().quantized_vector(id);
    EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()),
              params.quantize(rows(data, dim)[id]));
  }
}

// A query equal to a node's decoded vector can give a code distance estimate just below zero. The
// search must still report a non-negative number, never NaN.
TEST(ScalarQuantizationTest, NearDuplicateHitsReportZeroNotNaN) {
  const size_t dim = 16;
  const auto data = clustered_vectors(400, dim, 4, 9);
  const auto index =
      *HNSWIndex::build_parallel(dim, params_with_m(8), Metric::L2, true, rows(data, dim));
  for (uint32_t id = 0; id < 400; id += 13) {
    const auto decoded = *index.storage().get_dequantized(id);
    const auto hits = index.search(decoded, 1, 32);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_FALSE(std::isnan(hits[0].distance));
    EXPECT_GE(hits[0].distance, 0.0f);
  }
}

}  // namespace
}  // namespace vellox::hnsw
