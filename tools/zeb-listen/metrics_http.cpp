#include "metrics_http.h"

#include <microhttpd.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "page.h"
#include "platform/clock.h"

namespace {

constexpr unsigned k_max_connections = 32;
constexpr unsigned k_max_per_address = 4;
constexpr unsigned k_idle_seconds = 10;
constexpr double k_request_seconds = 10;
// Each body being sent is a copy of up to the store's whole size.
constexpr int k_max_bodies_out = 4;
// Marks a request whose answer is a body counted in bodies_out, for the
// completion callback.
char g_counted_request;
// Marks a request that has been seen once and was not counted.
char g_seen_request;

constexpr const char* k_exposition_type = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* k_text_type = "text/plain; charset=utf-8";
constexpr const char* k_html_type = "text/html; charset=utf-8";
// The pages need their own inline style and inline SVG, nothing else: no
// script of any kind, no other origin, no frames, no forms.
constexpr const char* k_policy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// One line per call; libmicrohttpd ends its own with a newline.
void on_http_error(void* cls, const char* fmt, va_list ap) {
    auto& sh = *static_cast<metrics_http::shared*>(cls);
    if (!sh.log) return;
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    sh.log("http: " + text);
}

void free_body(void* cls) {
    std::unique_ptr<std::string> owned(static_cast<std::string*>(cls));
}

// Queues body with the given status; the response owns the text until
// libmicrohttpd is done with it.
MHD_Result respond(MHD_Connection* c, unsigned status, std::unique_ptr<std::string> body,
                   const char* type, const char* allow = nullptr) {
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), free_body, body.get());
    if (r == nullptr) return MHD_NO;
    body.release();
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(r, "Content-Security-Policy", k_policy);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result respond_text(MHD_Connection* c, unsigned status, const char* text,
                        const char* allow = nullptr) {
    return respond(c, status, std::make_unique<std::string>(text), k_text_type, allow);
}

// The body of a GET or HEAD of url, its type and status; false for a path
// that has none.
bool render(metrics_http::shared& sh, std::string_view url, std::string& body, const char*& type,
            unsigned& status) {
    constexpr std::string_view agent_prefix = "/agent/";
    prom_time now = prom_now();
    status = MHD_HTTP_OK;
    if (url == "/metrics") {
        sh.store.render(body, now);
        type = k_exposition_type;
        return true;
    }
    type = k_html_type;
    if (url == "/") {
        page_overview(body, sh.store, now);
        return true;
    }
    if (url.substr(0, agent_prefix.size()) == agent_prefix) {
        if (!page_agent(body, sh.store, url.substr(agent_prefix.size()), now))
            status = MHD_HTTP_NOT_FOUND;
        return true;
    }
    return false;
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char*, const char*, size_t* upload_size, void** req) {
    auto& sh = *static_cast<metrics_http::shared*>(cls);
    // The first call comes once the headers are in: the request has arrived,
    // but for a body, which these paths never take.
    if (*req == nullptr) {
        auto it = sh.open.find(c);
        if (it != sh.open.end()) it->second.whole = true;
        *req = &g_seen_request;
    }
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        // Whatever body comes is not read; libmicrohttpd closes the
        // connection after the answer.
        *upload_size = 0;
        return respond_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "GET, HEAD");
    }
    if (sh.bodies_out >= k_max_bodies_out)
        return respond_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "busy: too many requests at once\n");
    auto body = std::make_unique<std::string>();
    const char* type = nullptr;
    unsigned status = 0;
    if (!render(sh, url, *body, type, status))
        return respond_text(c, MHD_HTTP_NOT_FOUND, "not found\n");
    MHD_Result ok = respond(c, status, std::move(body), type);
    if (ok == MHD_YES) {
        sh.bodies_out++;
        *req = &g_counted_request;
    }
    return ok;
}

// Called once for every request that reached on_request, however it ended.
// A kept-alive connection's next request has its own 10 s.
void on_completed(void* cls, MHD_Connection* c, void** req, MHD_RequestTerminationCode) {
    auto& sh = *static_cast<metrics_http::shared*>(cls);
    if (*req == &g_counted_request) sh.bodies_out--;
    *req = nullptr;
    auto it = sh.open.find(c);
    if (it != sh.open.end()) {
        it->second.whole = false;
        it->second.since = clock_mono_s();
    }
}

