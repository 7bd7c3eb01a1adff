// /proc/stat texts, and a report from two samples.
#include "fuzz_common.h"
#include "monitors/cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t half = size / 2;
    cpu_sample a, b;
    bool ok_a = cpu_parse_stat(text.substr(0, half), a);
    bool ok_b = cpu_parse_stat(text.substr(half), b);
    if (ok_a && ok_b) {
        kv_msg& msg = fuzz_record();
        cpu_extras ex;
        cpu_fill_report(msg, a, b, ex, 1.0);
        fuzz_touch(msg);
    }
    return 0;
}
