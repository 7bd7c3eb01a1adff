// The system information report's parts: the uname pairs, the agent's own
// pairs and the distribution pairs of a release file. The builders are pure;
// plugin_os_info reads uname and the release file. Main thread only.
#pragma once

#include <sys/utsname.h>

#include <optional>
#include <string_view>

#include "protocol/kv_msg.h"
#include "protocol/report_builder.h"

// Which file named the distribution: its keys differ.
enum class release_kind { os_release, lsb_release };

struct release_text {
    std::string_view text;
    release_kind kind;
};

// Adds "distro_pretty_name", "distro_name", "distro_version_id" and
// "distro_id" for the matching lines of a release file's text, in file
// order, as far as they fit: from PRETTY_NAME, NAME, VERSION_ID and ID of an
// os-release file, or from DISTRIB_DESCRIPTION, DISTRIB_ID and
// DISTRIB_RELEASE of an lsb-release file. A value is read as the shell reads
// the assignment (quotes taken off, backslash escapes undone) and cut to a
// value's field; a ';' in it is written as ','.
void os_info_parse_release(std::string_view text, release_kind kind, report_builder& b);

// The whole report: u is nullptr when uname failed, release empty when no
// release file could be opened. It keeps room for the pairs that conn_send
// appends.
void os_info_fill_report(kv_msg& msg, const struct utsname* u, const char* owner,
                         std::optional<release_text> release);
