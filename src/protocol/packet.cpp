#include "protocol/packet.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/scratch.h"
#include "protocol/auth.h"

namespace {

// compress2 allocates about 256 KB of deflate state per call and glibc hands
// it back to the kernel on free, so every packet paid for fresh page faults.
// One stream for the process, reset between packets, gives the same bytes;
// its hash table alone keeps 64 KB resident, so the threads share it under a
// lock rather than keep one each (a packet takes microseconds to compress).
class deflate_stream {
  public:
    deflate_stream() {
        memset(&zs_, 0, sizeof zs_);
        ok_ = deflateInit(&zs_, 6) == Z_OK;
    }
    ~deflate_stream() {
        if (ok_) deflateEnd(&zs_);
    }
    deflate_stream(const deflate_stream&) = delete;
    deflate_stream& operator=(const deflate_stream&) = delete;

    size_t compress(std::string_view text, std::span<uint8_t> out) {
        if (!ok_ || deflateReset(&zs_) != Z_OK) return 0;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        zs_.avail_in = static_cast<uInt>(text.size());
        zs_.next_out = out.data();
        zs_.avail_out = static_cast<uInt>(out.size());
        int rc = deflate(&zs_, Z_FINISH);
        if (rc != Z_STREAM_END) return 0;
        return zs_.total_out;
    }

  private:
    z_stream zs_;
    bool ok_ = false;
};

class inflate_stream {
  public:
    inflate_stream() {
        memset(&zs_, 0, sizeof zs_);
        ok_ = inflateInit(&zs_) == Z_OK;
    }
    ~inflate_stream() {
        if (ok_) inflateEnd(&zs_);
    }
    inflate_stream(const inflate_stream&) = delete;
    inflate_stream& operator=(const inflate_stream&) = delete;

    // Same outcome as uncompress(): true only for one whole zlib stream whose
    // text fits in out; bytes after the stream's end are ignored.
    bool inflate_all(std::span<const uint8_t> in, std::span<char> out, size_t* out_len) {
        if (!ok_ || inflateReset(&zs_) != Z_OK) return false;
        zs_.next_in = const_cast<Bytef*>(in.data());
        zs_.avail_in = static_cast<uInt>(in.size());
        zs_.next_out = reinterpret_cast<Bytef*>(out.data());
        zs_.avail_out = static_cast<uInt>(out.size());
        int rc = inflate(&zs_, Z_FINISH);
        if (rc != Z_STREAM_END) return false;
        *out_len = zs_.total_out;
        return true;
    }

  private:
    z_stream zs_;
    bool ok_ = false;
};

std::mutex g_deflate_lock;
thread_local inflate_stream t_inflate;
thread_local scratch_buffer<PACKET_PAYLOAD_MAX> t_encode_text;
thread_local scratch_buffer<PACKET_PAYLOAD_MAX> t_decode_text;

// Appends src at out[*len], cut at out's end. Returns false once the end has
// been reached.
bool append_cut(std::span<char> out, size_t* len, std::string_view src) {
    size_t take = std::min(src.size(), out.size() - *len);
    memcpy(out.data() + *len, src.data(), take);
    *len += take;
    return take == src.size();
}

// Leading blanks are not part of a key or value.
std::string_view skip_blanks(std::string_view s) {
    size_t start = s.find_first_not_of(' ');
    return s.substr(start == std::string_view::npos ? s.size() : start);
}

// Appends ";mac=" and the signature, first cutting the text so that both
// still fit in one payload.
size_t packet_sign(const char* type, const auth_keys* signer, char* text, size_t len) {
    if (len > PACKET_PAYLOAD_MAX - AUTH_TRAILER) len = PACKET_PAYLOAD_MAX - AUTH_TRAILER;
    char hex[AUTH_MAC_HEX + 1];
    auth_sign(*signer, std::string_view(type, strnlen(type, 3)), std::string_view(text, len), hex);
    memcpy(text + len, ";mac=", 5);
    memcpy(text + len + 5, hex, AUTH_MAC_HEX);
    return len + AUTH_TRAILER;
}

}  // namespace

size_t packet_payload(const kv_msg& msg, std::span<char, PACKET_PAYLOAD_MAX> text) {
    size_t len = 0;
    int count = msg.count < KV_MAX_PAIRS ? msg.count : KV_MAX_PAIRS;
    for (int i = 0; i < count; i++) {
        const kv_pair& p = msg.pairs[i];
        if (i > 0 && !append_cut(text, &len, ";")) break;
        if (!append_cut(text, &len, p.key)) break;
        if (!append_cut(text, &len, "=")) break;
        if (!append_cut(text, &len, p.value)) break;
    }
    return len;
}

size_t packet_compress(std::string_view text, std::span<uint8_t> out) {
    std::lock_guard<std::mutex> hold(g_deflate_lock);
    static deflate_stream stream;
    return stream.compress(text, out);
}

size_t packet_encode(const char* type, const kv_msg& msg, std::span<uint8_t, PACKET_MAX> frame,
                     const auth_keys* signer) {
    // A per-thread buffer, kept: a fresh 64 KB per packet would fault its pages in anew.
    char* text = t_encode_text.get();
    if (text == nullptr) return 0;
    size_t len = packet_payload(msg, std::span<char, PACKET_PAYLOAD_MAX>(text, PACKET_PAYLOAD_MAX));
    if (signer != nullptr) len = packet_sign(type, signer, text, len);
    size_t n = packet_compress(std::string_view(text, len), frame.subspan<PACKET_HEAD>());
    if (n == 0) return 0;
    frame[0] = '!';
    // Exactly the first three bytes of the type; a shorter text pads with zeros.
    size_t tlen = strnlen(type, 3);
    memset(&frame[1], 0, 3);
    memcpy(&frame[1], type, tlen);
    frame[4] = ':';
    return n + PACKET_HEAD;
}

bool packet_decode(std::span<const uint8_t> data, kv_msg& msg, std::string_view* text_out) {
    if (data.size() <= 4 || data[0] != '!') return false;
    const char* type = reinterpret_cast<const char*>(&data[1]);
    kv_set(msg, "ID", std::string_view(type, strnlen(type, 3)));

    char* text = t_decode_text.get();
    if (text == nullptr) return false;
    size_t text_len = 0;
    if (!t_inflate.inflate_all(data.subspan(PACKET_HEAD), {text, PACKET_PAYLOAD_MAX}, &text_len))
        return false;

    // The payload is text: it ends at its first zero byte. Each ';' piece with
    // an '=' is a pair; the record cuts keys and values to its fields.
    std::string_view rest(text, strnlen(text, text_len));
    if (text_out != nullptr) *text_out = rest;
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view piece = rest.substr(0, semi);
        rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        kv_set(msg, skip_blanks(piece.substr(0, eq)), skip_blanks(piece.substr(eq + 1)));
    }
    return true;
}
