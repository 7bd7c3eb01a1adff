#include "listen_options.h"

#include <getopt.h>

#include <cstdint>
#include <cstring>

#include "protocol/kv_msg.h"
#include "protocol/numbers.h"

namespace {

enum long_only {
    OPT_JSON = 256,
    OPT_NO_ACK,
    OPT_REQUEST_UPDATE,
    OPT_CMD,
    OPT_COUNT,
    OPT_TIMEOUT,
    OPT_HTTP,
    OPT_KEY_FILE,
    OPT_AUTH_WINDOW,
    OPT_ACCEPT_UNSIGNED
};

const struct option k_long_options[] = {
    {"listen", required_argument, nullptr, 'l'},
    {"port", required_argument, nullptr, 'p'},
    {"json", no_argument, nullptr, OPT_JSON},
    {"no-ack", no_argument, nullptr, OPT_NO_ACK},
    {"request-update", no_argument, nullptr, OPT_REQUEST_UPDATE},
    {"cmd", required_argument, nullptr, OPT_CMD},
    {"count", required_argument, nullptr, OPT_COUNT},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"http", required_argument, nullptr, OPT_HTTP},
    // The option's first name, from when /metrics was all it served.
    {"prometheus", required_argument, nullptr, OPT_HTTP},
    {"key-file", required_argument, nullptr, OPT_KEY_FILE},
    {"auth-window", required_argument, nullptr, OPT_AUTH_WINDOW},
    {"accept-unsigned", no_argument, nullptr, OPT_ACCEPT_UNSIGNED},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

bool parse_integer(const char* text, long long min, long long max, long long* out) {
    int64_t v = 0;
    if (number_int64(text, &v) != NUMBER_OK || v < min || v > max) return false;
    *out = v;
    return true;
}

bool parse_seconds(const char* text, double* out) {
    double v = 0;
    // A year is plenty and keeps the deadline arithmetic far from overflow.
    if (number_double(text, &v) != NUMBER_OK || v <= 0 || v > 31536000) return false;
    *out = v;
    return true;
}

// The packet format has no escaping: a ';' would split the command into two
// pairs and the agent would run only the part before it.
bool check_command(const std::string& cmd, std::string& error) {
    if (cmd.empty()) {
        error = "--cmd needs a command";
        return false;
    }
    if (cmd.find(';') != std::string::npos) {
        error = "--cmd: a packet cannot carry ';' in a value; separate commands with a newline";
        return false;
    }
    if (cmd.size() > KV_VALUE_SIZE - 1) {
        error = "--cmd: the command is longer than " + std::to_string(KV_VALUE_SIZE - 1) + " bytes";
        return false;
    }
    return true;
}

// "ADDR:PORT", with an IPv6 address in brackets: "127.0.0.1:9523", "[::]:9523".
// option: as the command line wrote it, for the error text.
bool parse_host_port(const std::string& option, const char* text, std::string& addr, int& port,
                     std::string& error) {
    std::string s = text;
    size_t colon;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
            error = "bad " + option + " '" + s + "': an IPv6 address is written [ADDR]:PORT";
            return false;
        }
        addr = s.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = s.rfind(':');
        if (colon == std::string::npos) {
            error = "bad " + option + " '" + s + "': ADDR:PORT, such as 127.0.0.1:9523";
            return false;
        }
        addr = s.substr(0, colon);
        if (addr.find(':') != std::string::npos) {
            error = "bad " + option + " '" + s + "': an IPv6 address is written [ADDR]:PORT";
            return false;
        }
    }
    long long n = 0;
    if (addr.empty() || !parse_integer(s.c_str() + colon + 1, 0, 65535, &n)) {
        error = "bad " + option + " '" + s + "': ADDR:PORT with a port from 0 to 65535";
        return false;
    }
    port = static_cast<int>(n);
    return true;
}

// The option getopt_long just refused: a short one by its letter, a long one
// as it was written.
std::string option_name(char** argv, int short_option) {
    if (short_option > 0 && short_option < 256)
        return std::string("-") + static_cast<char>(short_option);
    return argv[optind - 1];
}

}  // namespace

