// Test support: records built from lists of pairs and read back as lists of
// pairs, so that a test compares a whole report with one ==.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/kv_msg.h"

// Pairs in order, as a record or a packet holds them.
using kv_list = std::vector<std::pair<std::string, std::string>>;

// The value of the first pair named key, or "" when there is none.
std::string kv_get(const kv_list& pairs, const std::string& key);
bool kv_has(const kv_list& pairs, const std::string& key);

// An empty record with pairs appended by kv_set. On the heap: a record is
// too large for a test's stack.
std::unique_ptr<kv_msg> new_record(const kv_list& pairs = {});

// The record's pairs in order, leaving out the keys named in drop.
kv_list pairs_of(const kv_msg& msg, const std::vector<std::string>& drop = {});

// The record packet_decode makes of frame; *ok says whether it took the frame.
std::unique_ptr<kv_msg> decode_frame(const std::string& frame, bool* ok);
