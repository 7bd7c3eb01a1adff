// A check's output: the first-line rules and the performance data parser.
#include "fuzz_common.h"
#include "monitors/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    std::string text = fuzz_text(data, size);
    kv_msg& msg = fuzz_record();
    report_builder b(msg);
    int state = size > 0 ? data[0] % 5 : 0;
    bool cut = size > 1 && (data[1] & 1) != 0;
    check_warned warned;
    checks_add(b, {"check", "check", &warned}, state, text, cut);
    checks_parse_perf(b, {"perf", "perf", &warned}, text);
    fuzz_touch(msg);
    return 0;
}
