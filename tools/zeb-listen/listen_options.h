// The receiver's command line. Pure: parses into a record and an error text,
// prints nothing and never exits. Main thread.
#pragma once

#include <string>

struct listen_options {
    std::string addr = "127.0.0.1";  // numeric IPv4 or IPv6 address
    int port = 50003;                // 0: a free port, shown at start
    bool json = false;
    bool ack = true;
    bool request_update = false;
    bool has_cmd = false;
    std::string cmd;
    long long count = 0;           // 0: no limit
    double timeout = 0;            // seconds; 0: no limit
    bool verbose = false;          // -v: more lines on standard error, refused datagrams too
    bool prometheus = false;       // --http: serve /metrics and the pages
    std::string prometheus_addr;   // numeric IPv4 or IPv6 address, without brackets
    int prometheus_port = 0;       // 0: a free port, shown at start
    std::string key_file;          // empty: nothing is signed or checked
    int auth_window = 60;          // seconds a signed packet's "time" may be off
    bool accept_unsigned = false;  // unsigned packets counted, but let through
};

enum class listen_parse { run, help, version, error };

// error gets one line (without newline) when the result is listen_parse::error.
listen_parse listen_parse_options(int argc, char** argv, listen_options& opt, std::string& error);

// The usage text, each line ended by a newline.
const char* listen_usage();
