// One output line per received datagram, human-readable or JSON Lines. Pure
// formatting of what the receive loop hands over; any thread.
#pragma once

#include <ctime>
#include <string>

#include "protocol/kv_msg.h"

struct datagram_info {
    struct timespec at;  // real-time clock when it was read
    std::string source;  // numeric address, IPv4-mapped IPv6 shown as IPv4
    int port;
    size_t size;  // datagram size in bytes as sent
};

// A decoded packet: msg's first pair is "ID" (the type), the payload's pairs
// follow. Appends the line with its newline.
//   human: TIME SOURCE TYPE NAME key=value ...
//   json:  {"time":...,"source":...,"port":...,"size":...,"type":...,"pairs":{...}}
// A value that starts with '@' and holds a JSON value is shown as that JSON.
void format_packet(std::string& line, const datagram_info& d, const kv_msg& msg, bool json);

// A datagram that does not decode, with the reason in a few words.
void format_undecodable(std::string& line, const datagram_info& d, const char* reason, bool json);

// Why packet_decode refuses data: the same tests in the same order, in words.
const char* undecodable_reason(const unsigned char* data, size_t len, bool truncated);
