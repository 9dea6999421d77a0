#pragma once
// What a connection's writer puts on the socket: one message per `Frame`
// (an answer's text, or an event's text shared by every connection that
// gets it), and `RunBytes`, the bytes of a run of frames for one gathered
// write. Internal to the WebSocket server.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "corvanta/crypto/crypto.h"

namespace corvanta::daemon::ws_server {

// An event's frame around its text: what write_ws_message writes, with a
// fresh id, and the event's number when the replay log has it.
inline constexpr std::string_view kEventIdOpen = "{\"id\":\"";
inline constexpr std::string_view kEventPayloadOpen = "\",\"payload\":";
inline constexpr std::size_t kIdBytes = crypto::kUuidTextBytes;
inline constexpr std::size_t kEventHeadBytes = kEventIdOpen.size() + kIdBytes + kEventPayloadOpen.size();

// Texts up to this size are copied into a run's own buffer; larger ones
// are handed to the socket where they are.
inline constexpr std::size_t kRunCopyBytes = 4 * 1024;

// What follows an event's text: `}`, or `,"seq":N}` for an event the replay
// log numbered. Made once per event, kept in each frame.
struct EventTail {
  std::array<char, 28> bytes{'}'};  // `,"seq":`, 20 digits at most, `}`
  std::uint8_t size = 1;

  static EventTail of(std::optional<std::uint64_t> seq);
  std::string_view view() const { return {bytes.data(), size}; }
};

// One message for the writer: an answer's whole text, or an event's text
// shared by every connection that gets it with this frame's own id. The
// shared text is serialized once per event, not once per connection, and
// the id lives in the frame, not on the heap.
struct Frame {
  std::string text;
  std::shared_ptr<const std::string> body;
  std::array<char, kIdBytes> id{};
  EventTail tail;
  // an event's number in the replay log (answers and events sent past the
  // log have none)
  std::optional<std::uint64_t> seq;
  // while this copy waits, its stream counts it (events/stream_gauges.h):
  // a terminal's output waits for the clients that fall behind
  std::shared_ptr<void> hold;
  // and while it is not written yet (it goes with the frame once written)
  std::shared_ptr<void> unsent;
  // the terminal whose output this is, for a client that acknowledges what
  // it takes in (Connection::acked)
  std::shared_ptr<const std::string> stream;
  std::size_t size() const { return body ? kEventHeadBytes + body->size() + tail.size : text.size(); }
};

// The header of an unmasked, unfragmented text frame of `size` bytes, as
// the library writes it: FIN and the text opcode, then the length in the
// shortest of its three forms. Returns the header's length (at most 10).
std::size_t text_frame_header(std::size_t size, unsigned char* out);

// The bytes of one run of frames, for one gathered write: headers, ids
// and small texts copied back to back into one buffer the writer keeps,
// larger texts referred to where they lie.
class RunBytes {
 public:
  void clear();
  void add(const Frame& frame);
  // Valid until the next clear() or add().
  const std::vector<boost::asio::const_buffer>& buffers();

 private:
  // at == nullptr: `size` bytes of copied_ from `offset`
  struct Piece {
    const char* at;
    std::size_t offset;
    std::size_t size;
  };
  void copy(std::string_view bytes);
  void add_text(std::string_view text);
  std::string copied_;
  std::vector<Piece> pieces_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace corvanta::daemon::ws_server
