// Feeds arbitrary bytes to the parsers of peer-supplied video: length-prefixed samples (every length
// field size, valid or not), Annex-B splitting and repacking, AV1 OBUs, sequence headers and av1C records.
// Whatever a converter accepts must be consistent with what it was given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KelvarinProtocol/Av1Bitstream.h"
#include "KelvarinProtocol/H26xBitstream.h"

namespace {

using kelvarin::Av1Bitstream;
using kelvarin::ByteView;
using kelvarin::Bytes;
using kelvarin::H26xBitstream;
using kelvarin::VideoCodec;

void check(bool condition) {
  if (!condition) std::abort();
}

void fuzzLengthPrefixed(ByteView data, int field) {
  const auto annexB = H26xBitstream::lengthPrefixedToAnnexB(data, field);
  if (!annexB) return;
  // Every accepted sample grows by the start codes only, and its NAL units survive a split and a repack.
  check(annexB->size() >= data.size());
  const auto units = H26xBitstream::splitAnnexB(*annexB);
  for (VideoCodec codec : {VideoCodec::h264, VideoCodec::h265}) {
    const auto sample = H26xBitstream::packSample(codec, *annexB);
    check(H26xBitstream::lengthPrefixedToAnnexB(sample.data, 4).has_value() || sample.data.empty());
    check(sample.parameterSets.size() <= units.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  for (int field : {0, 1, 2, 3, 4}) fuzzLengthPrefixed(bytes, field);

  for (ByteView nal : H26xBitstream::splitAnnexB(bytes)) check(!nal.empty() && nal.back() != 0);

  if (const auto obus = Av1Bitstream::parseObus(bytes)) {
    std::size_t total = 0;
    for (const auto& obu : *obus) total += obu.bytes.size();
    check(total == size);
    const auto stripped = Av1Bitstream::stripTemporalDelimiters(bytes);
    check(stripped && stripped->size() <= size);
    if (const auto record = Av1Bitstream::configurationRecord(bytes)) check(record->size() > 4 && (*record)[0] == 0x81);
  }
  Av1Bitstream::parseSequenceHeader(bytes);

  std::vector<Bytes> sets;
  for (ByteView nal : H26xBitstream::splitAnnexB(bytes)) sets.emplace_back(nal.begin(), nal.end());
  H26xBitstream::parameterSetsToAnnexB(sets);
  return 0;
}
