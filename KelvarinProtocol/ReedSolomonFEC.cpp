/*
 * Computes parity shards and rebuilds lost data shards, using small lookup tables for matrix work
 * and ISA-L for the bulk bytes. Encoding and recovery take their coefficients from the same Cauchy
 * formula, so both sides agree without exchanging a matrix. The overloads that take Bytes check
 * the shapes, allocate the outputs and pass raw pointers to the buffer-level forms. Recovery sorts
 * shards into missing and present, inverts a matrix sized by the missing ones, and folds the
 * result into one decoding matrix for a single pass over the data. Encode tables and scratch space
 * are per thread, so no locks are needed.
 */
#include "KelvarinProtocol/ReedSolomonFEC.h"

#include <isa-l.h>

#include <algorithm>
#include <array>
#include <cassert>

namespace kelvarin {
namespace {

// ISA-L's own arithmetic uses this same polynomial. Changing it here alone would make the
// coefficients disagree with the bulk passes.
constexpr unsigned fieldPolynomial = 0x11D;
constexpr int fieldOrder = 255;  // number of non-zero elements
// ISA-L expands every coefficient into this many bytes of lookup tables.
constexpr std::size_t isalTableBytesPerCoefficient = 32;
// Encode tables kept per thread for the most recent (k, m) shapes; a stream uses one or two.
constexpr std::size_t encodeTableCacheSize = 8;

// The exp table runs past one cycle so that the sum of two logs, at most 254 + 254 = 508, can
// index it without a modulo.
struct FieldTables {
  std::array<std::uint8_t, 2 * 256> exp{};
  std::array<std::uint8_t, 256> log{};
};

constexpr FieldTables makeFieldTables() {
  FieldTables t;
  unsigned x = 1;
  for (int i = 0; i < fieldOrder; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    // Brings the value back to eight bits: 0x80 doubles to 0x100, which becomes 0x1D.
    if (x & 0x100) x ^= fieldPolynomial;
  }
  // Repeats the cycle, so exp[255] is 1 again; inverse(1) reads that entry.
  for (int i = fieldOrder; i < 512; ++i) t.exp[i] = t.exp[i - fieldOrder];
  return t;
}

// Built at compile time, so "once per process" and thread safety come for free.
constexpr FieldTables fieldTables = makeFieldTables();

// A lastUse of 0 marks an entry never filled. Filled entries are stamped from 1 upwards, so empty
// ones are taken before a live shape is evicted.
struct EncodeTables {
  int k = 0;
  int m = 0;
  std::uint64_t lastUse = 0;
  std::vector<std::uint8_t> tables;
};

// ISA-L tables for the parity rows of (k, m), built on first use and reused by this thread.
const std::uint8_t* encodeTablesFor(int k, int m) {
  // The returned pointer lasts only until this thread reuses the entry for another shape, so it
  // must be used at once and not stored or handed to another thread.
  thread_local std::array<EncodeTables, encodeTableCacheSize> cache;
  thread_local std::uint64_t useCounter = 0;
  thread_local std::vector<std::uint8_t> coefficients;
  ++useCounter;
  EncodeTables* victim = &cache[0];
  for (EncodeTables& entry : cache) {
    if (entry.k == k && entry.m == m) {
      entry.lastUse = useCounter;
      return entry.tables.data();
    }
    if (entry.lastUse < victim->lastUse) victim = &entry;
  }
  coefficients.resize(static_cast<std::size_t>(k) * m);
  // One row of k coefficients per parity shard, the row-major order ec_init_tables expects. The
  // data shards need no rows because they are sent unchanged.
  for (int p = 0; p < m; ++p) {
    for (int j = 0; j < k; ++j) coefficients[p * k + j] = ReedSolomonGF256::cauchyCoefficient(p, j, k);
  }
  victim->k = k;
  victim->m = m;
  victim->lastUse = useCounter;
  victim->tables.resize(isalTableBytesPerCoefficient * k * m);
  ec_init_tables(k, m, coefficients.data(), victim->tables.data());
  return victim->tables.data();
}

// Scratch space for recovery, reused by each thread so a recovery allocates nothing once warm.
struct RecoveryScratch {
  std::vector<int> missing;
  std::vector<int> present;
  // These point into the caller's parity span and mean nothing once the call that filled them
  // returns.
  std::vector<const ReedSolomonGF256::ParityShard*> rows;
  std::vector<std::uint8_t> cauchy;       // e x e: parity rows by missing columns
  std::vector<std::uint8_t> cauchyInverse;
  std::vector<std::uint8_t> presentRows;  // e x (k - e): parity rows by present columns
  std::vector<std::uint8_t> decode;       // e x k: the decoding rows over [parity..., present data...]
  std::vector<std::uint8_t> tables;
  std::vector<std::uint8_t*> sources;
  std::vector<std::uint8_t*> outputs;
};

}  // namespace

// An index outside the table throws std::out_of_range; a negative one becomes a huge size_t and is
// caught the same way.
std::uint8_t ReedSolomonGF256::expTable(int index) { return fieldTables.exp.at(static_cast<std::size_t>(index)); }
std::uint8_t ReedSolomonGF256::logTable(int value) { return fieldTables.log.at(static_cast<std::size_t>(value)); }

std::uint8_t ReedSolomonGF256::multiply(std::uint8_t a, std::uint8_t b) {
  // Zero has no logarithm, and its table entry is the same 0 as for 1. Without this test, 0 times
  // b would come out as b.
  if (a == 0 || b == 0) return 0;
  return fieldTables.exp[fieldTables.log[a] + fieldTables.log[b]];
}

std::uint8_t ReedSolomonGF256::divide(std::uint8_t a, std::uint8_t b) {
  assert(b != 0 && "division by zero in GF(256)");
  if (a == 0 || b == 0) return 0;
  // Division subtracts logs. For 1 / 2 that is 0 - 1 = -1, which wraps to 254, and exp[254] is
  // 0x8E, the inverse of 2.
  int index = int{fieldTables.log[a]} - int{fieldTables.log[b]};
  if (index < 0) index += fieldOrder;
  return fieldTables.exp[index];
}

std::uint8_t ReedSolomonGF256::inverse(std::uint8_t a) {
  assert(a != 0 && "zero has no inverse in GF(256)");
  if (a == 0) return 0;
  return fieldTables.exp[fieldOrder - fieldTables.log[a]];
}

std::uint8_t ReedSolomonGF256::cauchyCoefficient(int parityIndex, int dataIndex, int dataCount) {
  // With four data shards, parity row 0 and data shard 1 give inverse(4 XOR 1) = inverse(5). Since
  // dataCount shifts the row, recovery must use the same shard count as encoding or it computes
  // other coefficients.
  return inverse(static_cast<std::uint8_t>(((dataCount + parityIndex) ^ dataIndex) & 0xFF));
}

bool ReedSolomonGF256::invertMatrix(std::span<std::uint8_t> a, std::span<std::uint8_t> inverseOut, int n) {
  const auto size = static_cast<std::size_t>(n);
  if (a.size() < size * size || inverseOut.size() < size * size) return false;
  // The output starts as the identity. Every row operation on `a` is repeated on it, so it holds
  // the inverse once `a` has become the identity.
  std::fill_n(inverseOut.begin(), size * size, std::uint8_t{0});
  for (std::size_t i = 0; i < size; ++i) inverseOut[i * size + i] = 1;
  auto row = [size](std::span<std::uint8_t> m, std::size_t r) { return m.subspan(r * size, size); };
  for (std::size_t i = 0; i < size; ++i) {
    // Any non-zero element will do as pivot: field arithmetic is exact, so there is no rounding
    // error to keep small.
    std::size_t pivot = i;
    while (pivot < size && a[pivot * size + i] == 0) ++pivot;
    // On this return both matrices are left partly reduced, so the caller must not use either.
    if (pivot == size) return false;
    if (pivot != i) {
      std::swap_ranges(row(a, pivot).begin(), row(a, pivot).end(), row(a, i).begin());
      std::swap_ranges(row(inverseOut, pivot).begin(), row(inverseOut, pivot).end(), row(inverseOut, i).begin());
    }
    if (const std::uint8_t diagonal = a[i * size + i]; diagonal != 1) {
      const std::uint8_t scale = inverse(diagonal);
      for (auto& v : row(a, i)) v = multiply(v, scale);
      for (auto& v : row(inverseOut, i)) v = multiply(v, scale);
    }
    for (std::size_t t = 0; t < size; ++t) {
      // The factor is copied first because the loop below overwrites this element when c reaches
      // i. Subtraction in this field is XOR, so adding the scaled pivot row clears the column.
      const std::uint8_t f = a[t * size + i];
      if (t == i || f == 0) continue;
      for (std::size_t c = 0; c < size; ++c) {
        a[t * size + c] ^= multiply(f, a[i * size + c]);
        inverseOut[t * size + c] ^= multiply(f, inverseOut[i * size + c]);
      }
    }
  }
  return true;
}

bool ReedSolomonGF256::encodeParity(std::span<const std::uint8_t* const> data, std::size_t shardSize,
                                    std::span<std::uint8_t* const> parity) {
  const int k = static_cast<int>(data.size());
  const int m = static_cast<int>(parity.size());
  // Rejecting empty shapes here also keeps encodeTablesFor from matching an unused cache entry,
  // whose k and m are both 0.
  if (k == 0 || m == 0 || data.size() + parity.size() > maxShardCount || shardSize == 0) return false;
  // ISA-L takes non-const source pointers but only reads them.
  ec_encode_data(static_cast<int>(shardSize), k, m, const_cast<std::uint8_t*>(encodeTablesFor(k, m)),
                 const_cast<std::uint8_t**>(data.data()), const_cast<std::uint8_t**>(parity.data()));
  return true;
}

std::vector<Bytes> ReedSolomonGF256::encodeParity(const std::vector<Bytes>& dataShards, int parityCount) {
  const std::size_t k = dataShards.size();
  if (k == 0 || parityCount <= 0 || k + static_cast<std::size_t>(parityCount) > maxShardCount ||
      dataShards[0].empty()) {
    return {};
  }
  const std::size_t length = dataShards[0].size();
  std::vector<const std::uint8_t*> sources;
  sources.reserve(k);
  for (const Bytes& shard : dataShards) {
    // A longer shard is accepted, but only its first `length` bytes enter the parity.
    if (shard.size() < length) return {};
    sources.push_back(shard.data());
  }
  std::vector<Bytes> parity(static_cast<std::size_t>(parityCount), Bytes(length));
  std::vector<std::uint8_t*> outputs;
  outputs.reserve(parity.size());
  for (Bytes& shard : parity) outputs.push_back(shard.data());
  // The result needs no check, because the tests above already exclude the shapes that the
  // buffer-level form refuses.
  encodeParity(sources, length, outputs);
  return parity;
}

bool ReedSolomonGF256::reconstructMissing(std::span<const std::uint8_t* const> data,
                                          std::span<const ParityShard> parity, std::size_t shardSize,
                                          std::span<std::uint8_t* const> rebuilt) {
  thread_local RecoveryScratch s;
  const int k = static_cast<int>(data.size());
  s.missing.clear();
  s.present.clear();
  for (int j = 0; j < k; ++j) (data[j] ? s.present : s.missing).push_back(j);
  const int e = static_cast<int>(s.missing.size());
  // Tested before the early success below, so output buffers passed when nothing is missing count
  // as a mismatch.
  if (rebuilt.size() != s.missing.size()) return false;
  if (e == 0) return true;
  if (shardSize == 0) return false;

  // The lowest usable parity indices, as a full k x k solve would pick them.
  s.rows.clear();
  for (const ParityShard& shard : parity) {
    if (static_cast<int>(s.rows.size()) == e) break;
    if (shard.index < 0 || k + shard.index > maxShardCount || shard.bytes.size() != shardSize) continue;
    s.rows.push_back(&shard);
  }
  // Each parity shard supplies one equation, so e unknown shards need e of them.
  if (static_cast<int>(s.rows.size()) < e) return false;

  // With the present shards known, parity row p gives  C[p][X] . d_X = parity_p + C[p][Y] . d_Y,
  // so d_X = B^-1 . [I | C[P][Y]] applied to [parity P..., present data Y...], where B = C[P][X].
  const auto eu = static_cast<std::size_t>(e);
  const std::size_t presentCount = s.present.size();
  s.cauchy.resize(eu * eu);
  s.cauchyInverse.resize(eu * eu);
  for (int r = 0; r < e; ++r) {
    for (int c = 0; c < e; ++c) s.cauchy[r * eu + c] = cauchyCoefficient(s.rows[r]->index, s.missing[c], k);
  }
  // Distinct parity indices always give an invertible Cauchy matrix. A repeated index gives two
  // equal rows and ends here.
  if (!invertMatrix(s.cauchy, s.cauchyInverse, e)) return false;

  // Columns are the chosen parity shards, then the present data shards. With k = 4 and shards 1
  // and 3 missing, the matrix is 2 x 4 over [parity, parity, data 0, data 2]; the sources below
  // must be listed in that same order.
  s.decode.assign(eu * static_cast<std::size_t>(k), 0);
  for (int r = 0; r < e; ++r) {
    std::copy_n(&s.cauchyInverse[r * eu], eu, &s.decode[r * static_cast<std::size_t>(k)]);
  }
  if (presentCount > 0) {
    // The e x (k - e) product B^-1 . C[P][Y], itself one small ISA-L pass over the rows of C[P][Y].
    s.presentRows.resize(eu * presentCount);
    for (int r = 0; r < e; ++r) {
      for (std::size_t c = 0; c < presentCount; ++c) {
        s.presentRows[r * presentCount + c] = cauchyCoefficient(s.rows[r]->index, s.present[c], k);
      }
    }
    s.tables.resize(isalTableBytesPerCoefficient * eu * eu);
    ec_init_tables(e, e, s.cauchyInverse.data(), s.tables.data());
    s.sources.resize(eu);
    s.outputs.resize(eu);
    for (std::size_t r = 0; r < eu; ++r) {
      // Each matrix row plays the part of a shard presentCount bytes long, and the product lands
      // directly in `decode`, to the right of the inverse.
      s.sources[r] = &s.presentRows[r * presentCount];
      s.outputs[r] = &s.decode[r * static_cast<std::size_t>(k) + eu];
    }
    ec_encode_data(static_cast<int>(presentCount), e, e, s.tables.data(), s.sources.data(), s.outputs.data());
  }

  s.tables.resize(isalTableBytesPerCoefficient * eu * static_cast<std::size_t>(k));
  ec_init_tables(k, e, s.decode.data(), s.tables.data());
  s.sources.resize(static_cast<std::size_t>(k));
  for (int r = 0; r < e; ++r) s.sources[r] = const_cast<std::uint8_t*>(s.rows[r]->bytes.data());
  for (std::size_t c = 0; c < presentCount; ++c) s.sources[eu + c] = const_cast<std::uint8_t*>(data[s.present[c]]);
  ec_encode_data(static_cast<int>(shardSize), k, e, s.tables.data(), s.sources.data(),
                 const_cast<std::uint8_t**>(rebuilt.data()));
  return true;
}

std::optional<std::vector<Bytes>> ReedSolomonGF256::reconstruct(const std::vector<std::optional<Bytes>>& dataShards,
                                                                 const std::map<int, Bytes>& parityShards,
                                                                 int shardSize) {
  if (dataShards.empty() || shardSize <= 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(shardSize);
  std::vector<const std::uint8_t*> sources;
  sources.reserve(dataShards.size());
  std::size_t missingCount = 0;
  for (const auto& shard : dataShards) {
    if (shard && shard->size() < length) return std::nullopt;
    // Null marks an absent shard. A present one holds at least one byte here, so its pointer
    // cannot be mistaken for that mark.
    sources.push_back(shard ? shard->data() : nullptr);
    if (!shard) ++missingCount;
  }
  std::vector<Bytes> result;
  result.reserve(dataShards.size());
  if (missingCount == 0) {
    // Present shards are copied whole and may be longer than shardSize, while rebuilt ones have
    // exactly that length.
    for (const auto& shard : dataShards) result.push_back(*shard);
    return result;
  }
  std::vector<ParityShard> parity;
  parity.reserve(parityShards.size());
  // The map iterates by ascending index, the order reconstructMissing requires.
  for (const auto& [index, shard] : parityShards) parity.push_back({index, shard});
  std::vector<Bytes> rebuilt(missingCount, Bytes(length));
  std::vector<std::uint8_t*> outputs;
  outputs.reserve(missingCount);
  for (Bytes& shard : rebuilt) outputs.push_back(shard.data());
  if (!reconstructMissing(sources, parity, length, outputs)) return std::nullopt;
  auto next = rebuilt.begin();
  // Rebuilt shards come in ascending order of missing index, so taking the next one at each gap
  // puts it in its own place.
  for (const auto& shard : dataShards) result.push_back(shard ? *shard : std::move(*next++));
  return result;
}

}  // namespace kelvarin
