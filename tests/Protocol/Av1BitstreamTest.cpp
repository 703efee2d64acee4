#include <gtest/gtest.h>

#include "KelvarinProtocol/Av1Bitstream.h"

namespace kelvarin {
namespace {

// Writes fields MSB first, as the AV1 syntax reads them.
struct BitWriter {
  std::vector<bool> bits;
  void put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1u);
  }
  Bytes finish() {
    put(1, 1);  // trailing one bit
    while (bits.size() % 8) bits.push_back(false);
    Bytes out(bits.size() / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) {
      if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    return out;
  }
};

// A full (not reduced) sequence header: profile 0, one operating point at level 13 (tier coded),
// timing info, 10-bit 4:2:0 with BT.2020/PQ colour, chroma sample position 1.
Bytes fullSequenceHeader() {
  BitWriter w;
  w.put(0, 3);           // seq_profile
  w.put(0, 1);           // still_picture
  w.put(0, 1);           // reduced_still_picture_header
  w.put(1, 1);           // timing_info_present_flag
  w.put(1, 32);          // num_units_in_display_tick
  w.put(60, 32);         // time_scale
  w.put(1, 1);           // equal_picture_interval
  w.put(1, 1);           // uvlc 0 (num_ticks_per_picture_minus_1)
  w.put(0, 1);           // decoder_model_info_present_flag
  w.put(0, 1);           // initial_display_delay_present_flag
  w.put(0, 5);           // operating_points_cnt_minus_1
  w.put(0, 12);          // operating_point_idc
  w.put(13, 5);          // seq_level_idx
  w.put(1, 1);           // seq_tier
  w.put(10, 4);          // frame_width_bits_minus_1
  w.put(10, 4);          // frame_height_bits_minus_1
  w.put(1919, 11);       // max_frame_width_minus_1
  w.put(1079, 11);       // max_frame_height_minus_1
  w.put(0, 1);           // frame_id_numbers_present_flag
  w.put(0, 3);           // 128x128, filter intra, intra edge
  w.put(0, 4);           // interintra, masked, warped, dual filter
  w.put(1, 1);           // enable_order_hint
  w.put(0, 2);           // jnt_comp, ref_frame_mvs
  w.put(1, 1);           // seq_choose_screen_content_tools → SELECT
  w.put(1, 1);           // seq_choose_integer_mv
  w.put(6, 3);           // order_hint_bits_minus_1
  w.put(0, 3);           // superres, cdef, restoration
  w.put(1, 1);           // high_bitdepth
  w.put(0, 1);           // mono_chrome
  w.put(1, 1);           // color_description_present_flag
  w.put(9, 8);           // BT.2020 primaries
  w.put(16, 8);          // PQ
  w.put(9, 8);           // BT.2020 NCL
  w.put(0, 1);           // color_range
  w.put(1, 2);           // chroma_sample_position
  w.put(0, 1);           // separate_uv_delta_q
  w.put(0, 1);           // film_grain_params_present
  const Bytes payload = w.finish();
  Bytes obu{0x0A, static_cast<std::uint8_t>(payload.size())};
  obu.insert(obu.end(), payload.begin(), payload.end());
  return obu;
}

TEST(Av1BitstreamTest, ParsesObusAndStripsTemporalDelimiters) {
  const Bytes sequence = fullSequenceHeader();
  Bytes sample{0x12, 0x00};  // temporal delimiter
  sample.insert(sample.end(), sequence.begin(), sequence.end());
  const Bytes frame{0x32, 0x03, 1, 2, 3};
  sample.insert(sample.end(), frame.begin(), frame.end());

  const auto obus = Av1Bitstream::parseObus(sample);
  ASSERT_TRUE(obus);
  ASSERT_EQ(obus->size(), 3u);
  EXPECT_EQ((*obus)[0].type, Av1Bitstream::kObuTemporalDelimiter);
  EXPECT_EQ((*obus)[1].type, Av1Bitstream::kObuSequenceHeader);
  EXPECT_EQ((*obus)[2].payload.size(), 3u);

  Bytes expected = sequence;
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(Av1Bitstream::stripTemporalDelimiters(sample), expected);
}

TEST(Av1BitstreamTest, RejectsMalformedObus) {
  const Bytes bad[] = {
      {0x32, 0x05, 1, 2},                                      // size past the end
      {0x92, 0x00},                                            // forbidden bit
      {0x36},                                                  // extension byte missing
      {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // leb128 longer than 8 bytes
      {0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},                    // size above 32 bits
  };
  for (const Bytes& b : bad) EXPECT_FALSE(Av1Bitstream::parseObus(b)) << b.size();
  // An OBU without a size field takes the rest.
  const auto last = Av1Bitstream::parseObus(Bytes{0x30, 7, 8});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at(0).payload.size(), 2u);
}

TEST(Av1BitstreamTest, ConfigurationRecordFromSequenceHeader) {
  const Bytes sequence = fullSequenceHeader();
  Bytes sample{0x12, 0x00};
  sample.insert(sample.end(), sequence.begin(), sequence.end());
  const auto header = Av1Bitstream::parseSequenceHeader(ByteView(sequence).subspan(2));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->seqLevelIdx0, 13);
  EXPECT_EQ(header->seqTier0, 1);
  EXPECT_TRUE(header->highBitdepth);
  EXPECT_EQ(header->maxFrameWidth, 1920u);
  EXPECT_EQ(header->maxFrameHeight, 1080u);

  const auto record = Av1Bitstream::configurationRecord(sample);
  ASSERT_TRUE(record);
  Bytes expected{0x81, 0x0D, 0b1100'1101, 0x00};  // tier 1, 10-bit, 4:2:0, position 1
  expected.insert(expected.end(), sequence.begin(), sequence.end());
  EXPECT_EQ(*record, expected);

  EXPECT_FALSE(Av1Bitstream::configurationRecord(Bytes{0x12, 0x00, 0x32, 0x01, 9}));  // no sequence header
  Bytes truncated = sequence;
  truncated.resize(8);
  truncated[1] = 6;
  EXPECT_FALSE(Av1Bitstream::configurationRecord(truncated));
}

}  // namespace
}  // namespace kelvarin
