/*
 * Turns frames into the bytes of WebSocket text messages, gathered so that one write can send
 * many. RunBytes::add puts down a header, then an answer's text or an event's shared text between
 * its id and tail. Small parts land in one growing buffer and are remembered by offset, while
 * large texts are remembered by address. The frames must therefore stay alive and unchanged until
 * the write of buffers() is done.
 */
#include "ws_server/frames.h"

#include <algorithm>
#include <charconv>

namespace corvanta::daemon::ws_server {

EventTail EventTail::of(std::optional<std::uint64_t> seq) {
  EventTail tail;
  if (seq) {
    constexpr std::string_view open = ",\"seq\":";
    char* at = std::copy(open.begin(), open.end(), tail.bytes.data());
    // Cannot run out of room: 7 bytes of opening and at most 20 digits leave the last of the 28
    // for the brace. For 42 the size becomes 10.
    at = std::to_chars(at, tail.bytes.data() + tail.bytes.size() - 1, *seq).ptr;
    *at++ = '}';
    tail.size = static_cast<std::uint8_t>(at - tail.bytes.data());
  }
  return tail;
}

std::size_t text_frame_header(std::size_t size, unsigned char* out) {
  out[0] = 0x81;
  if (size <= 125) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  // The length goes high byte first: 300 gives 126, 1, 44.
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  const auto wide = static_cast<std::uint64_t>(size);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(wide >> (56 - 8 * i));
  return 10;
}

void RunBytes::clear() {
  copied_.clear();
  pieces_.clear();
  buffers_.clear();
}

void RunBytes::add(const Frame& frame) {
  unsigned char header[10];
  copy({reinterpret_cast<const char*>(header), text_frame_header(frame.size(), header)});
  if (frame.body) {
    copy(kEventIdOpen);
    copy({frame.id.data(), frame.id.size()});
    copy(kEventPayloadOpen);
    add_text(*frame.body);
    copy(frame.tail.view());
  } else {
    add_text(frame.text);
  }
}

const std::vector<boost::asio::const_buffer>& RunBytes::buffers() {
  buffers_.clear();
  for (const Piece& p : pieces_) {
    // Offsets become addresses only here, because an append to copied_ may have moved its storage.
    buffers_.emplace_back(p.at ? p.at : copied_.data() + p.offset, p.size);
  }
  return buffers_;
}

void RunBytes::copy(std::string_view bytes) {
  // A new piece starts only after a referenced text, so neighbouring copies go out as one buffer.
  if (pieces_.empty() || pieces_.back().at) pieces_.push_back(Piece{nullptr, copied_.size(), 0});
  copied_.append(bytes);
  pieces_.back().size += bytes.size();
}

void RunBytes::add_text(std::string_view text) {
  if (text.size() <= kRunCopyBytes) {
    copy(text);
  } else {
    pieces_.push_back(Piece{text.data(), 0, text.size()});
  }
}

}  // namespace corvanta::daemon::ws_server
