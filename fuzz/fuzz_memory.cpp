// /proc/meminfo and arcstats texts, and the report built from them.
#include "fuzz_common.h"
#include "monitors/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    meminfo mi;
    memory_parse_meminfo(text, mi);
    int64_t zfs = 0;
    memory_parse_arcstats(text, zfs);
    mem_figures f;
    if (memory_compute(mi, zfs, f)) {
        kv_msg& msg = fuzz_record();
        memory_fill_report(msg, f, 1.0);
        fuzz_touch(msg);
    }
    return 0;
}
