// The packet format: '!', a three-byte type, ':', then the zlib stream of the
// payload text "k=v;k=v". No sockets here; any thread may call these. The
// compressor is one for the process, taken under a lock of its own that no
// other lock is taken under; the decompressor is each thread's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/kv_msg.h"

class auth_keys;

constexpr size_t PACKET_MAX = 65536;          // a whole frame
constexpr size_t PACKET_PAYLOAD_MAX = 65535;  // payload text before compression
constexpr size_t PACKET_HEAD = 5;

// Writes the record's pairs as "key=value" joined by ';' into text, cut to
// its size. Returns the length.
size_t packet_payload(const kv_msg& msg, std::span<char, PACKET_PAYLOAD_MAX> text);

// Compresses text exactly as compress2 at level 6 would. Returns the
// compressed length, or 0 when it does not fit in out.
size_t packet_compress(std::string_view text, std::span<uint8_t> out);

// Builds the whole frame for a record into frame using the first three bytes
// of type. Returns the frame length, 0 on failure (the compressed payload
// would not fit in one datagram). With a signer the text ends with the pair
// "mac", after whatever of the record fits before it.
size_t packet_encode(const char* type, const kv_msg& msg, std::span<uint8_t, PACKET_MAX> frame,
                     const auth_keys* signer = nullptr);

// Decodes a received datagram into msg, which the caller has emptied: first
// the pair "ID" = the type, then the payload's pairs. False for a datagram of
// 4 bytes or less, without '!', or whose payload does not inflate into at
// most 65535 bytes. Allocates nothing per call. When text is given it gets
// the inflated payload text, valid until this thread's next decode.
bool packet_decode(std::span<const uint8_t> data, kv_msg& msg, std::string_view* text = nullptr);
