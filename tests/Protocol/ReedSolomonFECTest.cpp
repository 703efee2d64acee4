/*
 * Checks the GF(256) arithmetic, the Cauchy parity encoder and the erasure decoder against two
 * independent references: the ISA-L library and plain byte-by-byte loops written here. The field
 * tests come first in meaning, because the scalar loops call the same multiply, coefficient and
 * inversion functions as the class under test. Encoding is compared with scalarEncode, and
 * rebuilding with either the source data or scalarReconstruct. Each generator is seeded with a
 * constant, so a failing round or shape can be replayed.
 */
#include <gtest/gtest.h>
#include <isa-l.h>

#include <random>

#include "KelvarinProtocol/ReedSolomonFEC.h"

namespace kelvarin {
namespace {

using RS = ReedSolomonGF256;

// The cast keeps the low 8 bits of each generator output, so one draw is consumed per byte and the
// data depends on the order of calls.
Bytes randomBytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

std::vector<Bytes> randomShards(std::mt19937& rng, int k, std::size_t length) {
  std::vector<Bytes> shards;
  for (int i = 0; i < k; ++i) shards.push_back(randomBytes(rng, length));
  return shards;
}

// The parity loop exactly as written: one table multiply per byte.
std::vector<Bytes> scalarEncode(const std::vector<Bytes>& data, int m) {
  // The shard count and length come from the input, so data must hold at least one shard and no
  // shard may be shorter than the first. Refused shapes are therefore tested without this helper.
  const int k = static_cast<int>(data.size());
  const std::size_t L = data[0].size();
  std::vector<Bytes> parity(static_cast<std::size_t>(m), Bytes(L, 0));
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < k; ++j) {
      const std::uint8_t c = RS::cauchyCoefficient(i, j, k);
      // Addition in GF(256) is XOR, so parity[i] builds up as the sum over j of coefficient(i, j)
      // times data[j]. It has to start as zeros for the sum to be right.
      for (std::size_t b = 0; b < L; ++b) parity[i][b] ^= RS::multiply(c, data[j][b]);
    }
  }
  return parity;
}

// Recovery exactly as written: unit rows of present data, then the lowest parity rows, a full k x k
// inversion, and one combination per missing shard.
std::optional<std::vector<Bytes>> scalarReconstruct(const std::vector<std::optional<Bytes>>& data,
                                                    const std::map<int, Bytes>& parity, std::size_t L) {
  const int k = static_cast<int>(data.size());
  std::vector<std::uint8_t> matrix;
  // Entry r points to the shard that matrix row r describes. Rows and pointers must be appended
  // together, since the inverse is later applied in this order. The pointers refer to the caller's
  // shards, so nothing is copied.
  std::vector<const Bytes*> sources;
  for (int j = 0; j < k; ++j) {
    if (!data[j]) continue;
    // A present shard equals itself, so its equation is a unit row. With k = 3 and shard 1 lost,
    // the first two rows are 1 0 0 and 0 0 1.
    for (int c = 0; c < k; ++c) matrix.push_back(c == j ? 1 : 0);
    sources.push_back(&*data[j]);
  }
  for (const auto& [p, shard] : parity) {
    // The map iterates in ascending index order, so stopping at k sources picks the lowest usable
    // parity rows. This choice affects the result when parity shards contradict each other.
    if (static_cast<int>(sources.size()) == k) break;
    if (shard.size() != L || k + p > 255) continue;
    for (int c = 0; c < k; ++c) matrix.push_back(RS::cauchyCoefficient(p, c, k));
    sources.push_back(&shard);
  }
  // Fewer than k equations cannot determine k shards, and the matrix would not be square.
  if (static_cast<int>(sources.size()) != k) return std::nullopt;
  std::vector<std::uint8_t> inverse(matrix.size());
  if (!RS::invertMatrix(matrix, inverse, k)) return std::nullopt;
  std::vector<Bytes> out;
  for (int x = 0; x < k; ++x) {
    if (data[x]) {
      out.push_back(*data[x]);
      continue;
    }
    Bytes shard(L, 0);
    for (int j = 0; j < k; ++j) {
      // The matrix times the data gives the sources, so the inverse times the sources gives the
      // data. Row x of the inverse holds the weight of each source in shard x.
      const std::uint8_t c = inverse[x * k + j];
      // The test for c != 0 in the loop condition skips a source with no weight, whose products
      // would all be zero.
      for (std::size_t b = 0; b < L && c != 0; ++b) shard[b] ^= RS::multiply(c, (*sources[j])[b]);
    }
    out.push_back(std::move(shard));
  }
  return out;
}

