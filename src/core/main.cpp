// Entry point: options, start-up, the server loop, shutdown and restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/auth_gate.h"
#include "core/operator_tools.h"
#include "core/orphans.h"
#include "core/server_loop.h"
#include "monitors/monitor_thread.h"
#include "monitors/monitors.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/malloc_ptr.h"
#include "platform/text_cut.h"
#include "platform/version.h"
#include "protocol/conn.h"
#include "protocol/kv_msg.h"
#include "protocol/report_builder.h"

namespace {

constexpr int k_max_hosts = 8;

struct options {
    bool boot = false;
    const char* config_path = nullptr;
    const char* message = nullptr;
    const char* name = nullptr;
    bool daemon = false;
    char tool = 0;  // 't' or 'T': an operator's tool instead of the agent
};

// Too big for the stack (the outgoing record alone is about 270 KB): process-wide.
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
            "  -h          Help\n"
            "  -t          Check the config file and exit\n"
            "  -T          Run every report once, print it and exit\n"
            "  -V          Print the version and exit\n",
            prog);
}

// A stop outweighs a restart, whichever came first: once SIGTERM or SIGINT
// has come, nothing starts the agent again.
std::atomic<bool> g_stop_wanted{false};

void sig_handler(int sig) {
    int saved = errno;
    if (sig != SIGHUP) g_stop_wanted.store(true);
    g_restart.store(sig == SIGHUP && !g_stop_wanted.load());
    g_running.store(false);
    g_stop_signal.request();
    errno = saved;
}

