// Entry point: options, start-up, the server loop, shutdown and restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/config.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/server_loop.h"
#include "monitors/monitor_thread.h"
#include "monitors/monitors.h"
#include "protocol/conn.h"
#include "protocol/kv_msg.h"

namespace {

constexpr const char* k_version = "5.2.4";
constexpr int k_max_hosts = 8;

struct options {
    bool boot = false;
    const char* config_path = nullptr;
    const char* message = nullptr;
    const char* name = nullptr;
    bool daemon = false;
};

// Both records are about 270 KB: process-wide, never on the stack.
config g_config;
kv_msg g_out;

void usage(const char* prog) {
    fprintf(stderr,
            "Usage: %s [options] host [host...]\n"
            "  -b          Send boot message\n"
            "  -c FILE     Config file (JSON)\n"
            "  -m MSG      Send one-shot message\n"
            "  -n NAME     Override hostname\n"
            "  -d          Daemonize\n"
            "  -v          Verbose (info)\n"
            "  -x          Debug\n"
            "  -h          Help\n",
            prog);
}

void sig_handler(int sig) {
    if (sig == SIGHUP) g_restart.store(true);
    g_running.store(false);
}

options parse_options(int argc, char** argv) {
    options opt;
    int ch;
    while ((ch = getopt(argc, argv, "bc:m:n:dvxh")) != -1) {
        switch (ch) {
            case 'b':
                opt.boot = true;
                break;
            case 'c':
                opt.config_path = optarg;
                break;
            case 'm':
                opt.message = optarg;
                break;
            case 'n':
                opt.name = optarg;
                break;
            case 'd':
                opt.daemon = true;
                break;
            case 'v':
                g_log_level = LOG_LVL_INFO;
                break;
            case 'x':
                g_log_level = LOG_LVL_DEBUG;
                break;
            case 'h':
                usage(argv[0]);
                exit(0);
            default:
                usage(argv[0]);
                exit(1);
        }
    }
    return opt;
}

void redirect(int target, const char* path, int flags) {
    int fd = open(path, flags);
    if (fd < 0) return;
    if (fd != target) {
        dup2(fd, target);
        close(fd);
    }
}

void fork_or_die() {
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid > 0) exit(0);
}

void daemonize() {
    fork_or_die();
    (void)setsid();
    (void)chdir("/");
    (void)umask(0);
    fork_or_die();
    redirect(STDIN_FILENO, "/dev/zero", O_RDONLY);
    redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
    redirect(STDERR_FILENO, "/dev/null", O_WRONLY);
    g_use_syslog = true;
    openlog("zeb", LOG_PID, LOG_DAEMON);
}

void agent_name(const options& opt, char* name) {
    if (opt.name != nullptr) {
        snprintf(name, 256, "%s", opt.name);
        return;
    }
    if (gethostname(name, 256) != 0) name[0] = '\0';
    name[255] = '\0';
    char* dot = strchr(name, '.');
    if (dot != nullptr) *dot = '\0';
}

void install_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal must cut the loop's wait short
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void send_start_notice(const options& opt) {
    g_out.count = 0;
    kv_set_int(g_out, "acks", 0);
    if (opt.boot) kv_set_int(g_out, "boot", 1);
    if (opt.message != nullptr) {
        kv_set(g_out, "service", "service");
        kv_set(g_out, "msg", opt.message);
    }
    conn_send(g_conns[0], "HTB", g_out);
}

// Re-executes the running program file itself: argv[0] may be a bare name
// found through PATH, or a relative path that no longer resolves after the
// daemon's chdir("/").
void restart(char** argv) {
    zeb_log(LOG_LVL_INFO, "restarting...");
    execv("/proc/self/exe", argv);
    execv(argv[0], argv);
}

}  // namespace

int main(int argc, char** argv) {
    options opt = parse_options(argc, argv);
    if (optind >= argc) {
        fprintf(stderr, "error: host required\n");
        usage(argv[0]);
        return 1;
    }
    const char* hosts[k_max_hosts];
    int nhosts = 0;
    for (int i = optind; i < argc && nhosts < k_max_hosts; i++) hosts[nhosts++] = argv[i];

    config_defaults(&g_config);
    char default_path[512];
    config_default_path(default_path);
    config_load(&g_config, opt.config_path ? opt.config_path : default_path);
    config_log(g_config);

    if (opt.daemon) daemonize();

    char name[256];
    agent_name(opt, name);

    for (int i = 0; i < nhosts; i++) conns_open(hosts[i], g_config.hb_port, name);
    if (g_nconns == 0) {
        zeb_log(LOG_LVL_ERROR, "no connections established");
        return 1;
    }

    install_signals();
    zeb_log(LOG_LVL_INFO, "zeb_dizu-c %s on %s -> %s port=%d interval=%ds", k_version, name,
            hosts[0], g_config.hb_port, g_config.interval);

    if (opt.boot || opt.message != nullptr) {
        send_start_notice(opt);
        if (opt.message != nullptr && !opt.daemon) {
            usleep(300000);
            conns_close();
            return 0;
        }
    }

    plugin_os_info(g_conns[0], g_config);

    monitor_args args = {&g_conns[0], &g_config};
    std::thread monitor;
    monitor_start(monitor, &args);

    server_loop(g_config, g_out);

    monitor_stop(monitor);
    if (opt.boot) {
        g_out.count = 0;
        kv_set_int(g_out, "shutdown", 1);
        kv_set_int(g_out, "acks", g_conns[0].acks);
        conn_send(g_conns[0], "HTB", g_out);
        usleep(300000);
    }
    conns_close();
    if (g_use_syslog) closelog();
    if (g_restart.load()) restart(argv);
    return 0;
}