TEST(ReedSolomonFECTest, FieldTablesAndArithmetic) {
  EXPECT_EQ(RS::expTable(0), 1);
  EXPECT_EQ(RS::expTable(1), 2);
  // Doubling 0x80 overflows the byte, and the reduction leaves 0x1D. That fixes the field
  // polynomial as 0x11D, and the product of 0x80 and 2 below shows the same step.
  EXPECT_EQ(RS::expTable(8), 0x1D);
  EXPECT_EQ(RS::expTable(255), 1);
  // The nonzero elements repeat with period 255, so exponent 300 wraps to 300 - 255 = 45.
  EXPECT_EQ(RS::expTable(300), RS::expTable(45));
  EXPECT_EQ(RS::logTable(2), 1);
  EXPECT_EQ(RS::inverse(1), 1);
  EXPECT_EQ(RS::multiply(0x80, 2), 0x1D);
  EXPECT_EQ(RS::multiply(0, 7), 0);
  EXPECT_EQ(RS::divide(0, 7), 0);
  // The same field as ISA-L's, on every pair.
  for (int a = 0; a < 256; ++a) {
    const auto ua = static_cast<std::uint8_t>(a);
    // Zero has no inverse, so it is left out here and as a divisor below, but it still takes part
    // as a factor and as a dividend.
    if (a != 0) {
      ASSERT_EQ(RS::inverse(ua), gf_inv(ua)) << a;
      ASSERT_EQ(RS::multiply(ua, RS::inverse(ua)), 1) << a;
    }
    for (int b = 0; b < 256; ++b) {
      const auto ub = static_cast<std::uint8_t>(b);
      ASSERT_EQ(RS::multiply(ua, ub), gf_mul(ua, ub)) << a << "*" << b;
      if (b != 0) {
        ASSERT_EQ(RS::multiply(RS::divide(ua, ub), ub), ua) << a << "/" << b;
      }
    }
  }
}

TEST(ReedSolomonFECTest, CauchyRowsMatchIsal) {
  constexpr int m = 8;
  // With 8 parity rows, k = 247 gives k + m = 255, the largest total that encodeParity accepts.
  for (int k = 1; k <= 247; ++k) {
    std::vector<std::uint8_t> a(static_cast<std::size_t>((k + m) * k));
    gf_gen_cauchy1_matrix(a.data(), k + m, k);
    for (int p = 0; p < m; ++p) {
      // ISA-L's matrix starts with k identity rows for the data, so parity row p sits at row k +
      // p.
      for (int j = 0; j < k; ++j) ASSERT_EQ(a[(k + p) * k + j], RS::cauchyCoefficient(p, j, k)) << k << "," << p;
    }
  }
}

TEST(ReedSolomonFECTest, EncodeMatchesScalarParityLoop) {
  std::mt19937 rng(7);
  const int ks[] = {1, 2, 3, 10, 17, 64, 117, 242};
  const int ms[] = {1, 2, 3, 8};
  // None of these lengths is a multiple of 16, so code that works in blocks of 16 bytes or more
  // also has to handle a remainder.
  const std::size_t lengths[] = {1, 15, 33, 1162};
  for (int k : ks) {
    for (int m : ms) {
      for (std::size_t L : lengths) {
        const auto data = randomShards(rng, k, L);
        ASSERT_EQ(RS::encodeParity(data, m), scalarEncode(data, m)) << k << "," << m << "," << L;
      }
    }
  }
}

