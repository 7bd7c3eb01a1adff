// The configuration record: defaults, then the file, both on the main thread
// during start-up. Read-only (and read without a lock) once the monitor
// thread exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/malloc_ptr.h"

constexpr int CFG_MAX_PING_HOSTS = 32;
constexpr int CFG_MAX_CHECKS = 32;
constexpr int CFG_MAX_MOUNTS = 32;
constexpr int CFG_MAX_SKIP_IFACES = 16;
constexpr int CFG_MAX_SKIP_MOUNTS = 16;
constexpr int CFG_MAX_SERVER_COMMANDS = 32;

struct nagios_check {
    char name[64];      // prefix of the check's report keys
    char command[512];  // shell command line
};

struct config {
    int32_t hb_port;
    int32_t interval;  // heartbeat interval, seconds
    char owner[256];
    char ping_hosts[CFG_MAX_PING_HOSTS][256];
    int32_t ping_host_count;
    int32_t ping_interval;
    int32_t ping_count;
    int32_t ping_timeout;
    nagios_check nagios_checks[CFG_MAX_CHECKS];
    int32_t nagios_count;
    int32_t nagios_interval;
    int32_t nagios_timeout;   // seconds a check may run; 0 or less: no limit
    int32_t nagios_parallel;  // checks run at once; 0 or less: 4
    int32_t cpu_interval;
    int32_t memory_interval;
    int32_t disk_interval;
    int32_t network_interval;
    char disk_mounts[CFG_MAX_MOUNTS][256];
    int32_t disk_mount_count;  // 0: report every file system
    int32_t disk_timeout;      // seconds df may run; 0 or less: 30
    // Shell patterns of mount points left out of the report, and never
    // measured.
    char disk_skip_mounts[CFG_MAX_SKIP_MOUNTS][256];
    int32_t disk_skip_mount_count;
    char skip_interfaces[CFG_MAX_SKIP_IFACES][64];
    int32_t skip_interface_count;
    int32_t server_commands;  // 0: every "CMD" is ignored
    // "server_commands" given as an array: only a "cmd" equal to one of these
    // runs. An entry too long for its field is left out rather than cut, so
    // that a shortened entry never allows a command nobody listed.
    bool server_commands_listed;
    char server_command_list[CFG_MAX_SERVER_COMMANDS][512];
    int32_t server_command_count;
    int32_t command_timeout;  // seconds a server command may run; 0 or less: no limit
    // Seconds between lookups of the servers given by name; 0 or less: they
    // are looked up at start only.
    int32_t resolve_interval;
    // The kind of a "server_commands", "command_timeout" or
    // "resolve_interval" value that says nothing the agent can read ("a
    // string", "null", ...), for -x; nullptr when the value was of a kind the
    // setting takes.
    const char* server_commands_unread;
    const char* command_timeout_unread;
    const char* resolve_interval_unread;
    // The file of the keys that sign packets; empty: packets are not signed.
    // A relative path is taken from the configuration file's directory.
    char auth_key_file[4096];
    int32_t auth_window;  // seconds a signed packet's "time" may be off; 0 or less: 60
};

// Zeroes the whole record, then sets the built-in defaults. Cannot fail.
void config_defaults(config* cfg);

// What a setting of 0 or less stands for, where it cannot mean "no limit" or
// "every pass": ping -W 0 would wait for ever, a count of 0 sends nothing.
constexpr int32_t CFG_DEFAULT_PING_TIMEOUT = 5;
constexpr int32_t CFG_DEFAULT_DISK_TIMEOUT = 30;
constexpr int32_t CFG_DEFAULT_CHECKS_PARALLEL = 4;
constexpr int32_t CFG_DEFAULT_AUTH_WINDOW = 60;
constexpr int32_t CFG_DEFAULT_RESOLVE_INTERVAL = 300;
// The values the agent really uses: "count" of 0 or less counts as 1, the
// ping and df "timeout" and the checks' "parallel" of 0 or less as their
// defaults. The monitors, -x and -t all go through these.
int32_t config_ping_count(const config& cfg);
int32_t config_ping_timeout(const config& cfg);
int32_t config_disk_timeout(const config& cfg);
int32_t config_checks_parallel(const config& cfg);
int32_t config_auth_window(const config& cfg);

// The whole file at path as zero-terminated text of *len bytes (which may
// hold zero bytes of their own), as config_load reads it; nullptr when it is
// missing, unreadable, a directory, not seekable (a pipe) or too large, and
// then *error tells why as an errno value.
using config_text = malloc_ptr<char>;
config_text config_read_text(const char* path, size_t* len, int* error);

// Reads, parses and applies the JSON file at path over the current values.
// Logs INFO "loaded config from %s" or WARN "cannot parse %s"; a missing or
// unreadable file leaves everything as it was and logs nothing. When the
// reading stops before the end of the text (a comment, say), WARN "config:
// <path>: reading stopped at line L, column C; the rest is ignored", and what
// was read up to there applies.
void config_load(config* cfg, const char* path);

struct jval;
class config_trace;
// Overlays a parsed top-level object onto the record (what config_load does
// once the file has been read and parsed). An "hb_port" outside 1-65535 is
// not taken: WARN "hb_port 70000 is out of range; using 50003". Logs nothing
// else. A trace, when given, is told every key looked up (config_trace.h).
void config_apply(config* cfg, const jval* top, config_trace* trace = nullptr);

// The default path: "$HOME/.zeb.json" ("/.zeb.json" without HOME), cut to 511
// characters.
void config_default_path(char (&out)[512]);

// Logs every setting at DEBUG, one line each, so -x shows what the file did.
void config_log(const config& cfg);
