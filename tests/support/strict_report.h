// Test support: what a strict server checks in every packet the agent sends,
// so that a test can tell a report that arrived whole and attributable from
// one that was cut or forged from inside.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.h"

// "" when the packet holds what a strict receiver wants: at most 63 pairs;
// "name", "id" and "time" each once, as the last three, the name equal to
// want_name, the id a decimal number and the time seconds with three
// decimals; every value that begins with '@' a strict JSON object.
// Otherwise what is wrong.
std::string strict_check(const received_packet& p, const std::string& want_name);

// The member names of the strict JSON object after the '@' of value, decoded
// (escapes resolved), in order; nothing when the text is not strict JSON.
std::optional<std::vector<std::string>> strict_json_keys(const std::string& value);
