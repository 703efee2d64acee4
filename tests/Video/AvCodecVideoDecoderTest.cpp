#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include "KelvarinPlatform/Linux/AvCodecVideoDecoder.h"

namespace kelvarin::platform {
namespace {

// libavcodec's errors land on the statuses the decoder's failure accounting was written for: broken data
// closes the key-frame gate, trouble with the decoder itself counts towards the switch.
TEST(AvCodecVideoDecoderTest, MapsLibavcodecErrorsOntoDecoderStatuses) {
  struct Case {
    int averror;
    int status;
  };
  const Case cases[] = {
      {AVERROR_INVALIDDATA, VideoDecodeStatus::badData},
      {AVERROR_PATCHWELCOME, VideoDecodeStatus::unsupportedData},
      {AVERROR(ENOSYS), VideoDecodeStatus::unsupportedData},
      {AVERROR(EAGAIN), VideoDecodeStatus::notReady},
      {AVERROR(EBUSY), VideoDecodeStatus::notReady},
      {AVERROR(ENOMEM), VideoDecodeStatus::malfunction},
      {AVERROR(EIO), VideoDecodeStatus::malfunction},
      {AVERROR_EXTERNAL, VideoDecodeStatus::malfunction},
  };
  for (const Case& c : cases) EXPECT_EQ(AvCodecVideoDecoder::statusFor(c.averror), c.status) << c.averror;
}

}  // namespace
}  // namespace kelvarin::platform
