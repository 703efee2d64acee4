#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/ControlMessage.h"

// Frames of the control stream (and of the relay stream): a 4-byte big-endian body length, then the
// body. A body is the JSON of one message, or that JSON sealed once the session's keys are agreed.
namespace kelvarin::ControlCodec {

// The largest body, inclusive, on sending and on receiving.
inline constexpr std::uint32_t maxPayloadBytes = 8'388'608;
inline constexpr std::size_t headerBytes = 4;

// Bytes in, bytes out; may throw (the session's control encryption).
using SealFn = std::function<Bytes(ByteView)>;
using OpenFn = std::function<Bytes(ByteView)>;

// The frame of one body. Throws KelvarinError::messageTooLarge(N) for a body over the limit.
Bytes framePayload(ByteView body);

// The frame of the message's JSON, passed through `seal` first when one is given.
// Throws the JSON writer's EncodingError, the seal step's error or messageTooLarge.
Bytes encode(const ControlMessage& message, const SealFn& seal = {});

// One message from one frame body. Throws DecodingError.
ControlMessage decodePayload(ByteView body);

// The declared body length of the header at `header` (4 bytes). Throws KelvarinError::malformedFrame
// ("declared length L exceeds limit") when it is over the limit.
std::uint32_t checkedBodyLength(const std::uint8_t* header);

// Cuts every complete frame off the front of `buffer` and returns the bodies in arrival order; a
// trailing partial frame stays. An over-limit header fails at once with malformedFrame: the bodies of
// this call are lost (their frames stay removed) and the header stays at the buffer's front.
std::vector<Bytes> drainRaw(Bytes& buffer);

// drainRaw, then each body through `open` (when given) and the message reader. The first failure is
// thrown and the whole batch is lost. A receive loop that must keep the messages ahead of a bad frame
// uses FrameReader instead.
std::vector<ControlMessage> drain(Bytes& buffer, const OpenFn& open = {});

}  // namespace kelvarin::ControlCodec
