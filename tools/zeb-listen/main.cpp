// zeb-listen: receives the agents' packets on one UDP address, prints each one
// decoded, answers heartbeats like a server would, can send one command to
// each agent and can serve the latest values to Prometheus. Single-threaded:
// one wait for the socket and the HTTP server, one datagram at a time.
#include <cstdio>
#include <string>

#include "listen_loop.h"
#include "listen_options.h"
#include "platform/version.h"

int main(int argc, char** argv) {
    listen_options opt;
    std::string error;
    switch (listen_parse_options(argc, argv, opt, error)) {
        case listen_parse::help:
            fputs(listen_usage(), stdout);
            return 0;
        case listen_parse::version:
            printf("zeb-listen %s\n", k_zeb_version);
            return 0;
        case listen_parse::error:
            fprintf(stderr, "zeb-listen: %s\n", error.c_str());
            fputs(listen_usage(), stderr);
            return 1;
        case listen_parse::run:
            break;
    }
    listen_install_stop_signals();
    return listen_run(opt);
}
