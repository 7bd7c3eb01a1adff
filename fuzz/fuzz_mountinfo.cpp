// A mount table from outside bytes: the line parser, df's choice and the
// reach of every entry, which walks parent chains that may hold cycles.
#include <cstdlib>

#include "fuzz_common.h"
#include "monitors/disk/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<mount_entry> table = mount_table_parse({reinterpret_cast<const char*>(data), size});
    std::vector<size_t> kept = mount_table_select(table);
    if (kept.size() > table.size()) abort();
    mount_index index(table);
    for (size_t i : kept) {
        if (i >= table.size() || mount_type_is_pseudo(table[i].type)) abort();
        mount_reach r = index.reach(i);
        if (r == mount_reach::local && !mount_type_is_local(table[i].type)) abort();
    }
    return 0;
}
