// /proc/meminfo and arcstats texts, and the report built from them.
#include "fuzz_common.h"
#include "monitors/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    meminfo mi;
    memory_parse_meminfo(text, size, mi);
    int64_t zfs = 0;
    memory_parse_arcstats(text, size, zfs);
    mem_figures f;
    if (memory_compute(mi, zfs, f)) {
        kv_msg& msg = fuzz_record();
        memory_fill_report(msg, f, 1.0);
        fuzz_touch(msg);
    }
    return 0;
}