TEST(ReedSolomonFECTest, EncodeRefusesShapesOutOfRange) {
  std::mt19937 rng(1);
  // The limit is k + m <= 255: 200 + 56 = 256 is refused with an empty result, while 200 + 55 =
  // 255 is encoded.
  EXPECT_TRUE(RS::encodeParity(randomShards(rng, 200, 4), 56).empty());
  EXPECT_EQ(RS::encodeParity(randomShards(rng, 200, 4), 55).size(), 55u);
  EXPECT_TRUE(RS::encodeParity({}, 2).empty());
  EXPECT_TRUE(RS::encodeParity(randomShards(rng, 3, 4), 0).empty());
  EXPECT_TRUE(RS::encodeParity(randomShards(rng, 3, 4), -1).empty());
  EXPECT_TRUE(RS::encodeParity({Bytes{}, Bytes{1}}, 2).empty());
  EXPECT_TRUE(RS::encodeParity({Bytes{1, 2}, Bytes{1}}, 2).empty());  // a shard shorter than the first
}

// Every pattern of lost data shards and available parity shards for small k and m.
TEST(ReedSolomonFECTest, RebuildsEveryErasurePattern) {
  std::mt19937 rng(3);
  for (int k = 1; k <= 6; ++k) {
    for (int m = 1; m <= 4; ++m) {
      const std::size_t L = 1 + rng() % 40;
      const auto data = randomShards(rng, k, L);
      const auto parity = RS::encodeParity(data, m);
      // Bit j of lost marks data shard j as missing, and bit p of available marks parity shard p
      // as received. With k = 6 and m = 4 this gives 64 x 16 combinations.
      for (int lost = 0; lost < (1 << k); ++lost) {
        for (int available = 0; available < (1 << m); ++available) {
          std::vector<std::optional<Bytes>> shards;
          for (int j = 0; j < k; ++j) shards.push_back(lost & (1 << j) ? std::nullopt : std::optional(data[j]));
          std::map<int, Bytes> parityShards;
          for (int p = 0; p < m; ++p) {
            if (available & (1 << p)) parityShards[p] = parity[p];
          }
          const auto result = RS::reconstruct(shards, parityShards, static_cast<int>(L));
          // Every square submatrix of a Cauchy matrix is invertible, so only the counts matter,
          // not which shards they are. Two lost shards with one parity shard must fail, while two
          // with any two parity shards must succeed. With nothing lost, zero parity is enough.
          if (std::popcount(static_cast<unsigned>(available)) >= std::popcount(static_cast<unsigned>(lost))) {
            ASSERT_TRUE(result.has_value()) << k << "," << m << " lost " << lost << " parity " << available;
            ASSERT_EQ(*result, data);
          } else {
            ASSERT_FALSE(result.has_value());
          }
        }
      }
    }
  }
}

// The e x e solve must give what the full k x k inversion gives, also for parity that does not
// belong to the data (a corrupted or forged packet).
TEST(ReedSolomonFECTest, MatchesFullInversionOnRandomAndInconsistentInput) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const int k = 1 + static_cast<int>(rng() % 60);
    const int m = 1 + static_cast<int>(rng() % 8);
    const std::size_t L = 2 + rng() % 100;
    const auto data = randomShards(rng, k, L);
    auto parity = RS::encodeParity(data, m);
    // In every third round one parity shard is replaced by noise of the right length. The rebuilt
    // data is then generally wrong, but both decoders must produce the same bytes, which requires
    // them to choose the same parity rows.
    if (round % 3 == 0) parity[rng() % m] = randomBytes(rng, L);
    std::vector<std::optional<Bytes>> shards(data.begin(), data.end());
    // Up to m + 1 shards may be dropped, so some rounds can lack enough parity and both sides must
    // then return nullopt. The draws below may hit the same index twice, so lose is an upper
    // bound.
    const int lose = 1 + static_cast<int>(rng() % std::min(k, m + 1));
    for (int i = 0; i < lose; ++i) shards[rng() % k].reset();
    std::map<int, Bytes> parityShards;
    for (int p = 0; p < m; ++p) {
      if (rng() % 4 != 0) parityShards[p] = parity[p];
    }
    ASSERT_EQ(RS::reconstruct(shards, parityShards, static_cast<int>(L)), scalarReconstruct(shards, parityShards, L))
        << "round " << round;
  }
}

