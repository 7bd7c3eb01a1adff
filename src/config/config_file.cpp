#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/json.h"
#include "core/log.h"

namespace {

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

struct free_deleter {
    void operator()(void* p) const { free(p); }
};

struct jval_deleter {
    void operator()(jval* v) const { jval_free(v); }
};
using jval_ptr = std::unique_ptr<jval, jval_deleter>;

// The whole file as zero-terminated text, or nullptr when it is missing,
// unreadable, not seekable (a pipe), a directory, or too large to hold.
std::unique_ptr<char, free_deleter> file_read_whole(const char* path, size_t* len) {
    // Non-blocking, so that opening a pipe with no writer returns at once.
    fd_closer f{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) return nullptr;
    struct stat st;
    if (fstat(f.fd, &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    off_t size = lseek(f.fd, 0, SEEK_END);
    if (size < 0 || lseek(f.fd, 0, SEEK_SET) != 0) return nullptr;
    if (static_cast<uint64_t>(size) >= SIZE_MAX) return nullptr;
    std::unique_ptr<char, free_deleter> text(static_cast<char*>(malloc(size + 1)));
    if (!text) return nullptr;
    size_t got = 0;
    while (got < static_cast<size_t>(size)) {
        ssize_t n = read(f.fd, text.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.get()[got] = '\0';
    *len = got;
    return text;
}

// The low 32 bits of the integer the value gives, the field's value otherwise.
void set_int(int32_t* field, const jval* v) {
    *field = static_cast<int32_t>(jint(v, *field));
}

void copy_text(char* field, size_t size, const char* text) {
    snprintf(field, size, "%s", text);
}

template <size_t N>
void copy_text(char (&field)[N], const jval* v) {
    copy_text(field, N, v && v->type == J_STRING ? v->text : "");
}

// Copies each string element of an array into the next row of a table of
// texts, up to its capacity; returns the number taken.
template <size_t N>
int32_t take_strings(char (*rows)[N], int32_t capacity, const jval* arr) {
    int32_t n = 0;
    for (int32_t i = 0; i < arr->count && n < capacity; i++) {
        const jval* e = arr->items[i];
        if (e->type == J_STRING) copy_text(rows[n++], N, e->text);
    }
    return n;
}

// Returns the section when it is an object, nullptr otherwise.
const jval* section(const jval* where, const char* name) {
    const jval* s = jget(where, name);
    return s && s->type == J_OBJECT ? s : nullptr;
}

void apply_ping(config* cfg, const jval* s) {
    set_int(&cfg->ping_interval, jget(s, "interval"));
    set_int(&cfg->ping_count, jget(s, "count"));
    set_int(&cfg->ping_timeout, jget(s, "timeout"));
    const jval* hosts = jget(s, "hosts");
    if (!hosts) return;
    if (hosts->type == J_ARRAY) {
        cfg->ping_host_count = take_strings(cfg->ping_hosts, CFG_MAX_PING_HOSTS, hosts);
    } else if (hosts->type == J_OBJECT) {
        int32_t n = 0;
        for (int32_t i = 0; i < hosts->count && n < CFG_MAX_PING_HOSTS; i++)
            copy_text(cfg->ping_hosts[n++], sizeof cfg->ping_hosts[0], hosts->keys[i]);
        cfg->ping_host_count = n;
    }
}

void apply_checks(config* cfg, const jval* s) {
    set_int(&cfg->nagios_interval, jget(s, "interval"));
    set_int(&cfg->nagios_timeout, jget(s, "timeout"));
    set_int(&cfg->nagios_parallel, jget(s, "parallel"));
    const jval* cmds = jget(s, "commands");
    if (!cmds || cmds->type != J_ARRAY) return;
    int32_t n = 0;
    for (int32_t i = 0; i < cmds->count && n < CFG_MAX_CHECKS; i++) {
        const jval* name = jget(cmds->items[i], "name");
        const jval* command = jget(cmds->items[i], "command");
        if (!name || !command) continue;
        copy_text(cfg->nagios_checks[n].name, name);
        copy_text(cfg->nagios_checks[n].command, command);
        n++;
    }
    cfg->nagios_count = n;
}

void apply_disk(config* cfg, const jval* s) {
    set_int(&cfg->disk_interval, jget(s, "interval"));
    set_int(&cfg->disk_timeout, jget(s, "timeout"));
    const jval* mounts = jget(s, "mounts");
    if (mounts && mounts->type == J_ARRAY)
        cfg->disk_mount_count = take_strings(cfg->disk_mounts, CFG_MAX_MOUNTS, mounts);
}

void apply_network(config* cfg, const jval* s) {
    set_int(&cfg->network_interval, jget(s, "interval"));
    const jval* skip = jget(s, "skip_interfaces");
    if (!skip || skip->type != J_ARRAY) return;
    memset(cfg->skip_interfaces, 0, sizeof cfg->skip_interfaces);
    cfg->skip_interface_count = take_strings(cfg->skip_interfaces, CFG_MAX_SKIP_IFACES, skip);
}

// A port outside 1-65535 would send to another port (only its low 16 bits
// reach the wire) or nowhere at all: the one in use stays.
void apply_port(config* cfg, const jval* v) {
    int64_t port = jint(v, cfg->hb_port);
    if (port >= 1 && port <= 65535) {
        cfg->hb_port = static_cast<int32_t>(port);
        return;
    }
    zeb_log(LOG_LVL_WARN, "hb_port %lld is out of range; using %d", static_cast<long long>(port),
            static_cast<int>(cfg->hb_port));
}

// "server_commands" is a number (0 or false: none, otherwise all) or an
// array of the commands that may run.
void apply_server_commands(config* cfg, const jval* v) {
    if (!v || v->type != J_ARRAY) {
        set_int(&cfg->server_commands, v);
        return;
    }
    cfg->server_commands = 1;
    cfg->server_commands_listed = true;
    int32_t n = 0;
    for (int32_t i = 0; i < v->count && n < CFG_MAX_SERVER_COMMANDS; i++) {
        const jval* e = v->items[i];
        if (e->type != J_STRING) continue;
        if (strlen(e->text) >= sizeof cfg->server_command_list[0]) {
            zeb_log(LOG_LVL_WARN, "server_commands: entry longer than %zu characters left out",
                    sizeof cfg->server_command_list[0] - 1);
            continue;
        }
        copy_text(cfg->server_command_list[n++], sizeof cfg->server_command_list[0], e->text);
    }
    cfg->server_command_count = n;
}

}  // namespace

void config_apply(config* cfg, const jval* top) {
    apply_port(cfg, jget(top, "hb_port"));
    set_int(&cfg->interval, jget(top, "interval"));
    apply_server_commands(cfg, jget(top, "server_commands"));
    set_int(&cfg->command_timeout, jget(top, "command_timeout"));
    if (const jval* owner = jget(top, "owner")) copy_text(cfg->owner, owner);

    // A "plugins" member of any kind is the only place of the sections.
    const jval* where = jget(top, "plugins");
    if (!where) where = top;
    if (const jval* s = section(where, "ping_monitor")) apply_ping(cfg, s);
    if (const jval* s = section(where, "nagios_runner")) apply_checks(cfg, s);
    if (const jval* s = section(where, "cpu_monitor"))
        set_int(&cfg->cpu_interval, jget(s, "interval"));
    if (const jval* s = section(where, "memory_monitor"))
        set_int(&cfg->memory_interval, jget(s, "interval"));
    if (const jval* s = section(where, "disk_monitor")) apply_disk(cfg, s);
    if (const jval* s = section(where, "network_monitor")) apply_network(cfg, s);
}

namespace {

// Writes "config <name> (<count>): "a" "b" ..." lines; a list too long for one
// log line goes on over further lines with the same head.
class list_line {
  public:
    list_line(const char* name, int32_t count) {
        char head[96];
        snprintf(head, sizeof head, "config %s (%d):", name, static_cast<int>(count));
        head_ = head;
        line_ = head_;
    }
    ~list_line() { zeb_log(LOG_LVL_DEBUG, "%s", line_.c_str()); }
    list_line(const list_line&) = delete;
    list_line& operator=(const list_line&) = delete;

    void add(const std::string& entry) {
        // The log cuts a line at 8191 characters.
        if (line_.size() > head_.size() && line_.size() + entry.size() + 1 > 8000) {
            zeb_log(LOG_LVL_DEBUG, "%s", line_.c_str());
            line_ = head_;
        }
        line_ += ' ';
        line_ += entry;
    }

  private:
    std::string head_;
    std::string line_;
};

std::string quoted(const char* text) {
    return std::string("\"") + text + "\"";
}

template <size_t N>
void log_texts(const char* name, const char (*rows)[N], int32_t count) {
    list_line line(name, count);
    for (int32_t i = 0; i < count; i++) line.add(quoted(rows[i]));
}

}  // namespace

void config_load(config* cfg, const char* path) {
    jval* raw = nullptr;
    {
        size_t len = 0;
        auto text = file_read_whole(path, &len);
        if (!text) return;
        const char* stop = jskip_space(jparse_value(text.get(), &raw));
        // A comment, a stray character or a zero byte ends the reading early:
        // say where, as what follows is silently lost otherwise.
        if (raw != nullptr && raw->type == J_OBJECT && stop < text.get() + len) {
            jtext_pos at = jtext_position(text.get(), stop);
            zeb_log(LOG_LVL_WARN,
                    "config: %s: reading stopped at line %d, column %d; the rest is ignored", path,
                    at.line, at.column);
        }
    }
    jval_ptr top(raw);
    if (!top || top->type != J_OBJECT) {
        zeb_log(LOG_LVL_WARN, "cannot parse %s", path);
        return;
    }
    config_apply(cfg, top.get());
    zeb_log(LOG_LVL_INFO, "loaded config from %s", path);
}

void config_log(const config& cfg) {
    if (g_log_level > LOG_LVL_DEBUG) return;
    auto log_int = [](const char* name, int32_t value) {
        zeb_log(LOG_LVL_DEBUG, "config %s=%d", name, static_cast<int>(value));
    };
    log_int("hb_port", cfg.hb_port);
    log_int("interval", cfg.interval);
    zeb_log(LOG_LVL_DEBUG, "config owner=\"%s\"", cfg.owner);
    log_texts("ping_hosts", cfg.ping_hosts, cfg.ping_host_count);
    log_int("ping_interval", cfg.ping_interval);
    log_int("ping_count", cfg.ping_count);
    log_int("ping_timeout", cfg.ping_timeout);
    {
        list_line line("nagios_checks", cfg.nagios_count);
        for (int32_t i = 0; i < cfg.nagios_count; i++)
            line.add(quoted(cfg.nagios_checks[i].name) + "=" +
                     quoted(cfg.nagios_checks[i].command));
    }
    log_int("nagios_interval", cfg.nagios_interval);
    log_int("nagios_timeout", cfg.nagios_timeout);
    log_int("nagios_parallel", cfg.nagios_parallel);
    log_int("cpu_interval", cfg.cpu_interval);
    log_int("memory_interval", cfg.memory_interval);
    log_int("disk_interval", cfg.disk_interval);
    log_int("disk_timeout", cfg.disk_timeout);
    log_int("network_interval", cfg.network_interval);
    log_texts("disk_mounts", cfg.disk_mounts, cfg.disk_mount_count);
    log_texts("skip_interfaces", cfg.skip_interfaces, cfg.skip_interface_count);
    log_int("server_commands", cfg.server_commands);
    if (cfg.server_commands_listed)
        log_texts("server_command_list", cfg.server_command_list, cfg.server_command_count);
    log_int("command_timeout", cfg.command_timeout);
}

void config_default_path(char* out) {
    const char* home = getenv("HOME");
    snprintf(out, 512, "%s/.zeb.json", home ? home : "");
}
