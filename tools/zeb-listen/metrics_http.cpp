#include "metrics_http.h"

#include <microhttpd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr unsigned k_max_connections = 32;
constexpr unsigned k_idle_seconds = 10;
// Each exposition being sent is a copy of up to the store's whole size.
constexpr int k_max_bodies_out = 4;
// Marks a request whose answer is an exposition, for the completion callback.
char g_exposition_request;
constexpr const char* k_exposition_type = "text/plain; version=0.0.4; charset=utf-8";

void on_http_error(void*, const char* fmt, va_list ap) {
    fputs("zeb-listen: http: ", stderr);
    vfprintf(stderr, fmt, ap);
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
    if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result respond_text(MHD_Connection* c, unsigned status, const char* text,
                        const char* allow = nullptr) {
    return respond(c, status, std::make_unique<std::string>(text), "text/plain; charset=utf-8",
                   allow);
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char*, const char*, size_t*, void** req) {
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return respond_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "GET, HEAD");
    if (strcmp(url, "/") == 0)
        return respond_text(c, MHD_HTTP_OK, "zeb-listen: the metrics are at /metrics\n");
    if (strcmp(url, "/metrics") != 0) return respond_text(c, MHD_HTTP_NOT_FOUND, "not found\n");
    auto& sh = *static_cast<metrics_http::shared*>(cls);
    if (sh.bodies_out >= k_max_bodies_out)
        return respond_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "busy: too many scrapes at once\n");
    auto body = std::make_unique<std::string>();
    sh.store.render(*body, prom_now());
    MHD_Result ok = respond(c, MHD_HTTP_OK, std::move(body), k_exposition_type);
    if (ok == MHD_YES) {
        sh.bodies_out++;
        *req = &g_exposition_request;
    }
    return ok;
}

// Called once for every request that reached on_request, however it ended.
void on_completed(void* cls, MHD_Connection*, void** req, MHD_RequestTerminationCode) {
    if (*req != &g_exposition_request) return;
    static_cast<metrics_http::shared*>(cls)->bodies_out--;
    *req = nullptr;
}

}  // namespace

void metrics_http::daemon_stop::operator()(MHD_Daemon* d) const {
    MHD_stop_daemon(d);
}

bool metrics_http::start(unique_fd listener) {
    // Without MHD_USE_INTERNAL_POLLING_THREAD libmicrohttpd starts no thread;
    // with epoll it offers one descriptor for the whole server to poll.
    unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    daemon_.reset(MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, &shared_, MHD_OPTION_EXTERNAL_LOGGER, on_http_error,
        nullptr, MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_CONNECTION_LIMIT,
        k_max_connections, MHD_OPTION_CONNECTION_TIMEOUT, k_idle_seconds,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, &shared_, MHD_OPTION_END));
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
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (daemon_ == nullptr || MHD_get_timeout(daemon_.get(), &ms) != MHD_YES) return -1;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void metrics_http::run() {
    if (daemon_ == nullptr) return;
    MHD_run(daemon_.get());
    // At its connection limit the server leaves the listening socket out of
    // its epoll set and puts it back only at the start of a later run, which
    // nothing would wake once the last connection has closed: without this
    // second run new clients would wait in the backlog for good.
    MHD_run(daemon_.get());
}
