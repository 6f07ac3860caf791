// WebSocket frames (RFC 6455, section 5.2): writing one, and reading them
// from a byte stream as it arrives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvex {

// The header of the WebSocket frame being received, as a frame reader and the
// server's `get_ws_message_state` report it.
struct WsMessageState {
  bool final = false;
  int reserved = 0;  // RSV1..RSV3 as bits 2..0
  int opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t body_length = 0;
  std::uint64_t body_remain = 0;
};

// One frame: FIN, RSV1..3 (bits 2..0 of `reserved`), the opcode, the masking
// key when `mask` is not null, the payload length and the payload (masked
// when a key is given).
std::string make_ws_frame(bool final, int reserved, int opcode, const std::uint8_t* mask, std::string_view body);

// Reads frames from the bytes fed to it, in any split. For each frame:
// `on_header` once, `on_body` for each piece of payload (unmasked), then
// `on_complete`. A callback's non-zero result, or a length beyond
// `max_frame_length`, stops the reader for good (`feed` returns false).
class WsFrameReader {
 public:
  std::function<int(const WsMessageState&)> on_header;
  std::function<int(const std::uint8_t*, std::size_t)> on_body;
  std::function<int()> on_complete;
  std::uint64_t max_frame_length = UINT64_MAX;

  bool feed(const std::uint8_t* data, std::size_t size);
  // The frame being read (body_remain counts down); false between frames.
  bool current(WsMessageState& state) const;

 private:
  bool finish_header();

  std::array<std::uint8_t, 14> head_{};
  std::size_t head_size_ = 0;
  bool in_body_ = false;
  bool failed_ = false;
  std::uint64_t mask_offset_ = 0;
  WsMessageState state_;
};

}  // namespace korvex
