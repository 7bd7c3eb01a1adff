// df -P's text, a line at a time, through the one line parser and the report
// builder that both disk paths share.
#include <cstdlib>

#include "fuzz_common.h"
#include "monitors/disk/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static disk_report_builder* builder = new disk_report_builder;
    *builder = disk_report_builder();
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        df_row row;
        if (!df_parse_line(line, row)) continue;
        // The mount point is the line's tail, never empty, never past it.
        if (row.dir.empty() || line.substr(line.size() - row.dir.size()) != row.dir) abort();
        builder->add(row);
    }
    kv_msg& msg = fuzz_record();
    if (builder->report(msg, 1.0)) fuzz_touch(msg);
    return 0;
}
