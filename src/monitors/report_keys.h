// The names and key layouts of the agent's reports, written by the monitors
// and read back by zeb-listen: one home, so that the two cannot drift apart.
// Constants only; any thread.
#pragma once

// The "plugin" value of each report.
inline constexpr char k_plugin_os_info[] = "os_info";
inline constexpr char k_plugin_cpu[] = "cpu_monitor";
inline constexpr char k_plugin_memory[] = "memory_monitor";
inline constexpr char k_plugin_disk[] = "disk_monitor";
inline constexpr char k_plugin_network[] = "network_monitor";
inline constexpr char k_plugin_ping[] = "ping_monitor";
inline constexpr char k_plugin_checks[] = "nagios_runner";

// The keys whose '@' value is a table {"ROW":{"COLUMN":VALUE,...},...}: the
// disk report's rows are mount points, the network report's interfaces.
inline constexpr char k_disk_table_key[] = "partitions";
inline constexpr char k_network_table_key[] = "interfaces";

// The ping report: for each host, its key prefix (the host with every byte
// that is no letter, digit or '_' as '_') and each of these suffixes.
inline constexpr char k_ping_rtt_min_suffix[] = "_rtt_min";
inline constexpr char k_ping_rtt_avg_suffix[] = "_rtt_avg";
inline constexpr char k_ping_rtt_max_suffix[] = "_rtt_max";
inline constexpr char k_ping_loss_suffix[] = "_loss";

// The check runner: for each check C, in this order, C + k_check_status_suffix,
// C + k_check_status_code_suffix, C + k_check_output_suffix; then for each
// performance value "C_LABEL" and, when it has a unit, "C_LABEL" +
// k_check_uom_suffix. Names and labels may both hold '_': a reader tells
// them apart by that order alone.
inline constexpr char k_check_status_suffix[] = "_status";
inline constexpr char k_check_status_code_suffix[] = "_status_code";
inline constexpr char k_check_output_suffix[] = "_output";
inline constexpr char k_check_uom_suffix[] = "_uom";
