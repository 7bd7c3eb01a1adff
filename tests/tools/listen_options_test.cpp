#include "listen_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct parsed {
    listen_parse result;
    listen_options opt;
    std::string error;
};

parsed parse(std::vector<std::string> args) {
    // argv[0] is the program name, so the first real argument stands at index 1.
    args.insert(args.begin(), "zeb-listen");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, the function's own copy, which must not change
    // from here on.
    for (auto& a : args) argv.push_back(a.data());
    // C's argv ends in a null pointer; argc, taken from args, does not count it.
    argv.push_back(nullptr);
    parsed p;
    p.result = listen_parse_options(static_cast<int>(args.size()), argv.data(), p.opt, p.error);
    return p;
}

}  // namespace

TEST(listen_options, good_command_lines_fill_the_record) {
    auto p = parse({"-l", "::", "-p", "0", "--json", "--count", "5", "--timeout", "1.5", "--cmd",
                    "id -un", "--request-update"});
    ASSERT_EQ(p.result, listen_parse::run) << p.error;
    EXPECT_EQ(p.opt.addr, "::");
    EXPECT_EQ(p.opt.port, 0);
    EXPECT_TRUE(p.opt.json);
    EXPECT_EQ(p.opt.count, 5);
    EXPECT_DOUBLE_EQ(p.opt.timeout, 1.5);
    EXPECT_TRUE(p.opt.has_cmd);
    EXPECT_EQ(p.opt.cmd, "id -un");
    EXPECT_TRUE(p.opt.request_update);
    EXPECT_TRUE(p.opt.ack);
    EXPECT_FALSE(p.opt.prometheus);

    auto d = parse({});
    ASSERT_EQ(d.result, listen_parse::run);
    EXPECT_EQ(d.opt.addr, "127.0.0.1");
    EXPECT_EQ(d.opt.port, 50003);
    EXPECT_FALSE(d.opt.json);
    EXPECT_TRUE(d.opt.key_file.empty());
    EXPECT_EQ(d.opt.auth_window, 60);
    EXPECT_FALSE(d.opt.accept_unsigned);
    EXPECT_EQ(parse({"--no-ack"}).opt.ack, false);

    auto k = parse({"--key-file", "/etc/zeb/k", "--auth-window", "300", "--accept-unsigned"});
    ASSERT_EQ(k.result, listen_parse::run) << k.error;
    EXPECT_EQ(k.opt.key_file, "/etc/zeb/k");
    EXPECT_EQ(k.opt.auth_window, 300);
    EXPECT_TRUE(k.opt.accept_unsigned);
    EXPECT_EQ(parse({"-h"}).result, listen_parse::help);
    EXPECT_EQ(parse({"--help", "--bogus"}).result, listen_parse::help);
}

TEST(listen_options, http_and_its_old_name_take_an_address_and_a_port) {
    struct prom_case {
        std::string arg;
        std::string addr;
        int port;
    } cases[] = {
        {"127.0.0.1:9523", "127.0.0.1", 9523},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"[::]:9523", "::", 9523},
        {"[::1]:65535", "::1", 65535},
        {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
    };
    for (const auto& c : cases) {
        for (const char* name : {"--http", "--prometheus"}) {
            auto p = parse({name, c.arg});
            ASSERT_EQ(p.result, listen_parse::run) << name << " " << c.arg << ": " << p.error;
            EXPECT_TRUE(p.opt.prometheus);
            EXPECT_EQ(p.opt.prometheus_addr, c.addr);
            EXPECT_EQ(p.opt.prometheus_port, c.port);
        }
    }
}

TEST(listen_options, bad_command_lines_say_what_is_wrong) {
    struct bad_case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-p", "65536"}, "bad port '65536': a number from 0 to 65535"},
        {{"-p", ""}, "bad port '': a number from 0 to 65535"},
        {{"-p", "-1"}, "bad port '-1': a number from 0 to 65535"},
        {{"--count", "0"}, "bad count '0': a whole number above 0"},
        {{"--count", "2x"}, "bad count '2x': a whole number above 0"},
        {{"--timeout", "0"}, "bad timeout '0': seconds above 0 and at most a year"},
        {{"--timeout", "nan"}, "bad timeout 'nan': seconds above 0 and at most a year"},
        {{"--timeout", "31536001"}, "bad timeout '31536001': seconds above 0 and at most a year"},
        {{"--cmd", ""}, "--cmd needs a command"},
        {{"--cmd", "a;b"},
         "--cmd: a packet cannot carry ';' in a value; separate commands with a newline"},
        {{"--cmd", std::string(4096, 'x')}, "--cmd: the command is longer than 4095 bytes"},
        {{"--no-ack", "--request-update"},
         "--request-update needs the ACKs that --no-ack turns off"},
        {{"--key-file", ""}, "--key-file needs a file"},
        {{"--key-file", "k", "--auth-window", "0"},
         "bad --auth-window '0': whole seconds above 0 and at most a year"},
        {{"--key-file", "k", "--auth-window", "1.5"},
         "bad --auth-window '1.5': whole seconds above 0 and at most a year"},
        {{"--key-file", "k", "--auth-window", "31536001"},
         "bad --auth-window '31536001': whole seconds above 0 and at most a year"},
        {{"--accept-unsigned"}, "--accept-unsigned needs --key-file"},
        {{"--auth-window", "30"}, "--auth-window needs --key-file"},
        {{"-l"}, "option -l needs an argument"},
        {{"--prometheus"}, "option --prometheus needs an argument"},
        {{"-z"}, "unknown option -z"},
        {{"--bogus=1"}, "unknown option --bogus=1"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--prometheus", "9523"}, "bad --prometheus '9523': ADDR:PORT, such as 127.0.0.1:9523"},
        {{"--http", "9523"}, "bad --http '9523': ADDR:PORT, such as 127.0.0.1:9523"},
        {{"--http=[::1"}, "bad --http '[::1': an IPv6 address is written [ADDR]:PORT"},
        {{"--http"}, "option --http needs an argument"},
        {{"--prometheus", "::1:9523"},
         "bad --prometheus '::1:9523': an IPv6 address is written [ADDR]:PORT"},
        {{"--prometheus", "[::1]9523"},
         "bad --prometheus '[::1]9523': an IPv6 address is written [ADDR]:PORT"},
        {{"--prometheus", "[::1"},
         "bad --prometheus '[::1': an IPv6 address is written [ADDR]:PORT"},
        {{"--prometheus", ":9523"},
         "bad --prometheus ':9523': ADDR:PORT with a port from 0 to 65535"},
        {{"--prometheus", "127.0.0.1:"},
         "bad --prometheus '127.0.0.1:': ADDR:PORT with a port from 0 to 65535"},
        {{"--prometheus", "127.0.0.1:70000"},
         "bad --prometheus '127.0.0.1:70000': ADDR:PORT with a port from 0 to 65535"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        EXPECT_EQ(p.result, listen_parse::error) << c.error;
        EXPECT_EQ(p.error, c.error);
    }
}