// A connection may only be shut down, never closed, from here: the
// descriptor stays libmicrohttpd's, which sees the end at its next read and
// closes it then.
void cut(metrics_http::connection& k) {
    if (k.cut) return;
    k.cut = true;
    shutdown(k.fd, SHUT_RDWR);
}

void on_connection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto& sh = *static_cast<metrics_http::shared*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        sh.open.erase(c);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    metrics_http::connection k;
    k.fd = info != nullptr ? info->connect_fd : -1;
    k.since = clock_mono_s();
    // Past the limit, the one that has waited longest for its request makes
    // room: a client that sends its request at once always gets in.
    size_t live = 0;
    metrics_http::connection* oldest = nullptr;
    for (auto& [other, o] : sh.open) {
        if (o.cut) continue;
        live++;
        if (!o.whole && (oldest == nullptr || o.since < oldest->since)) oldest = &o;
    }
    if (live >= k_max_connections && oldest != nullptr) cut(*oldest);
    if (k.fd < 0) k.cut = true;
    sh.open.emplace(c, k);
    sh.accepted++;
}

}  // namespace

void metrics_http::daemon_stop::operator()(MHD_Daemon* d) const {
    MHD_stop_daemon(d);
}

bool metrics_http::start(unique_fd listener) {
    // Without MHD_USE_INTERNAL_POLLING_THREAD libmicrohttpd starts no thread;
    // with epoll it offers one descriptor for the whole server to poll.
    unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    // Twice the limit: a newcomer is accepted at once and the oldest waiting
    // connection makes room for it (on_connection), without waiting for a
    // slot in libmicrohttpd's own count.
    daemon_.reset(MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, &shared_, MHD_OPTION_EXTERNAL_LOGGER, on_http_error,
        &shared_, MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_CONNECTION_LIMIT,
        k_max_connections + 1, MHD_OPTION_PER_IP_CONNECTION_LIMIT, k_max_per_address,
        MHD_OPTION_CONNECTION_TIMEOUT, k_idle_seconds, MHD_OPTION_NOTIFY_COMPLETED, on_completed,
        &shared_, MHD_OPTION_NOTIFY_CONNECTION, on_connection, &shared_, MHD_OPTION_END));
    if (daemon_ == nullptr) {
        fprintf(stderr, "zeb-listen: cannot start the HTTP server\n");
        return false;
    }
    // The server closes the listening socket when it stops.
    listener.release();
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_.get(), MHD_DAEMON_INFO_EPOLL_FD);
    poll_fd_ = info != nullptr ? info->epoll_fd : -1;
    if (poll_fd_ < 0) {
        fprintf(stderr, "zeb-listen: the HTTP server offers nothing to wait on\n");
        daemon_.reset();
        return false;
    }
    return true;
}

int metrics_http::timeout_ms() const {
    if (daemon_ == nullptr) return -1;
    double due = -1;
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_.get(), &ms) == MHD_YES) due = static_cast<double>(ms);
    double now = clock_mono_s();
    for (const auto& [c, k] : shared_.open) {
        if (k.whole || k.cut) continue;
        double left = std::max(0.0, (k.since + k_request_seconds - now) * 1000);
        if (due < 0 || left < due) due = left;
    }
    if (due < 0) return -1;
    // Rounded up, so that the wake-up does not come just before the deadline.
    return due >= INT_MAX ? INT_MAX : static_cast<int>(due) + 1;
}

void metrics_http::cut_late(double now) {
    for (auto& [c, k] : shared_.open)
        if (!k.whole && now - k.since >= k_request_seconds) cut(k);
}

void metrics_http::run() {
    if (daemon_ == nullptr) return;
    // libmicrohttpd accepts a few connections per run; more may be waiting.
    for (int i = 0; i < 16; i++) {
        size_t before = shared_.accepted;
        MHD_run(daemon_.get());
        if (shared_.accepted == before) break;
    }
    cut_late(clock_mono_s());
    // At its connection limit the server leaves the listening socket out of
    // its epoll set and puts it back only at the start of a later run, which
    // nothing would wake once the last connection has closed: without this
    // second run new clients would wait in the backlog for good. It also
    // sees at once the connections cut just now.
    MHD_run(daemon_.get());
}
