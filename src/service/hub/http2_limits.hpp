// The HTTP/2 settings a peer sees, and the internal limits that keep one connection's memory and
// work bounded without being announced. Sizes are in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace service::hub {

// Announced in the server's SETTINGS frame, in this order. No SETTINGS_MAX_CONCURRENT_STREAMS is
// announced: the number of streams is bounded internally instead (below).
inline constexpr std::uint32_t http2_initial_window = 1'048'576;
inline constexpr std::uint32_t http2_max_frame_size = 16'384;
inline constexpr std::uint32_t http2_max_header_list = 16'777'216;

// The connection window is raised from the protocol's initial 65,535 to this right after the
// SETTINGS frame.
inline constexpr std::uint32_t http2_connection_window = 1'048'576;

// Streams the server may reset because of the peer's protocol errors; the next such error
// closes the connection with ENHANCE_YOUR_CALM.
inline constexpr std::size_t http2_max_error_resets = 1'024;

// Streams that are open or still have a task serving them. Further streams are refused with
// REFUSED_STREAM, which a client may retry.
inline constexpr std::size_t http2_max_active_streams = 1'000;

// Reply bytes that may wait for the peer's flow-control window before new requests wait to be
// routed, so a peer that never opens its window cannot pile up replies.
inline constexpr std::size_t http2_max_pending_reply_bytes = 4 << 20;

// Request body bytes that no route has asked for yet and that the connection window is still
// given back for; beyond this the peer has to wait until routes read or drop what is buffered.
inline constexpr std::size_t http2_max_unclaimed_body_bytes = 4 << 20;

// Request body bytes that routes are reading, summed over the connection's streams. A stream whose
// body would go beyond it is reset with REFUSED_STREAM (the route has not acted yet, so a client
// may retry): waiting instead could leave every reader waiting for the others.
inline constexpr std::size_t http2_max_claimed_body_bytes = 16 << 20;

// Request fields kept for routing (method, path, content type), summed over the connection's
// streams; a stream that would go beyond it is refused.
inline constexpr std::size_t http2_max_kept_field_bytes = 16 << 20;

// Reading from the socket pauses while this much output is waiting to be written.
inline constexpr std::size_t http2_write_batch = 64 << 10;
inline constexpr std::size_t http2_read_chunk = 16 << 10;

// Frames a peer can make cheap for itself and costly for the server, left at nghttp2's own
// defaults but fixed here so that a library upgrade cannot loosen them: SETTINGS and PING
// acknowledgements waiting to be sent, entries in one SETTINGS frame, CONTINUATION frames after
// one HEADERS frame, and the token bucket for RST_STREAM frames from the peer.
inline constexpr std::size_t http2_max_outbound_acks = 1'000;
inline constexpr std::size_t http2_max_settings_entries = 32;
inline constexpr std::size_t http2_max_continuations = 8;
inline constexpr std::uint64_t http2_peer_reset_burst = 1'000;
inline constexpr std::uint64_t http2_peer_reset_rate = 33;  // per second

}  // namespace service::hub
