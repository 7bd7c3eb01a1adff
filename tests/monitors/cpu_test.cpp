#include "monitors/cpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "monitors/rounding.h"
#include "platform/clock.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/monitor_config.h"
#include "support/records.h"
#include "support/run_job.h"

namespace {

// The samples of cpu/stat_before.txt and cpu/stat_after.txt: D = 800.
const cpu_sample k_before = {100, 50, 800, 50, 1000};
// The fields are user, system, idle, iowait and total. From k_before they grow by 60, 20, 700, 20
// and 800.
const cpu_sample k_after = {160, 70, 1500, 70, 1800};

// want is compared only when ok is true; failing rows leave it empty.
struct stat_case {
    const char* fixture;
    bool ok;
    cpu_sample want;
};

class cpu_stat : public testing::TestWithParam<stat_case> {};

TEST_P(cpu_stat, sums_the_columns_of_the_aggregate_line) {
    std::string text = fixture_text(GetParam().fixture);
    ASSERT_FALSE(text.empty());
    // The counters in the table are not negative, so a field that the parser forgot to set would
    // show up as -1.
    cpu_sample s = {-1, -1, -1, -1, -1};
    ASSERT_EQ(cpu_parse_stat(text, s), GetParam().ok);
    if (!GetParam().ok) return;
    const cpu_sample& w = GetParam().want;
    EXPECT_EQ(s.user, w.user);
    EXPECT_EQ(s.system, w.system);
    EXPECT_EQ(s.idle, w.idle);
    EXPECT_EQ(s.iowait, w.iowait);
    // The total is the sum of the four fields: 100 + 50 + 800 + 50 = 1000, or 950 for the file
    // without an iowait column.
    EXPECT_EQ(s.total, w.total);
}

INSTANTIATE_TEST_SUITE_P(cpu_files, cpu_stat,
                         testing::Values(
                             // Steal and guest columns are neither read nor counted.
                             stat_case{"cpu/stat_before.txt", true, k_before},
                             stat_case{"cpu/stat_after.txt", true, k_after},
                             stat_case{"cpu/stat_four_before.txt", true, {100, 50, 800, 0, 950}},
                             stat_case{"cpu/stat_four_after.txt", true, {160, 70, 1570, 0, 1800}},
                             stat_case{"cpu/stat_late_aggregate.txt", true, {3, 16, 4, 5, 28}},
                             // A short aggregate line fails; the later one is not tried.
                             stat_case{"cpu/stat_three_numbers.txt", false, {}},
                             stat_case{"cpu/stat_no_aggregate.txt", false, {}}));

cpu_sample sample_of(const char* fixture) {
    std::string text = fixture_text(fixture);
    cpu_sample s{};
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
    // function has to return one.
    EXPECT_TRUE(cpu_parse_stat(text, s)) << fixture;
    return s;
}

// One report: two samples, the extras and the pairs they should give. The name becomes part of the
// test's name, so it must be unique and made of letters, digits and underscores.
struct report_case {
    const char* name;
    cpu_sample prev;
    cpu_sample cur;
    cpu_extras ex;
    kv_list want;  // without "_timestamp"
};

class cpu_report : public testing::TestWithParam<report_case> {};

TEST_P(cpu_report, holds_the_shares_in_order) {
    const report_case& rc = GetParam();
    auto msg = new_record();
    // A time ending in .25 is exact in binary, so its five printed decimals can be compared as
    // text.
    ASSERT_TRUE(cpu_fill_report(*msg, rc.prev, rc.cur, rc.ex, 1706702400.25));
    // Stops the test before an empty report would be indexed at -1.
    ASSERT_GT(msg->count, 0);
    EXPECT_STREQ(msg->pairs[msg->count - 1].key, "_timestamp");
    EXPECT_STREQ(msg->pairs[msg->count - 1].value, "1706702400.25000");
    EXPECT_EQ(pairs_of(*msg, {"_timestamp"}), rc.want);
}

// The loads are rounded to two decimals and printed with five: 1.004 becomes 100.4 hundredths,
// then 100, and prints as 1.00000. 0.125 is exact in binary, so it really is a halfway case.
cpu_extras all_extras() {
    cpu_extras ex;
    ex.have_load = true;
    ex.load[0] = 0.125;  // 12.5 rounds away from zero
    ex.load[1] = 1.004;
    ex.load[2] = 2.5;
    ex.core_count = 8;
    ex.have_uptime = true;
    ex.uptime_s = 12345;
    return ex;
}

const kv_list k_d800 = {{"plugin", "cpu_monitor"}, {"cpu_percent", "10.00000"},
                        {"cpu_user", "7.50000"},   {"cpu_system", "2.50000"},
                        {"cpu_idle", "87.50000"},  {"cpu_iowait", "2.50000"}};

// a is taken by value, so adding to it leaves k_d800 as it was for the other rows.
kv_list concat(kv_list a, const kv_list& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Shares are rounded to one decimal. In four_columns the total grows by 850, so user is 60/850 =
// 7.06, sent as 7.1, and idle is 770/850 = 90.59, sent as 90.6. In counter_backwards the total
// grows by 50 while user falls by 50 and idle rises by 100, which gives -100 and 200.
INSTANTIATE_TEST_SUITE_P(
    cpu_cases, cpu_report,
    testing::Values(report_case{"iowait_d800", k_before, k_after, cpu_extras{}, k_d800},
                    report_case{"loads_cores_uptime", k_before, k_after, all_extras(),
                                concat(k_d800, {{"load_1min", "0.13000"},
                                                {"load_5min", "1.00000"},
                                                {"load_15min", "2.50000"},
                                                {"cpu_core_count", "8"},
                                                {"uptime_seconds", "12345"}})},
                    // Four columns: no iowait at all, and the busy share rests on idle.
                    report_case{"four_columns",
                                {100, 50, 800, 0, 950},
                                {160, 70, 1570, 0, 1800},
                                cpu_extras{},
                                {{"plugin", "cpu_monitor"},
                                 {"cpu_percent", "9.40000"},
                                 {"cpu_user", "7.10000"},
                                 {"cpu_system", "2.40000"},
                                 {"cpu_idle", "90.60000"}}},
                    // The raw counters decide, not their difference.
                    report_case{"iowait_unchanged",
                                {100, 50, 800, 50, 1000},
                                {160, 70, 1520, 50, 1800},
                                cpu_extras{},
                                {{"plugin", "cpu_monitor"},
                                 {"cpu_percent", "10.00000"},
                                 {"cpu_user", "7.50000"},
                                 {"cpu_system", "2.50000"},
                                 {"cpu_idle", "90.00000"},
                                 {"cpu_iowait", "0.00000"}}},
                    // Nothing is clamped when a counter runs backwards.
                    report_case{"counter_backwards",
                                {100, 50, 800, 0, 950},
                                {50, 50, 900, 0, 1000},
                                cpu_extras{},
                                {{"plugin", "cpu_monitor"},
                                 {"cpu_percent", "-100.00000"},
                                 {"cpu_user", "-100.00000"},
                                 {"cpu_system", "0.00000"},
                                 {"cpu_idle", "200.00000"}}}),
    [](const testing::TestParamInfo<report_case>& info) { return info.param.name; });

TEST(cpu_report_fixtures, an_unmoved_total_gives_no_report) {
    cpu_sample s = sample_of("cpu/stat_before.txt");
    auto msg = new_record();
    // The same sample twice makes the growth in total zero, which nothing can be divided by. The
    // report is refused and stays empty even though the extras are there.
    EXPECT_FALSE(cpu_fill_report(*msg, s, s, all_extras(), 0));
    EXPECT_EQ(msg->count, 0);
}

struct cpuinfo_case {
    const char* fixture;
    long long want;
};

class cpu_cpuinfo : public testing::TestWithParam<cpuinfo_case> {};

TEST_P(cpu_cpuinfo, counts_processor_pieces_whatever_the_chunks) {
    std::string text = fixture_text(GetParam().fixture);
    ASSERT_FALSE(text.empty());
    // Chunks of 1 and 7 split words across calls to feed, 255 and 256 lie on either side of the
    // piece length, and the last size hands over the text in one go. The count must be the same
    // for all of them.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{255}, size_t{256}, text.size()}) {
        // A fresh counter for each size, since counts add up over calls to feed.
        cpuinfo_counter counter;
        for (size_t at = 0; at < text.size(); at += chunk)
            counter.feed(std::string_view(text).substr(at, chunk));
        EXPECT_EQ(counter.count(), GetParam().want) << "chunks of " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(cpu_files, cpu_cpuinfo,
                         testing::Values(cpuinfo_case{"cpu/cpuinfo_8.txt", 8},
                                         // A piece that begins at byte 256 of a long line counts.
                                         cpuinfo_case{"cpu/cpuinfo_long_line.txt", 2},
                                         cpuinfo_case{"cpu/stat_before.txt", 0}));

// A range counts both its ends: "0-3,5,7-8" is 4 + 1 + 2 = 7. One newline at the end may be there
// or not, but a second one, a gap after a comma or dash, or a falling range fails. The last row
// would count to 2^63, one more than a long long can hold.
TEST(cpu_online, counts_the_processors_of_the_list) {
    struct {
        const char* text;
        bool ok;
        long long want;
    } cases[] = {
        {"0\n", true, 1},
        {"0-14\n", true, 15},
        {"0-3,5,7-8\n", true, 7},
        {"0-3", true, 4},
        {"", false, 0},
        {"\n", false, 0},
        {"3-1\n", false, 0},
        {"0-\n", false, 0},
        {"0,\n", false, 0},
        {"0-3 x\n", false, 0},
        {"-1\n", false, 0},
        {"0-3\n\n", false, 0},
        {"0-9223372036854775807\n", false, 0},
    };
    for (const auto& c : cases) {
        // A failing parse must leave the output alone, so the -1 has to survive it.
        long long n = -1;
        EXPECT_EQ(cpu_parse_online(c.text, n), c.ok) << c.text;
        EXPECT_EQ(n, c.ok ? c.want : -1) << c.text;
    }
}

// sysfs and /proc/cpuinfo count the same processors on this machine. A
// processor may be taken off or brought back between the readings: a few
// tries, until all three counts agree.
TEST(cpu_online, sysfs_agrees_with_cpuinfo_here) {
    if (access("/sys/devices/system/cpu/online", R_OK) != 0 || access("/proc/cpuinfo", R_OK) != 0)
        GTEST_SKIP() << "sysfs or /proc/cpuinfo is not readable here";
    long long ours = 0, theirs = 0, libc = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string info = read_text_file("/proc/cpuinfo");
        cpuinfo_counter counter;
        counter.feed(info);
        ours = cpu_core_count();
        theirs = counter.count();
        libc = sysconf(_SC_NPROCESSORS_ONLN);
        if (ours == theirs && ours == libc) break;
        usleep(100000);
    }
    EXPECT_GT(theirs, 0);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours, libc);
}

// The agent's own round gives the C library's result, bit for bit: halfway
// cases, their neighbours, the sign of zero, NaN, the infinities, values past
// 2^52, and a spread of bit patterns.
TEST(cpu_rounding, same_bits_as_the_c_library) {
    // Compared as bits because == holds 0.0 and -0.0 to be equal. NaN is the exception: a NaN on
    // both sides will do, whatever its bits.
    auto same = [](double x) {
        double want = ::round(x), got = round_half_away(x);
        uint64_t a, b;
        memcpy(&a, &want, sizeof a);
        memcpy(&b, &got, sizeof b);
        return a == b || (std::isnan(want) && std::isnan(got));
    };
    // 0.49999999999999994 is the largest double below one half. Adding 0.5 to it gives exactly
    // 1.0, so a round written as floor(x + 0.5) would return 1 instead of 0.
    std::vector<double> xs = {0.0,
                              -0.0,
                              0.4,
                              -0.4,
                              0.5,
                              -0.5,
                              1.5,
                              -1.5,
                              2.5,
                              -2.5,
                              0.49999999999999994,
                              12.345 * 10.0,
                              125.0 / 10.0,
                              1e15 + 0.5,
                              4503599627370495.5,
                              4503599627370496.0,
                              9007199254740993.0,
                              1e300,
                              -1e300,
                              INFINITY,
                              -INFINITY,
                              NAN,
                              5e-324,
                              -5e-324};
    // h runs 0.5, 2, 6.5, 20, 60.5 and so on, taking halfway cases and whole numbers in turn. Each
    // is tried with both signs and with its two nearest doubles.
    for (double h = 0.5; h < 1e6; h = h * 3 + 0.5)
        for (double x : {h, -h, std::nextafter(h, 0.0), std::nextafter(h, 1e9)}) xs.push_back(x);
    for (double x : xs) EXPECT_TRUE(same(x)) << x;
    // A fixed start gives the same million patterns on every run. The shift-and-xor steps never
    // turn a nonzero state into zero, so the sequence can't get stuck there.
    uint64_t bits = 0x9e3779b97f4a7c15u;
    int wrong = 0;
    for (int i = 0; i < 1000000; i++) {
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        double x;
        memcpy(&x, &bits, sizeof x);
        // Most of the patterns are huge or tiny; fold half of them into the
        // range where rounding does something.
        if (i % 2 == 0) x = std::fmod(x, 1e6);
        // Counted instead of reported one by one, so a broken round gives one message and not up
        // to a million.
        if (!same(x)) wrong++;
    }
    EXPECT_EQ(wrong, 0);
}

// The uptime comes from the boot clock; /proc/uptime read on either side of
// it must bracket its second.
TEST(cpu_uptime, the_boot_clock_is_proc_uptime) {
    auto first_figure = [] {
        std::string text = read_text_file("/proc/uptime");
        return static_cast<long long>(std::strtod(text.c_str(), nullptr));
    };
    long long before = first_figure();
    long long up = clock_boot_s();
    long long after = first_figure();
    EXPECT_GT(before, 0);
    EXPECT_LE(before, up);
    EXPECT_LE(up, after);
}

TEST(cpu_monitor_first_run, gives_up_when_stopped_during_the_first_gap) {
    g_cpu_have_prev = false;
    stop_event stop;
    stop.request();
    auto job = std::make_unique<plugin_cpu_monitor>();
    auto msg = std::make_unique<kv_msg>();
    double t0 = mono_now();
    EXPECT_FALSE(run_job(*job, default_config(), *msg, &stop));
    EXPECT_LT(mono_now() - t0, 0.5) << "the stop did not end the gap";
    // The second sample was never taken, so the next run starts afresh.
    EXPECT_FALSE(g_cpu_have_prev);
}

TEST(cpu_monitor_first_run, reports_a_second_then_the_time_since) {
    g_cpu_have_prev = false;
    auto job = std::make_unique<plugin_cpu_monitor>();
    auto msg = std::make_unique<kv_msg>();
    double t0 = mono_now();
    // An idle machine may not move the total in a second: then no report,
    // but the gap and the sample are there all the same.
    (void)run_job(*job, default_config(), *msg);
    double gap = mono_now() - t0;
    EXPECT_GE(gap, 0.99);
    EXPECT_LT(gap, 5.0);
    ASSERT_TRUE(g_cpu_have_prev);
    cpu_sample first = g_cpu_prev;

    // With a previous sample the run is over at once.
    t0 = mono_now();
    (void)run_job(*job, default_config(), *msg);
    EXPECT_LT(mono_now() - t0, 0.5);
    EXPECT_GE(g_cpu_prev.total, first.total);
}

}  // namespace
