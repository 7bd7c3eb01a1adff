/*
 * Parses the input as os-release text into a record, then reads every stored pair.
 */
#include "fuzz_common.h"
#include "monitors/os_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv_msg& msg = fuzz_record();
    report_builder b(msg);
    os_info_parse_release({reinterpret_cast<const char*>(data), size}, b);
    fuzz_touch(msg);
    return 0;
}
