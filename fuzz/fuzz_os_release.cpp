#include "fuzz_common.h"
#include "monitors/os_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (release_kind kind : {release_kind::os_release, release_kind::lsb_release}) {
        kv_msg& msg = fuzz_record();
        report_builder b(msg);
        os_info_parse_release(text, kind, b);
        fuzz_touch(msg);
    }
    return 0;
}
