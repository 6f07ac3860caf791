/*
 * Encodes one WebSocket frame, and decodes frames incrementally. WsFrameReader gathers header
 * bytes one at a time in head_. Once the length and mask are known, it switches to body mode,
 * unmasking payload pieces and passing them on as they arrive. For each frame, the header, body
 * and completion callbacks run in that order. Any failure sets failed_, after which feed refuses
 * all input.
 */
#include "web/websocket_frame.h"

#include <algorithm>
#include <vector>

namespace korvex {

std::string make_ws_frame(bool final, int reserved, int opcode, const std::uint8_t* mask, std::string_view body) {
  std::string frame;
  // 14 is the largest header: 2 bytes, plus an 8-byte length, plus a 4-byte mask.
  frame.reserve(body.size() + 14);
  // FIN goes in bit 7, RSV in bits 6..4 and the opcode in the low nibble; a final frame with
  // opcode 1 gives 0x81.
  frame += static_cast<char>((final ? 0x80 : 0) | ((reserved & 7) << 4) | (opcode & 0x0f));
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  const std::uint64_t n = body.size();
  // Lengths below 126 fit in 7 bits. Lengths up to 65535 use 126 plus 2 big-endian bytes, and
  // longer ones use 127 plus 8; a 300-byte body gives 0x7e 0x01 0x2c.
  if (n < 126) {
    frame += static_cast<char>(mask_bit | n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  if (!mask) {
    frame += body;
    return frame;
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  // Body byte i is XORed with mask[i % 4].
  for (std::size_t i = 0; i < body.size(); ++i) frame += static_cast<char>(body[i] ^ mask[i % 4]);
  return frame;
}

bool WsFrameReader::current(WsMessageState& state) const {
  if (!in_body_) return false;
  state = state_;
  return true;
}

// The length limit is checked before on_header, so an oversized frame never reaches the handler. A
// zero-length frame completes here, because no body byte will arrive to finish it.
bool WsFrameReader::finish_header() {
  in_body_ = true;
  mask_offset_ = 0;
  if (state_.body_length > max_frame_length) return false;
  if (on_header && on_header(state_) != 0) return false;
  if (state_.body_length == 0) {
    in_body_ = false;
    if (on_complete && on_complete() != 0) return false;
  }
  return true;
}

bool WsFrameReader::feed(const std::uint8_t* data, std::size_t size) {
  if (failed_) return false;
  // Reused for each masked piece; on_body gets a pointer that is valid only during the call.
  std::vector<std::uint8_t> plain;
  while (size > 0) {
    if (!in_body_) {
      // The header is parsed only once the second byte shows how many bytes follow; a second byte
      // of 0xFE means masked with a 126 length, so need is 2+2+4=8. head_size_ is reset when the
      // header is complete, so head_ never exceeds 14 bytes.
      head_[head_size_++] = *data++;
      --size;
      if (head_size_ < 2) continue;
      const std::size_t length_bytes = (head_[1] & 0x7f) == 126 ? 2 : (head_[1] & 0x7f) == 127 ? 8 : 0;
      const bool masked = (head_[1] & 0x80) != 0;
      const std::size_t need = 2 + length_bytes + (masked ? 4 : 0);
      if (head_size_ < need) continue;
      state_ = {};
      state_.final = (head_[0] & 0x80) != 0;
      state_.reserved = (head_[0] >> 4) & 7;
      state_.opcode = head_[0] & 0x0f;
      state_.masked = masked;
      std::uint64_t length = head_[1] & 0x7f;
      if (length_bytes > 0) {
        length = 0;
        // The extended length is big-endian.
        for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | head_[2 + i];
      }
      if (masked) std::copy_n(head_.begin() + 2 + length_bytes, 4, state_.mask.begin());
      state_.body_length = length;
      state_.body_remain = length;
      head_size_ = 0;
      if (!finish_header()) {
        failed_ = true;
        return false;
      }
      continue;
    }
    // Takes the smaller of what is left in this call and what is left of the frame. Remaining
    // input then starts the next frame's header within the same loop.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, state_.body_remain));
    const std::uint8_t* piece = data;
    if (state_.masked) {
      plain.assign(data, data + take);
      // mask_offset_ carries the mask position across pieces and feed calls: after a 3-byte piece,
      // the next piece starts at mask[3].
      for (std::size_t i = 0; i < take; ++i) plain[i] ^= state_.mask[(mask_offset_ + i) % 4];
      piece = plain.data();
    }
    mask_offset_ += take;
    state_.body_remain -= take;
    data += take;
    size -= take;
    if (on_body && on_body(piece, take) != 0) {
      failed_ = true;
      return false;
    }
    if (state_.body_remain == 0) {
      in_body_ = false;
      if (on_complete && on_complete() != 0) {
        failed_ = true;
        return false;
      }
    }
  }
  return true;
}

}  // namespace korvex
