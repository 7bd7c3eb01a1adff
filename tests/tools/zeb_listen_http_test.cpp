// zeb-listen --http against clients that try to hold it: requests that
// trickle in, many connections from one address, more connections than it
// takes; the headers of every answer; libmicrohttpd's own lines at -v.
// Loopback only (other addresses of 127.0.0.0/8 as sources); every loop is
// bounded in count and time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_run.h"
#include "support/fake_server.h"
#include "support/listener.h"

namespace {

// A client that sends its request a header line at a time and never ends it.
struct trickler {
    unique_fd fd;
    double connected = 0;
    double closed = -1;  // when the server ended the connection
};

bool still_open(const trickler& t) {
    return t.fd.valid() && t.closed < 0;
}

void send_line(trickler& t, int round) {
    std::string line = round == 0 ? "GET /metrics HTTP/1.1\r\nHost: x\r\n"
                                  : "X-Slow-" + std::to_string(round) + ": yes\r\n";
    if (send(t.fd.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) t.closed = mono_now();
}

// Sends each open trickler a line every `every` seconds and notes, within
// a tenth of a second, when the server ends one; for at most `seconds`, or
// until all are ended.
void trickle(std::vector<trickler>& ts, double seconds, double every) {
    double end = mono_now() + seconds;
    double next = mono_now() + every;
    for (int round = 1; mono_now() < end;) {
        std::vector<struct pollfd> pfd;
        std::vector<trickler*> of;
        for (auto& t : ts)
            if (still_open(t)) {
                pfd.push_back({t.fd.get(), POLLIN, 0});
                of.push_back(&t);
            }
        if (pfd.empty()) return;
        poll(pfd.data(), pfd.size(), 100);
        for (size_t i = 0; i < pfd.size(); i++) {
            if (pfd[i].revents == 0) continue;
            char buf[512];
            ssize_t n = recv(of[i]->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) of[i]->closed = mono_now();
        }
        if (mono_now() >= next) {
            for (auto* t : of)
                if (still_open(*t)) send_line(*t, round);
            round++;
            next += every;
        }
    }
}

std::vector<trickler> connect_tricklers(int port, const std::vector<std::string>& from) {
    std::vector<trickler> ts;
    for (const auto& f : from) {
        trickler t;
        t.fd = tcp_connect("127.0.0.1", port, f, 2000);
        t.connected = mono_now();
        if (t.fd.valid()) send_line(t, 0);
        ts.push_back(std::move(t));
    }
    return ts;
}

}  // namespace

// 40 clients from ten addresses, each sending a header line every 2 s, more
// than the 32 connections the server takes: a scrape is still answered at
// once, and none of them is kept past the 10 s its request had.
TEST(zeb_listen_http, trickling_clients_cannot_keep_a_scrape_waiting) {
    listener l({"--http", "127.0.0.1:0"});
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    std::vector<std::string> from;
    for (int a = 2; a < 12; a++)
        for (int k = 0; k < 4; k++) from.push_back("127.0.0." + std::to_string(a));
    std::vector<trickler> ts = connect_tricklers(port, from);
    for (const auto& t : ts) ASSERT_TRUE(t.fd.valid());

    // The scrape comes half a second later, while they go on.
    std::optional<http_reply> r;
    double took = -1;
    std::thread scrape([&] {
        usleep(500000);
        double start = mono_now();
        r = http_request("127.0.0.1", port, "GET", "/metrics", 11000);
        took = mono_now() - start;
    });
    trickle(ts, 13, 2);
    scrape.join();
    ASSERT_TRUE(r.has_value()) << l.proc().stderr_text();
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(took, 11.0);

    // Every one of them ended by its 10 s, trickle or not.
    for (const auto& t : ts) {
        EXPECT_GE(t.closed, 0) << "still open after " << mono_now() - t.connected << " s";
        if (t.closed >= 0) {
            EXPECT_LT(t.closed - t.connected, 12.5);
        }
    }
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

TEST(zeb_listen_http, request_has_10_s_from_accept_address_4_connections) {
    listener l({"--http", "127.0.0.1:0"});
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    // Five from one address: one of them (the last the server sees) is
    // closed at once.
    std::vector<trickler> ts = connect_tricklers(
        port, {"127.0.0.20", "127.0.0.20", "127.0.0.20", "127.0.0.20", "127.0.0.20"});
    // Another address is not affected.
    auto other = http_request("127.0.0.1", port, "GET", "/metrics", 3000, "127.0.0.21");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 200);

    // The four, sending a line every second, are ended at their 10 s: not
    // before, since each line is progress, and not much after.
    trickle(ts, 14, 1);
    std::vector<double> lasted;
    for (const auto& t : ts) {
        ASSERT_GE(t.closed, 0) << "still open after " << mono_now() - t.connected << " s";
        lasted.push_back(t.closed - t.connected);
    }
    std::sort(lasted.begin(), lasted.end());
    EXPECT_LT(lasted[0], 2.0) << "a fifth connection from one address was kept";
    for (size_t i = 1; i < lasted.size(); i++) {
        EXPECT_GE(lasted[i], 9.0);
        EXPECT_LT(lasted[i], 13.0);
    }
    // Once they are gone, that address is served again.
    auto late = http_request("127.0.0.1", port, "GET", "/", 3000, "127.0.0.20");
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->status, 200);
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

// Every answer, page, exposition or error, carries the same policy, and no
// header carries what an agent sent.
TEST(zeb_listen_http, every_answer_forbids_script_and_sniffing) {
    listener l({"--http", "[::1]:0"}, "::1");
    int port = l.metrics_port();
    ASSERT_NE(port, 0) << l.proc().stderr_text();
    fake_server sender("::1");
    auto [dest, dest_len] = l.address();
    const std::string forged = "<img src=x onerror=alert(1)>\"'";
    std::string hb = fake_encode(
        "HTB", {{"acks", "0"}, {"rtt", "0.00000"}, {"interval", "60"}, {"name", forged}});
    sender.send_raw(hb.data(), hb.size(), dest, dest_len);
    ASSERT_TRUE(l.wait_line(" HTB ", 2000).has_value());
    struct answer_case {
        std::string method;
        std::string target;
        int status;
        std::string type;
        std::string body_has;
    } cases[] = {
        {"GET", "/", 200, "text/html; charset=utf-8", "&lt;img src=x onerror=alert(1)&gt;"},
        {"GET", "/agent/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%27", 200,
         "text/html; charset=utf-8", "<h1>&lt;img src=x onerror=alert(1)&gt;&quot;&#39;</h1>"},
        {"GET", "/agent/%3Cb%3Enobody", 404, "text/html; charset=utf-8",
         "No agent &lt;b&gt;nobody"},
        {"HEAD", "/", 200, "text/html; charset=utf-8", ""},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "zeb_agent_up{"},
        {"GET", "/other", 404, "text/plain; charset=utf-8", "not found"},
        {"POST", "/", 405, "text/plain; charset=utf-8", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = http_request("::1", port, c.method, c.target, 3000);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status) << r->head;
        EXPECT_NE(r->head.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos)
            << r->head;
        EXPECT_NE(r->head.find("\r\nContent-Security-Policy: default-src 'none'; style-src "
                               "'unsafe-inline'; img-src data:; base-uri 'none'; form-action "
                               "'none'; frame-ancestors 'none'\r\n"),
                  std::string::npos)
            << r->head;
        EXPECT_NE(r->head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        for (const char* agent_text : {"<img", "onerror", "nobody", "Location:"})
            EXPECT_EQ(r->head.find(agent_text), std::string::npos) << r->head;
        EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
        if (c.method == "HEAD") {
            EXPECT_EQ(r->body, "");
        }
    }
    EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
}

// What libmicrohttpd says about a client goes to standard error with -v
// only, through zeb-listen's own lines.
TEST(zeb_listen_http, libmicrohttpd_lines_go_through_the_log_at_v) {
    const std::string huge = "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "without -v");
        std::vector<std::string> args = {"--http", "127.0.0.1:0"};
        if (verbose) args.push_back("-v");
        listener l(args);
        int port = l.metrics_port();
        ASSERT_NE(port, 0) << l.proc().stderr_text();
        unique_fd c = tcp_connect("127.0.0.1", port, "", 2000);
        ASSERT_TRUE(c.valid());
        (void)send(c.get(), huge.data(), huge.size(), MSG_NOSIGNAL);
        // A scrape after it: the server has dealt with the big one by then.
        auto r = http_request("127.0.0.1", port, "GET", "/metrics", 3000);
        ASSERT_TRUE(r.has_value());
        const std::string line =
            "zeb-listen: http: Error processing request (HTTP response code is 431";
        if (verbose) {
            EXPECT_TRUE(l.proc().wait_stderr(line, 3000)) << l.proc().stderr_text();
        } else {
            EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
            EXPECT_EQ(l.proc().stderr_text().find("http:"), std::string::npos)
                << l.proc().stderr_text();
            continue;
        }
        EXPECT_TRUE(exits_0_after(l.proc(), SIGTERM));
    }
}