TEST(ReedSolomonFECTest, ReconstructEdgeCases) {
  std::mt19937 rng(5);
  const auto data = randomShards(rng, 3, 8);
  const auto parity = RS::encodeParity(data, 2);

  // Nothing missing: the input comes back as it is, with or without parity.
  std::vector<std::optional<Bytes>> whole(data.begin(), data.end());
  EXPECT_EQ(RS::reconstruct(whole, {}, 8), data);

  std::vector<std::optional<Bytes>> oneLost = whole;
  oneLost[1].reset();
  EXPECT_FALSE(RS::reconstruct(oneLost, {{0, Bytes(7)}}, 8).has_value());  // only a wrong-length parity shard
  // The 7-byte shard at index 0 is passed over and index 1 is used instead, so one bad parity
  // shard does not spoil the recovery.
  EXPECT_EQ(RS::reconstruct(oneLost, {{0, Bytes(7)}, {1, parity[1]}}, 8), data);
  // No data shards at all counts as failure, although nothing is missing. A shard length of zero
  // is refused too.
  EXPECT_FALSE(RS::reconstruct({}, {}, 8).has_value());
  EXPECT_FALSE(RS::reconstruct(oneLost, {{0, parity[0]}}, 0).has_value());

  // Parity indices without a Cauchy row (k + p > 255) are skipped, never divided by zero.
  const auto wide = randomShards(rng, 250, 4);
  const auto wideParity = RS::encodeParity(wide, 5);
  std::vector<std::optional<Bytes>> wideLost(wide.begin(), wide.end());
  wideLost[17].reset();
  // With k = 250, index 6 gives 256 and is out of range, as is 300, so no usable parity is left.
  // Index 4 gives 254 and is enough to rebuild shard 17 in the next check.
  EXPECT_FALSE(RS::reconstruct(wideLost, {{6, Bytes(4, 9)}, {300, Bytes(4, 1)}}, 4).has_value());
  EXPECT_EQ(RS::reconstruct(wideLost, {{4, wideParity[4]}, {6, Bytes(4, 9)}}, 4), wide);
}

TEST(ReedSolomonFECTest, InvertMatrix) {
  // Two equal rows make the matrix singular, so inversion has to report false.
  std::vector<std::uint8_t> singular = {1, 2, 1, 2};
  std::vector<std::uint8_t> out(4);
  EXPECT_FALSE(RS::invertMatrix(singular, out, 2));

  std::mt19937 rng(9);
  const int n = 12;
  std::vector<std::uint8_t> a(n * n);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) a[r * n + c] = RS::cauchyCoefficient(r, c, n);
  }
  // The copy keeps the product check below independent of whatever invertMatrix leaves in its
  // input.
  const auto original = a;
  std::vector<std::uint8_t> inverse(n * n);
  ASSERT_TRUE(RS::invertMatrix(a, inverse, n));
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      std::uint8_t sum = 0;
      // Multiplies the original by the inverse, with XOR as the sum. The result must be the
      // identity: 1 on the diagonal and 0 elsewhere.
      for (int t = 0; t < n; ++t) sum ^= RS::multiply(original[r * n + t], inverse[t * n + c]);
      ASSERT_EQ(sum, r == c ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace kelvarin
