#include "monitors/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/files.h"
#include "support/records.h"

namespace {

struct memory_case {
    const char* name;
    const char* meminfo;
    const char* arcstats;  // nullptr: no ZFS statistics file
    kv_list want;          // empty: no report; "_timestamp" left out
};

class memory_report : public testing::TestWithParam<memory_case> {};

TEST_P(memory_report, from_the_files_to_the_pairs) {
    const memory_case& mc = GetParam();
    std::string text = fixture_text(mc.meminfo);
    // Stops on a missing fixture, which reads as empty text. Without this, no_mem_total could pass
    // merely because its file was not found.
    ASSERT_FALSE(text.empty());
    meminfo mi;
    memory_parse_meminfo(text, mi);
    int64_t zfs = 0;
    if (mc.arcstats != nullptr) {
        std::string arc = fixture_text(mc.arcstats);
        ASSERT_FALSE(arc.empty());
        // A file without a size row counts as no cache, so the figures must match a run without
        // ZFS statistics.
        if (!memory_parse_arcstats(arc, zfs)) zfs = 0;
    }
    mem_figures f;
    bool ok = memory_compute(mi, zfs, f);
    // An empty want means memory_compute must return false; the figures are then not used and no
    // record is built.
    ASSERT_EQ(ok, !mc.want.empty());
    if (!ok) return;
    auto msg = new_record();
    memory_fill_report(*msg, f, 1706702400.5);
    // Must be fatal: the next lines index count - 1, which would be -1 in an empty record.
    ASSERT_GT(msg->count, 0);
    EXPECT_STREQ(msg->pairs[msg->count - 1].key, "_timestamp");
    EXPECT_STREQ(msg->pairs[msg->count - 1].value, "1706702400.50000");
    EXPECT_EQ(pairs_of(*msg, {"_timestamp"}), mc.want);
}

// The example machine: 8000000 kB, 6000000 available, 2000000 kB of swap.
const kv_list k_example = {{"plugin", "memory_monitor"},    {"memory_total", "8192000000"},
                           {"memory_used", "2048000000"},   {"memory_available", "6144000000"},
                           {"memory_free", "1024000000"},   {"memory_percent", "25.0"},
                           {"memory_buffers", "102400000"}, {"memory_cached", "3072000000"},
                           {"memory_active", "2048000000"}, {"memory_inactive", "1536000000"},
                           {"swap_total", "2048000000"},    {"swap_used", "512000000"},
                           {"swap_free", "1536000000"},     {"swap_percent", "25.0"}};

// The example with the values of some keys changed.
kv_list example_with(const kv_list& changed) {
    // Works on a copy, so k_example stays intact for the other cases. Replacing values in place
    // keeps the pair order; a key that is not in the example is ignored.
    kv_list out = k_example;
    for (auto& [key, value] : out)
        for (const auto& [k, v] : changed)
            if (k == key) value = v;
    return out;
}

// Without MemAvailable the expected available figure equals memory_free, 1024000000. Used is
// 8192000000 - 1024000000 = 7168000000, which is 87.5 percent. This must stay below k_example,
// since globals in one file are initialised in order of definition.
const kv_list k_no_available = example_with({{"memory_used", "7168000000"},
                                             {"memory_available", "1024000000"},
                                             {"memory_percent", "87.5"}});

INSTANTIATE_TEST_SUITE_P(
    cases, memory_report,
    testing::Values(memory_case{"example", "memory/meminfo_example.txt", nullptr, k_example},
                    memory_case{"without_mem_available", "memory/meminfo_no_available.txt", nullptr,
                                k_no_available},
                    // 1048575 bytes of cache behind the two header lines add 1023 KiB.
                    memory_case{"zfs_cache", "memory/meminfo_example.txt", "memory/arcstats.txt",
                                example_with({{"memory_used", "2046952448"},
                                              {"memory_available", "6145047552"}})},
                    memory_case{"zfs_capped_at_total", "memory/meminfo_example.txt",
                                "memory/arcstats_big.txt",
                                example_with({{"memory_used", "0"},
                                              {"memory_available", "8192000000"},
                                              {"memory_percent", "0.0"}})},
                    memory_case{"zfs_without_size_row", "memory/meminfo_no_available.txt",
                                "memory/arcstats_no_size.txt", k_no_available},
                    // The later MemAvailable wins; Active(anon) and "Active: many" do not
                    // change Active; no buffers and no swap keys.
                    memory_case{"odd_lines_no_swap",
                                "memory/meminfo_odd.txt",
                                nullptr,
                                {{"plugin", "memory_monitor"},
                                 {"memory_total", "4096000000"},
                                 {"memory_used", "3072000000"},
                                 {"memory_available", "1024000000"},
                                 {"memory_free", "512000000"},
                                 {"memory_percent", "75.0"},
                                 {"memory_cached", "819200000"},
                                 {"memory_active", "716800000"},
                                 {"memory_inactive", "614400000"}}},
                    memory_case{"no_mem_total", "memory/meminfo_no_total.txt", nullptr, {}}),
    [](const testing::TestParamInfo<memory_case>& info) { return info.param.name; });

TEST(memory_arcstats, finds_the_size_row_behind_the_header_lines) {
    std::string arc = fixture_text("memory/arcstats.txt");
    // Starts at a value the fixture does not hold, so a parser that returns true without writing
    // the size fails the comparison.
    int64_t size = -1;
    ASSERT_TRUE(memory_parse_arcstats(arc, size));
    EXPECT_EQ(size, 1048575);
    arc = fixture_text("memory/arcstats_no_size.txt");
    EXPECT_FALSE(memory_parse_arcstats(arc, size));
}

}  // namespace