options parse_options(int argc, char** argv) {
    options opt;
    int ch;
    while ((ch = getopt(argc, argv, "bc:m:n:dvxhtTV")) != -1) {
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
            case 'V':
                printf("zeb %s\n", k_zeb_version);
                exit(0);
            case 't':
            case 'T':
                if (opt.tool != 0 && opt.tool != ch) {
                    fprintf(stderr, "error: -t and -T cannot be used together\n");
                    exit(1);
                }
                opt.tool = static_cast<char>(ch);
                break;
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
    // "/" is always there; a failure would leave the start folder, harmless.
    if (chdir("/") != 0) zeb_log(LOG_LVL_DEBUG, "chdir /: %s", strerror(errno));
    (void)umask(0);
    fork_or_die();
    redirect(STDIN_FILENO, "/dev/zero", O_RDONLY);
    redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
    redirect(STDERR_FILENO, "/dev/null", O_WRONLY);
    g_use_syslog = true;
    openlog("zeb", LOG_PID, LOG_DAEMON);
}

// The name as every packet's "name" pair carries it: outside text, so a ';'
// is written as ',' and cannot start a pair of its own.
void agent_name(const options& opt, char (&name)[256]) {
    if (opt.name != nullptr) {
        text_cut(name, opt.name);
    } else {
        // A name that fills the buffer comes back without its terminator.
        if (gethostname(name, sizeof name) != 0) name[0] = '\0';
        name[sizeof name - 1] = '\0';
        char* dot = strchr(name, '.');
        if (dot != nullptr) *dot = '\0';
    }
    kv_text_clean(name);
}

void stop_signals_mask(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(how, &set, nullptr);
}

// Blocked while the handlers are installed, so that a stop or restart sent at
// any moment is never taken by the default action (which ends the process):
// it stays pending and is handled once they are in place. A restarted image
// starts with them still blocked, as the mask survives execv.
void install_signals() {
    stop_signals_mask(SIG_BLOCK);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal must cut the loop's wait short
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    stop_signals_mask(SIG_UNBLOCK);
}

void send_start_notice(const options& opt) {
    report_builder b(g_out);
    b.fits(opt.boot ? 2 : 1);
    kv_set_int(g_out, "acks", 0);
    if (opt.boot) kv_set_int(g_out, "boot", 1);
    if (opt.message != nullptr && b.fits(1)) {
        kv_set(g_out, "service", "service");
        // The message goes out as given, its own pairs included, as far as
        // they leave room for the name, id and time.
        int room = b.room();
        if (kv_wire_pairs(opt.message) > room) {
            zeb_log(LOG_LVL_WARN, "message cut to its first %d pairs, the packet is full", room);
            kv_set(g_out, "msg", std::string_view(opt.message, kv_wire_cut(opt.message, room)));
        } else {
            kv_set(g_out, "msg", opt.message);
        }
    }
    conn_send(g_conns[0], "HTB", g_out);
}

// What a restart needs, settled at start: the program file that runs, and the
// arguments as they were given, with a relative -c path made absolute.
struct restart_plan {
    char self[PATH_MAX] = "";  // empty when /proc/self/exe cannot be read
    std::vector<char*> argv;
    std::string config_path;  // a relative -c path made absolute
    std::string config_arg;   // the argument that held it, rewritten
};

restart_plan g_restart_plan;

// The program's path, read before anything could rename or replace it: a
// restart then runs the file now at that path (an upgrade) under the name it
// was started with, which /proc/self/exe would turn into "exe".
void restart_plan_init(int argc, char** argv) {
    ssize_t n = readlink("/proc/self/exe", g_restart_plan.self, sizeof g_restart_plan.self - 1);
    g_restart_plan.self[n > 0 ? n : 0] = '\0';
    // getopt reorders argv; the restart gets the order the user gave.
    g_restart_plan.argv.assign(argv, argv + argc);
    g_restart_plan.argv.push_back(nullptr);
}

// A relative -c path is made absolute against the start directory, so that
// the daemon (which changes to "/") and a restarted agent read the same file.
// Returns the path to read.
const char* absolute_config_path(const char* path) {
    if (path == nullptr || path[0] == '/' || path[0] == '\0') return path;
    malloc_ptr<char> cwd(getcwd(nullptr, 0));
    if (cwd == nullptr) return path;
    g_restart_plan.config_path = std::string(cwd.get()) + "/" + path;
    // The -c argument is path itself ("-c", "file") or ends with it ("-cfile").
    for (char*& arg : g_restart_plan.argv) {
        if (arg == nullptr || path < arg || path > arg + strlen(arg)) continue;
        g_restart_plan.config_arg =
            std::string(arg, static_cast<size_t>(path - arg)) + g_restart_plan.config_path;
        arg = g_restart_plan.config_arg.data();
        break;
    }
    return g_restart_plan.config_path.c_str();
}

// Runs the program again in this process; returns only when every way failed.
// The stop signals stay blocked across execv, so the new image cannot be
// ended by one before it has installed its handlers.
void restart() {
    zeb_log(LOG_LVL_INFO, "restarting...");
    char** argv = g_restart_plan.argv.data();
    if (g_restart_plan.self[0] != '\0') execv(g_restart_plan.self, argv);
    execv("/proc/self/exe", argv);
    execv(argv[0], argv);
}

// -t and -T: host arguments are not needed; -d and -m make no sense there.
int run_tool(const options& opt) {
    if (opt.daemon || opt.message != nullptr) {
        fprintf(stderr, "error: -%c cannot be used with %s\n", opt.tool, opt.daemon ? "-d" : "-m");
        return 1;
    }
    if (opt.tool == 't') return tool_check_config(opt.config_path);
    char name[256];
    agent_name(opt, name);
    // -T is read by a person: what a report left out or could not measure
    // (a WARN) belongs beside the report, not only at -v.
    if (g_log_level > LOG_LVL_WARN) g_log_level = LOG_LVL_WARN;
    orphans_init();
    int status = tool_test_reports(opt.config_path, name);
    orphans_end();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    install_signals();
    restart_plan_init(argc, argv);
    options opt = parse_options(argc, argv);
    if (opt.tool != 0) return run_tool(opt);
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
    opt.config_path = absolute_config_path(opt.config_path);
    const char* config_path = opt.config_path ? opt.config_path : default_path;
    config_load(&g_config, config_path);
    config_log(g_config);
    // A signing setup that cannot be honoured stops the agent: it never
    // falls back to unsigned packets.
    std::string auth_error;
    if (!auth_start(g_config, config_path, &auth_error)) {
        fprintf(stderr, "error: %s\n", auth_error.c_str());
        return 1;
    }
    monitors_check_config(g_config);

    if (opt.daemon) daemonize();
    orphans_init();

    char name[256];
    agent_name(opt, name);

    for (int i = 0; i < nhosts; i++) conns_open(hosts[i], g_config.hb_port, name);
    if (g_nconns == 0) {
        zeb_log(LOG_LVL_ERROR, "no connections established");
        return 1;
    }

    zeb_log(LOG_LVL_INFO, "zeb_dizu-c %s on %s -> %s port=%d interval=%ds", k_zeb_version, name,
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
    // An agent that sends heartbeats without its reports would look well
    // while it is not: without the thread it ends, and its service manager
    // can start it again.
    if (!monitor_start(monitor, &args)) {
        conns_close();
        return 1;
    }

    server_loop(g_config, g_out, std::span<const char* const>(hosts, static_cast<size_t>(nhosts)));
    // Later signals wait: they would only cut the shutdown notice's pause
    // short, and a restart hands them on to the new image.
    stop_signals_mask(SIG_BLOCK);

    bool joined = monitor_stop(monitor);
    orphans_end();
    if (opt.boot) {
        g_out.count = 0;
        kv_set_int(g_out, "shutdown", 1);
        kv_set_int(g_out, "acks", g_conns[0].acks);
        conn_send(g_conns[0], "HTB", g_out);
        usleep(300000);
    }
    conns_close();
    if (g_use_syslog) closelog();
    auth_stop();
    if (g_restart.load()) restart();
    if (!joined) {
        // The thread left behind may still use what exit() would destroy.
        fflush(nullptr);
        _exit(0);
    }
    return 0;
}