const char* listen_usage() {
    return "Usage: zeb-listen [options]\n"
           "  -l, --listen ADDR     Numeric IPv4 or IPv6 address to listen on (127.0.0.1)\n"
           "  -p, --port PORT       UDP port (50003; 0 picks a free one)\n"
           "      --json            One JSON object per packet (JSON Lines)\n"
           "      --no-ack          Do not answer heartbeats\n"
           "      --request-update  Ask for the system information in every ACK\n"
           "      --cmd COMMAND     Send COMMAND to each agent at its first heartbeat\n"
           "      --count N         Stop after N packets\n"
           "      --timeout SECONDS Stop after SECONDS\n"
           "      --http ADDR:PORT  Serve the agents' latest values over HTTP: a page at /,\n"
           "                        Prometheus' format at /metrics (--prometheus: the same)\n"
           "      --key-file FILE   Sign what is sent and accept only packets signed with a\n"
           "                        key of FILE (one or two keys, one a line)\n"
           "      --auth-window SECONDS  How far a signed packet's time may be off (60)\n"
           "      --accept-unsigned Let unsigned packets through too, counted\n"
           "  -v, --verbose         More lines on standard error: the HTTP server's errors and\n"
           "                        each refused datagram with its reason\n"
           "  -h, --help            Help\n"
           "  -V, --version         Print the version and exit\n";
}

listen_parse listen_parse_options(int argc, char** argv, listen_options& opt, std::string& error) {
    // 0, not 1: glibc then also forgets where it was inside a group of short
    // options, so a second parse in one process starts clean.
    optind = 0;
    opterr = 0;
    int ch;
    int which = 0;
    while ((ch = getopt_long(argc, argv, ":l:p:hVv", k_long_options, &which)) != -1) {
        long long n = 0;
        switch (ch) {
            case 'l':
                opt.addr = optarg;
                break;
            case 'p':
                if (!parse_integer(optarg, 0, 65535, &n)) {
                    error = std::string("bad port '") + optarg + "': a number from 0 to 65535";
                    return listen_parse::error;
                }
                opt.port = static_cast<int>(n);
                break;
            case OPT_JSON:
                opt.json = true;
                break;
            case OPT_NO_ACK:
                opt.ack = false;
                break;
            case OPT_REQUEST_UPDATE:
                opt.request_update = true;
                break;
            case OPT_CMD:
                opt.has_cmd = true;
                opt.cmd = optarg;
                if (!check_command(opt.cmd, error)) return listen_parse::error;
                break;
            case OPT_COUNT:
                if (!parse_integer(optarg, 1, 1LL << 62, &opt.count)) {
                    error = std::string("bad count '") + optarg + "': a whole number above 0";
                    return listen_parse::error;
                }
                break;
            case OPT_TIMEOUT:
                if (!parse_seconds(optarg, &opt.timeout)) {
                    error = std::string("bad timeout '") + optarg +
                            "': seconds above 0 and at most a year";
                    return listen_parse::error;
                }
                break;
            case OPT_HTTP:
                opt.prometheus = true;
                if (!parse_host_port(std::string("--") + k_long_options[which].name, optarg,
                                     opt.prometheus_addr, opt.prometheus_port, error))
                    return listen_parse::error;
                break;
            case OPT_KEY_FILE:
                opt.key_file = optarg;
                if (opt.key_file.empty()) {
                    error = "--key-file needs a file";
                    return listen_parse::error;
                }
                break;
            case OPT_AUTH_WINDOW:
                if (!parse_integer(optarg, 1, 31536000, &n)) {
                    error = std::string("bad --auth-window '") + optarg +
                            "': whole seconds above 0 and at most a year";
                    return listen_parse::error;
                }
                opt.auth_window = static_cast<int>(n);
                break;
            case OPT_ACCEPT_UNSIGNED:
                opt.accept_unsigned = true;
                break;
            case 'v':
                opt.verbose = true;
                break;
            case 'h':
                return listen_parse::help;
            case 'V':
                return listen_parse::version;
            case ':':
                error = "option " + option_name(argv, optopt) + " needs an argument";
                return listen_parse::error;
            default:
                error = "unknown option " + option_name(argv, optopt);
                return listen_parse::error;
        }
    }
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return listen_parse::error;
    }
    if (opt.request_update && !opt.ack) {
        error = "--request-update needs the ACKs that --no-ack turns off";
        return listen_parse::error;
    }
    if (opt.key_file.empty() && (opt.accept_unsigned || opt.auth_window != 60)) {
        error = std::string(opt.accept_unsigned ? "--accept-unsigned" : "--auth-window") +
                " needs --key-file";
        return listen_parse::error;
    }
    return listen_parse::run;
}
