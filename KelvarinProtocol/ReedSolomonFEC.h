#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// Systematic erasure code over GF(2^8) (polynomial 0x11D, generator 2) with a Cauchy parity matrix:
// parity row p has the coefficients 1 / ((k + p) XOR j) for data shard j. From any k of the k + m
// shards the missing data shards can be rebuilt. Pure functions over two lookup tables built once
// per process; the bulk multiply-accumulate runs on ISA-L's vector code.
class ReedSolomonGF256 {
 public:
  // k + m must stay below this: the Cauchy construction needs k + m distinct field elements.
  static constexpr int maxShardCount = 255;

  static std::uint8_t expTable(int index);    // 0 ... 511
  static std::uint8_t logTable(int value);    // 0 ... 255 (log of 0 is 0 and never used)

  static std::uint8_t multiply(std::uint8_t a, std::uint8_t b);
  // Precondition: b != 0 (gives 0 when broken).
  static std::uint8_t divide(std::uint8_t a, std::uint8_t b);
  // Precondition: a != 0 (gives 0 when broken).
  static std::uint8_t inverse(std::uint8_t a);
  // 1 / ((dataCount + parityIndex) XOR dataIndex). Valid for dataIndex < dataCount and
  // dataCount + parityIndex <= 255, where the XOR is never 0.
  static std::uint8_t cauchyCoefficient(int parityIndex, int dataIndex, int dataCount);

  // m parity shards of the first shard's length, or an empty list when k is 0, m <= 0, k + m >= 256,
  // the first shard is empty or another shard is shorter than the first.
  static std::vector<Bytes> encodeParity(const std::vector<Bytes>& dataShards, int parityCount);

  // The k data shards with every absent one rebuilt, or nothing when k is 0, shardSize <= 0, too few
  // usable parity shards exist, or a present shard is shorter than shardSize. Parity shards are used
  // lowest index first; those of another length than shardSize and those whose index has no Cauchy
  // row (k + p > 255) are skipped.
  static std::optional<std::vector<Bytes>> reconstruct(const std::vector<std::optional<Bytes>>& dataShards,
                                                       const std::map<int, Bytes>& parityShards, int shardSize);

  // Gauss-Jordan inversion of the n x n row-major matrix `a` (destroyed) into `inverseOut`
  // (n x n). False when the matrix is singular.
  static bool invertMatrix(std::span<std::uint8_t> a, std::span<std::uint8_t> inverseOut, int n);

  // ---- Buffer-level forms used by the packetizer and the reassembler (no allocation once warm) ----

  // Writes parity.size() parity shards of shardSize bytes from data.size() data shards, each at least
  // shardSize bytes long. False (nothing written) when the shape is out of range.
  static bool encodeParity(std::span<const std::uint8_t* const> data, std::size_t shardSize,
                           std::span<std::uint8_t* const> parity);

  struct ParityShard {
    int index = 0;
    ByteView bytes;
  };
  // Rebuilds the absent data shards (null entries of `data`; present ones hold at least shardSize
  // bytes) into `rebuilt`, one buffer of shardSize bytes per absent shard in ascending index order.
  // `parity` must be in ascending index order. Only the missing shards are solved for (an e x e
  // system for e absent shards), which gives exactly what inverting the full k x k system gives.
  static bool reconstructMissing(std::span<const std::uint8_t* const> data, std::span<const ParityShard> parity,
                                 std::size_t shardSize, std::span<std::uint8_t* const> rebuilt);
};

}  // namespace kelvarin
