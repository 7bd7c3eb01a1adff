#include "protocol/packet.h"

#include <zlib.h>

#include <cstring>

#include "platform/scratch.h"

namespace {

// compress2 allocates about 256 KB of deflate state per call and glibc hands
// it back to the kernel on free, so every packet paid for fresh page faults.
// One stream per thread, reset between packets, gives the same bytes.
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

    size_t compress(const char* text, size_t len, uint8_t* out, size_t cap) {
        if (!ok_ || deflateReset(&zs_) != Z_OK) return 0;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
        zs_.avail_in = static_cast<uInt>(len);
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(cap);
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
    // text fits in cap bytes; bytes after the stream's end are ignored.
    bool inflate_all(const uint8_t* in, size_t len, char* out, size_t cap, size_t* out_len) {
        if (!ok_ || inflateReset(&zs_) != Z_OK) return false;
        zs_.next_in = const_cast<Bytef*>(in);
        zs_.avail_in = static_cast<uInt>(len);
        zs_.next_out = reinterpret_cast<Bytef*>(out);
        zs_.avail_out = static_cast<uInt>(cap);
        int rc = inflate(&zs_, Z_FINISH);
        if (rc != Z_STREAM_END) return false;
        *out_len = zs_.total_out;
        return true;
    }

  private:
    z_stream zs_;
    bool ok_ = false;
};

thread_local deflate_stream t_deflate;
thread_local inflate_stream t_inflate;
thread_local scratch_buffer<PACKET_PAYLOAD_MAX> t_encode_text;
thread_local scratch_buffer<PACKET_MAX> t_decode_text;

// Appends up to n bytes of src at text[*len], never past the payload limit.
// Returns false once the limit has been reached.
bool append_cut(char* text, size_t* len, const char* src, size_t n) {
    size_t room = PACKET_PAYLOAD_MAX - *len;
    size_t take = n < room ? n : room;
    memcpy(text + *len, src, take);
    *len += take;
    return take == n;
}

void add_pair(kv_msg& msg, const char* key, size_t key_len, const char* value) {
    char k[KV_KEY_SIZE];
    size_t n = key_len < sizeof k - 1 ? key_len : sizeof k - 1;
    memcpy(k, key, n);
    k[n] = '\0';
    kv_set(msg, k, value);
}

}  // namespace

size_t packet_payload(const kv_msg& msg, char* text) {
    size_t len = 0;
    int count = msg.count < KV_MAX_PAIRS ? msg.count : KV_MAX_PAIRS;
    for (int i = 0; i < count; i++) {
        const kv_pair& p = msg.pairs[i];
        if (i > 0 && !append_cut(text, &len, ";", 1)) break;
        if (!append_cut(text, &len, p.key, strlen(p.key))) break;
        if (!append_cut(text, &len, "=", 1)) break;
        if (!append_cut(text, &len, p.value, strlen(p.value))) break;
    }
    return len;
}

size_t packet_compress(const char* text, size_t len, uint8_t* out, size_t cap) {
    return t_deflate.compress(text, len, out, cap);
}

size_t packet_encode(const char* type, const kv_msg& msg, uint8_t* frame) {
    // A per-thread buffer, kept: a fresh 64 KB per packet would fault its pages in anew.
    char* text = t_encode_text.get();
    if (text == nullptr) return 0;
    size_t len = packet_payload(msg, text);
    size_t n = packet_compress(text, len, frame + PACKET_HEAD, PACKET_MAX - PACKET_HEAD);
    if (n == 0) return 0;
    frame[0] = '!';
    // Exactly the first three bytes of the type; a shorter text pads with zeros.
    size_t tlen = strnlen(type, 3);
    memset(frame + 1, 0, 3);
    memcpy(frame + 1, type, tlen);
    frame[4] = ':';
    return n + PACKET_HEAD;
}

bool packet_decode(const uint8_t* data, long len, kv_msg& msg) {
    if (len <= 4 || data[0] != '!') return false;
    char type[4] = {0, 0, 0, 0};
    memcpy(type, data + 1, 3);
    kv_set(msg, "ID", type);

    char* text = t_decode_text.get();
    if (text == nullptr) return false;
    size_t text_len = 0;
    if (!t_inflate.inflate_all(data + PACKET_HEAD, static_cast<size_t>(len) - PACKET_HEAD, text,
                               PACKET_PAYLOAD_MAX, &text_len))
        return false;
    text[text_len] = '\0';

    const char* cur = text;
    while (*cur != '\0') {
        const char* semi = strchr(cur, ';');
        const char* end = semi ? semi : cur + strlen(cur);
        const char* eq = static_cast<const char*>(memchr(cur, '=', static_cast<size_t>(end - cur)));
        if (eq == nullptr) {
            if (semi == nullptr) break;
            cur = semi + 1;
            continue;
        }
        const char* key = cur;
        while (key < eq && *key == ' ') key++;
        const char* value = eq + 1;
        while (value < end && *value == ' ') value++;
        // Values are cut to the record's field; copy through a bounded buffer.
        char v[KV_VALUE_SIZE];
        size_t vlen = static_cast<size_t>(end - value);
        if (vlen > sizeof v - 1) vlen = sizeof v - 1;
        memcpy(v, value, vlen);
        v[vlen] = '\0';
        add_pair(msg, key, static_cast<size_t>(eq - key), v);
        if (semi == nullptr) break;
        cur = semi + 1;
    }
    return true;
}
