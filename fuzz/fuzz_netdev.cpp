// /proc/net/dev texts: two readings, so the delta and JSON paths run too.
#include "fuzz_common.h"
#include "monitors/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const config& cfg = fuzz_default_config();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t half = size / 2;
    static net_iface_sample samples[NET_MAX_IFACES];
    network_reset_for_test();
    kv_msg& msg = fuzz_record();
    int n = network_parse_dev(text.substr(0, half), samples);
    if (n < 0 || n > NET_MAX_IFACES) __builtin_trap();
    network_step(std::span(samples, static_cast<size_t>(n)), 1.0, cfg, msg);
    n = network_parse_dev(text.substr(half), samples);
    if (n < 0 || n > NET_MAX_IFACES) __builtin_trap();
    msg.count = 0;
    network_step(std::span(samples, static_cast<size_t>(n)), 2.0, cfg, msg);
    fuzz_touch(msg);
    return 0;
}
