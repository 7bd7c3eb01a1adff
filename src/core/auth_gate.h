// The agent's side of signed packets: reading the key file at start-up, and
// the gate that every "ACK", "CMD" and "UPD" passes before it is acted on.
// Main thread only; nothing here blocks.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

// Reads cfg's "auth_key_file" into g_auth_keys (a relative path is taken
// from config_path's directory) and settles the gate's window. True when no
// file is set or it was read; false with *error = "auth_key_file PATH:
// REASON", the one line the agent stops with. Logs DEBUG "config
// auth_key_file=PATH (2 keys)", never a key.
bool auth_start(const config& cfg, const char* config_path, std::string* error);

// Whether a datagram of type with this payload text may be acted on. Without
// a key, always. With one, an "ACK", "CMD" or "UPD" needs a valid "mac" and
// "time", and a "CMD" a mac not accepted before; anything else is refused
// with WARN "CMD ignored: <reason>" or INFO "ACK ignored: ..." / "UPD
// ignored: ...", at most once a minute for each type and reason.
bool auth_gate_pass(std::string_view type, std::string_view payload);

// Wipes the keys (before a restart replaces the image).
void auth_stop();
