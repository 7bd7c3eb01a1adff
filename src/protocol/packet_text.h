// One packet as one line of text, human-readable or JSON Lines: how
// zeb-listen prints what it receives, and how anything else that shows a
// packet should print it. Pure formatting; any thread; allocates only by
// growing the output string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "protocol/kv_msg.h"

struct datagram_info {
    struct timespec at;  // real-time clock when it was read
    std::string source;  // numeric address, IPv4-mapped IPv6 shown as IPv4; empty
                         // for a packet that was never sent: "-" in its place
    int port;
    size_t size;  // datagram size in bytes as sent
};

// A record as packet_decode fills it: the type in the pair "ID", which comes
// first, then the payload's pairs. Appends the line with its newline.
//   human: TIME SOURCE TYPE NAME key=value ...
//   json:  {"time":...,"source":...,"port":...,"size":...,"type":...,"pairs":{...}}
// A value that starts with '@' and holds a JSON value is shown as that JSON.
void format_packet(std::string& line, const datagram_info& d, const kv_msg& msg, bool json);

// A datagram that does not decode, with the reason in a few words.
void format_undecodable(std::string& line, const datagram_info& d, const char* reason, bool json);

// Why packet_decode refuses data: the same tests in the same order, in words.
const char* undecodable_reason(std::span<const uint8_t> data, bool truncated);
