#include "fuzz_common.h"
#include "monitors/disk/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const config& cfg = fuzz_default_config();
    kv_msg& msg = fuzz_record();
    if (disk_report(msg, {reinterpret_cast<const char*>(data), size}, cfg, 1.0)) fuzz_touch(msg);
    return 0;
}
