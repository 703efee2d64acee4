/*
 * Converts H.264 and H.265 data between start-code form (Annex B) and length-prefixed form. Going
 * in, packSample splits the stream, sets parameter sets aside, drops access unit delimiters and
 * prefixes the remaining units with their length. Going out, the two ToAnnexB functions put a
 * 4-byte start code before each unit and give nothing at all on malformed input, not a partial
 * result.
 */
#include "KelvarinProtocol/H26xBitstream.h"

#include "KelvarinProtocol/BigEndian.h"

namespace kelvarin {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

constexpr int kH264TypeMask = 0x1F;
constexpr int kH264Sps = 7, kH264Pps = 8, kH264Aud = 9;
constexpr int kHevcVps = 32, kHevcSps = 33, kHevcPps = 34, kHevcAud = 35;

// Index of the first byte after the next 00 00 01 at or after `from`, or size when there is none.
std::size_t nextStartCodeEnd(ByteView s, std::size_t from) {
  for (std::size_t i = from; i + 2 < s.size(); ++i) {
    // A byte above 1 fits nowhere in 00 00 01, so with the loop's own ++i the search moves three
    // bytes on.
    if (s[i + 2] > 1) {
      i += 2;  // no start code can end at i + 2 or earlier
    } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      return i + 3;
    }
  }
  return s.size();
}

void appendAnnexB(Bytes& out, ByteView nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

// The views point into `stream` and are valid only as long as its bytes are. Bytes before the
// first start code are skipped.
std::vector<ByteView> H26xBitstream::splitAnnexB(ByteView stream) {
  std::vector<ByteView> units;
  std::size_t begin = nextStartCodeEnd(stream, 0);
  while (begin < stream.size()) {
    const std::size_t next = nextStartCodeEnd(stream, begin);
    // For 00 00 01 67 42 00 00 00 01 65, begin is 3 and next is 9, so end starts at 6 and the zero
    // trim makes it 5: the unit is 67 42.
    std::size_t end = next == stream.size() ? stream.size() : next - 3;
    // A NAL unit never ends in a zero byte: zeros here belong to the next (4-byte) start code.
    while (end > begin && stream[end - 1] == 0) --end;
    if (end > begin) units.push_back(stream.subspan(begin, end - begin));
    begin = next;
  }
  return units;
}

int H26xBitstream::nalType(VideoCodec codec, ByteView nal) {
  if (nal.empty()) return 0;
  // H.265 keeps the type in bits 1 to 6: 0x42 gives 33, an SPS. H.264 uses the low five bits: 0x67
  // gives 7, also an SPS.
  return codec == VideoCodec::h265 ? (nal[0] >> 1) & 0x3F : nal[0] & kH264TypeMask;
}

bool H26xBitstream::isParameterSet(VideoCodec codec, ByteView nal) {
  const int type = nalType(codec, nal);
  if (codec == VideoCodec::h265) return type == kHevcVps || type == kHevcSps || type == kHevcPps;
  return type == kH264Sps || type == kH264Pps;
}

bool H26xBitstream::isAccessUnitDelimiter(VideoCodec codec, ByteView nal) {
  return nalType(codec, nal) == (codec == VideoCodec::h265 ? kHevcAud : kH264Aud);
}

H26xBitstream::Sample H26xBitstream::packSample(VideoCodec codec, ByteView annexB) {
  Sample sample;
  sample.data.reserve(annexB.size() + 16);
  for (ByteView nal : splitAnnexB(annexB)) {
    if (isParameterSet(codec, nal)) {
      sample.parameterSets.emplace_back(nal.begin(), nal.end());
    } else if (!isAccessUnitDelimiter(codec, nal)) {
      // Kept as an index, not a pointer, because resize may move the buffer.
      const std::size_t at = sample.data.size();
      sample.data.resize(at + kSampleLengthFieldSize);
      BigEndian::write32(sample.data.data() + at, static_cast<std::uint32_t>(nal.size()));
      sample.data.insert(sample.data.end(), nal.begin(), nal.end());
    }
  }
  return sample;
}

std::optional<Bytes> H26xBitstream::lengthPrefixedToAnnexB(ByteView sample, int lengthFieldSize) {
  if (lengthFieldSize != 1 && lengthFieldSize != 2 && lengthFieldSize != 4) return std::nullopt;
  if (sample.empty()) return std::nullopt;
  const auto field = static_cast<std::size_t>(lengthFieldSize);
  Bytes out;
  // Each 1-byte length field grows into a 4-byte start code: at most 3 extra bytes per 2 input bytes.
  out.reserve(sample.size() + (field == 1 ? sample.size() * 2 : sample.size() / 2) + 4);
  std::size_t at = 0;
  while (at < sample.size()) {
    if (sample.size() - at < field) return std::nullopt;
    std::size_t length = 0;
    switch (lengthFieldSize) {
      case 1: length = sample[at]; break;
      case 2: length = BigEndian::read16(sample.data() + at); break;
      default: length = BigEndian::read32(sample.data() + at); break;
    }
    at += field;
    // Comparing with the bytes left, rather than adding length to at, cannot overflow.
    if (length == 0 || length > sample.size() - at) return std::nullopt;
    appendAnnexB(out, sample.subspan(at, length));
    at += length;
  }
  return out;
}

// An empty list gives empty bytes, not a failure.
std::optional<Bytes> H26xBitstream::parameterSetsToAnnexB(const std::vector<Bytes>& parameterSets) {
  if (parameterSets.size() > kMaxParameterSetCount) return std::nullopt;
  Bytes out;
  for (const Bytes& set : parameterSets) {
    if (set.empty() || set.size() > kMaxParameterSetSize) return std::nullopt;
    appendAnnexB(out, set);
  }
  return out;
}

}  // namespace kelvarin
