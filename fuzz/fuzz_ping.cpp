#include "fuzz_common.h"
#include "monitors/ping/ping_command.h"
#include "monitors/ping/ping_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ping_figures f = ping_parse({reinterpret_cast<const char*>(data), size});
    std::string host = fuzz_text(data, size < 300 ? size : 300);
    kv_msg& msg = fuzz_record();
    report_builder b(msg);
    ping_add_host(b, host.c_str(), f);
    fuzz_touch(msg);
    return 0;
}
