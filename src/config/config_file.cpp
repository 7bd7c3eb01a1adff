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
#include "config/config_trace.h"
#include "config/json.h"
#include "platform/log.h"
#include "platform/text_cut.h"
#include "platform/unique_fd.h"

// Returns the whole file as a zero-terminated buffer that the caller owns, or an empty pointer
// with an errno value in *error. *len is set only on success and does not count the terminating
// zero.
config_text config_read_text(const char* path, size_t* len, int* error) {
    *error = 0;
    // Non-blocking, so that opening a pipe with no writer returns at once.
    unique_fd f(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Returning nullptr lets each "return fail(...)" convert to an empty config_text, so the code
    // and the result are set in one statement.
    auto fail = [error](int e) {
        *error = e;
        return nullptr;
    };
    if (!f.valid()) return fail(errno);
    struct stat st;
    if (fstat(f.get(), &st) != 0) return fail(errno);
    // Opening a directory read-only succeeds, so it has to be told apart here rather than by open.
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    // The end offset serves as the size, and the second seek goes back to the start for the
    // reading below. A pipe cannot seek and ends here with ESPIPE.
    off_t size = lseek(f.get(), 0, SEEK_END);
    if (size < 0 || lseek(f.get(), 0, SEEK_SET) != 0) return fail(ESPIPE);
    // One byte more than the size is allocated; a size of SIZE_MAX would make that sum wrap to 0.
    if (static_cast<uint64_t>(size) >= SIZE_MAX) return fail(EFBIG);
    config_text text(static_cast<char*>(malloc(size + 1)));
    if (!text) return fail(ENOMEM);
    size_t got = 0;
    // read may deliver less than asked, so it is repeated until the size is reached. A file that
    // shrinks meanwhile gives 0 and ends the loop early, which is why got, not size, becomes the
    // length.
    while (got < static_cast<size_t>(size)) {
        ssize_t n = read(f.get(), text.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // The parser finds the end of the text by this zero; the extra byte allocated above holds it.
    text.get()[got] = '\0';
    *len = got;
    return text;
}

namespace {

// A value that an integer setting can take: a number, true or false.
bool is_setting(const jval* v) {
    return v->type == J_INT || v->type == J_DOUBLE || v->type == J_BOOL;
}

// The overlay of a parsed file onto the record. It tells the trace, when
// there is one, about every key it looks up and every list entry that it
// does not take as written.
class overlay {
  public:
    overlay(config* cfg, config_trace* trace) : cfg_(cfg), trace_(trace) {}
    void apply(const jval* top);

  private:
    void tell(const config_read& r) {
        if (trace_) trace_->read(r);
    }
    void tell(const jval* list, int32_t index, config_fate fate) {
        if (trace_) trace_->entry(list, index, fate);
    }

    // The low 32 bits of the integer the value gives, the field's value otherwise.
    void number(const jval* where, const char* key, int32_t* field) {
        const jval* v = jget(where, key);
        // jint falls back to the current field value when the key is absent or of a kind that
        // gives no number, so the store below then changes nothing.
        int64_t given = jint(v, *field);
        *field = static_cast<int32_t>(given);
        // Both values are handed over so that a trace can see a loss: 4294967297 is given, but its
        // low 32 bits leave 1 in the field.
        tell({where, key, v, config_takes::number, given, *field});
    }

    // A port outside 1-65535 would send to another port (only its low 16
    // bits reach the wire) or nowhere at all: the one in use stays.
    void port(const jval* where, const char* key, int32_t* field) {
        const jval* v = jget(where, key);
        int64_t given = jint(v, *field);
        // 70000, for example, would reach the wire as 70000 - 65536 = 4464. An absent key takes
        // the same path with the current port as the given value.
        if (given >= 1 && given <= 65535)
            *field = static_cast<int32_t>(given);
        else
            zeb_log(LOG_LVL_WARN, "%s %lld is out of range; using %d", key,
                    static_cast<long long>(given), static_cast<int>(*field));
        tell({where, key, v, config_takes::port, given, *field});
    }

    // A string into the field, any other kind as the empty text; absent: as it was.
    template <size_t N>
    void text(const jval* where, const char* key, char (&field)[N]) {
        const jval* v = jget(where, key);
        if (!v) return tell({where, key, v, config_takes::text});
        const char* from = v->type == J_STRING ? v->text : "";
        text_cut(field, from);
        // The field needs one byte for its terminating zero, so a text of N characters already
        // counts as cut and N - 1 is the longest that fits.
        tell({where, key, v, config_takes::text, 0, 0, N, strlen(from) >= N});
    }

    // Copies each string entry of an array into the next row of a table of
    // texts, up to its capacity; returns the number taken.
    template <size_t N>
    int32_t strings(const jval* arr, char (*rows)[N], int32_t capacity) {
        // i walks the entries and n the rows, so a skipped entry leaves no gap. With capacity 2,
        // the list "a", 5, "b", "c" fills the rows with "a" and "b", reports entry 1 as skipped
        // and entry 3 as full.
        int32_t n = 0;
        int32_t i = 0;
        for (; i < arr->count && n < capacity; i++) {
            const jval* e = arr->items[i];
            if (e->type != J_STRING) {
                tell(arr, i, config_fate::skipped);
                continue;
            }
            if (strlen(e->text) >= N) tell(arr, i, config_fate::cut);
            text_cut(rows[n++], e->text);
        }
        // Entries remain only when the capacity ended the loop, so this tells the first one
        // ignored, once for the whole rest.
        if (i < arr->count) tell(arr, i, config_fate::full);
        return n;
    }

    // The section when it is an object, nullptr otherwise.
    const jval* section(const jval* where, const char* name) {
        const jval* s = jget(where, name);
        tell({where, name, s, config_takes::section});
        return s && s->type == J_OBJECT ? s : nullptr;
    }

    // A list key: its value, told with what it takes.
    const jval* list(const jval* where, const char* key, config_takes takes, size_t size) {
        // The key is told before its entries are walked, so a trace knows the list and its entry
        // size by the time entry() names an index in it.
        const jval* v = jget(where, key);
        tell({where, key, v, takes, 0, 0, size});
        return v;
    }

    void ping(const jval* s);
    void checks(const jval* s);
    void disk(const jval* s);
    void network(const jval* s);
    void server_commands(const jval* where);
    void said_number(const jval* where, const char* key, int32_t* field, int32_t fallback,
                     const char* meaning, const char** unread);

    // Neither pointer is owned; both must outlive the overlay. trace_ may be null, which turns
    // tell into a no-op.
    config* cfg_;
    config_trace* trace_;
};

void overlay::ping(const jval* s) {
    number(s, "interval", &cfg_->ping_interval);
    number(s, "count", &cfg_->ping_count);
    number(s, "timeout", &cfg_->ping_timeout);
    const jval* hosts = list(s, "hosts", config_takes::hosts, sizeof cfg_->ping_hosts[0]);
    if (!hosts) return;
    // A value that is neither array nor object leaves the hosts already in the record, while an
    // empty array or object replaces them with none.
    if (hosts->type == J_ARRAY) {
        cfg_->ping_host_count = strings(hosts, cfg_->ping_hosts, CFG_MAX_PING_HOSTS);
    } else if (hosts->type == J_OBJECT) {
        // Member names are the hosts and their values are not looked at. Every name is taken, so n
        // is both the entry index and the row.
        int32_t n = 0;
        for (; n < hosts->count && n < CFG_MAX_PING_HOSTS; n++) {
            if (strlen(hosts->keys[n]) >= sizeof cfg_->ping_hosts[0])
                tell(hosts, n, config_fate::cut);
            text_cut(cfg_->ping_hosts[n], hosts->keys[n]);
        }
        if (n < hosts->count) tell(hosts, n, config_fate::full);
        cfg_->ping_host_count = n;
    }
}

void overlay::checks(const jval* s) {
    number(s, "interval", &cfg_->nagios_interval);
    number(s, "timeout", &cfg_->nagios_timeout);
    number(s, "parallel", &cfg_->nagios_parallel);
    const jval* cmds = list(s, "commands", config_takes::checks, 0);
    // Without an array the checks already in the record stay, count included.
    if (!cmds || cmds->type != J_ARRAY) return;
    int32_t n = 0;
    int32_t i = 0;
    for (; i < cmds->count && n < CFG_MAX_CHECKS; i++) {
        const jval* e = cmds->items[i];
        const jval* name = jget(e, "name");
        const jval* command = jget(e, "command");
        // jget gives nullptr for an entry that is not an object, so such an entry is skipped here
        // as well. Only presence is tested: a "name" of another kind is taken and stored as empty
        // text.
        if (!name || !command) {
            // Still told: the keys that are there are known ones.
            tell({e, "name", name, config_takes::text});
            tell({e, "command", command, config_takes::text});
            tell(cmds, i, config_fate::skipped);
            continue;
        }
        // text looks the keys up again, cuts them to their fields and tells the trace. n moves on
        // only after both are stored, so name and command share a row.
        text(e, "name", cfg_->nagios_checks[n].name);
        text(e, "command", cfg_->nagios_checks[n].command);
        n++;
    }
    if (i < cmds->count) tell(cmds, i, config_fate::full);
    cfg_->nagios_count = n;
}

void overlay::disk(const jval* s) {
    number(s, "interval", &cfg_->disk_interval);
    number(s, "timeout", &cfg_->disk_timeout);
    const jval* mounts = list(s, "mounts", config_takes::strings, sizeof cfg_->disk_mounts[0]);
    if (mounts && mounts->type == J_ARRAY)
        cfg_->disk_mount_count = strings(mounts, cfg_->disk_mounts, CFG_MAX_MOUNTS);
    const jval* skip =
        list(s, "skip_mounts", config_takes::strings, sizeof cfg_->disk_skip_mounts[0]);
    if (skip && skip->type == J_ARRAY)
        cfg_->disk_skip_mount_count = strings(skip, cfg_->disk_skip_mounts, CFG_MAX_SKIP_MOUNTS);
}

void overlay::network(const jval* s) {
    number(s, "interval", &cfg_->network_interval);
    const jval* skip =
        list(s, "skip_interfaces", config_takes::strings, sizeof cfg_->skip_interfaces[0]);
    if (!skip || skip->type != J_ARRAY) return;
    // The new list may be shorter than the one it replaces; clearing first leaves no old names in
    // the rows past the new count.
    memset(cfg_->skip_interfaces, 0, sizeof cfg_->skip_interfaces);
    cfg_->skip_interface_count = strings(skip, cfg_->skip_interfaces, CFG_MAX_SKIP_IFACES);
}

// "server_commands" is a number (0 or false: none, otherwise all) or an
// array of the commands that may run. Any other kind cannot say which
// commands are wanted, so none runs.
void overlay::server_commands(const jval* where) {
    const jval* v = jget(where, "server_commands");
    if (v && !is_setting(v) && v->type != J_ARRAY) {
        cfg_->server_commands = 0;
        cfg_->server_commands_unread = jkind_name(v);
        zeb_log(LOG_LVL_WARN, "server_commands: %s is not a setting; every CMD is ignored",
                jkind_name(v));
        tell({where, "server_commands", v, config_takes::allow_list, 0, 0});
        return;
    }
    if (!v || v->type != J_ARRAY) {
        int64_t given = jint(v, cfg_->server_commands);
        cfg_->server_commands = static_cast<int32_t>(given);
        tell({where, "server_commands", v, config_takes::allow_list, given, cfg_->server_commands});
        return;
    }
    constexpr size_t k_size = sizeof cfg_->server_command_list[0];
    tell({where, "server_commands", v, config_takes::allow_list, 0, 0, k_size});
    cfg_->server_commands = 1;
    cfg_->server_commands_listed = true;
    int32_t n = 0;
    int32_t i = 0;
    for (; i < v->count && n < CFG_MAX_SERVER_COMMANDS; i++) {
        const jval* e = v->items[i];
        if (e->type != J_STRING) {
            tell(v, i, config_fate::skipped);
            continue;
        }
        if (strlen(e->text) >= k_size) {
            zeb_log(LOG_LVL_WARN, "server_commands: entry longer than %zu characters left out",
                    k_size - 1);
            tell(v, i, config_fate::left_out);
            continue;
        }
        text_cut(cfg_->server_command_list[n++], e->text);
    }
    if (i < v->count) tell(v, i, config_fate::full);
    cfg_->server_command_count = n;
}

// A number that cannot be read keeps the default, said aloud: the operator
// meant some value. meaning follows the default in the log (" (no limit)").
void overlay::said_number(const jval* where, const char* key, int32_t* field, int32_t fallback,
                          const char* meaning, const char** unread) {
    const jval* v = jget(where, key);
    if (v && !is_setting(v)) {
        *field = fallback;
        *unread = jkind_name(v);
        zeb_log(LOG_LVL_WARN, "%s: %s is not a setting; %d%s is used", key, jkind_name(v),
                static_cast<int>(fallback), meaning);
    }
    number(where, key, field);
}

void overlay::apply(const jval* top) {
    port(top, "hb_port", &cfg_->hb_port);
    number(top, "interval", &cfg_->interval);
    server_commands(top);
    said_number(top, "command_timeout", &cfg_->command_timeout, 0, " (no limit)",
                &cfg_->command_timeout_unread);
    said_number(top, "resolve_interval", &cfg_->resolve_interval, CFG_DEFAULT_RESOLVE_INTERVAL, "",
                &cfg_->resolve_interval_unread);
    text(top, "owner", cfg_->owner);
    text(top, "auth_key_file", cfg_->auth_key_file);
    number(top, "auth_window", &cfg_->auth_window);

    // A "plugins" member of any kind is the only place of the sections.
    const jval* where = jget(top, "plugins");
    tell({top, "plugins", where, config_takes::sections});
    if (!where) where = top;
    if (const jval* s = section(where, "ping_monitor")) ping(s);
    if (const jval* s = section(where, "nagios_runner")) checks(s);
    if (const jval* s = section(where, "cpu_monitor")) number(s, "interval", &cfg_->cpu_interval);
    if (const jval* s = section(where, "memory_monitor"))
        number(s, "interval", &cfg_->memory_interval);
    if (const jval* s = section(where, "disk_monitor")) disk(s);
    if (const jval* s = section(where, "network_monitor")) network(s);
}

}  // namespace

void config_apply(config* cfg, const jval* top, config_trace* trace) {
    overlay(cfg, trace).apply(top);
}

namespace {

// Writes "config <name> (<count>): "a" "b" ..." lines; a list too long for one
// log line goes on over further lines with the same head.
class list_line {
  public:
    // The head is kept apart from the line so that each further line can start with it again. The
    // count shown is that of the whole list, not of one line.
    list_line(const char* name, int32_t count) {
        char head[96];
        snprintf(head, sizeof head, "config %s (%d):", name, static_cast<int>(count));
        head_ = head;
        line_ = head_;
    }
    // The last line is written when the object goes out of scope, so an empty list still logs its
    // head with a count of 0.
    ~list_line() { zeb_log(LOG_LVL_DEBUG, "%s", line_.c_str()); }
    list_line(const list_line&) = delete;
    list_line& operator=(const list_line&) = delete;

    // Starts a new line before the entry would push this one past 8000: at 7990 characters, an
    // entry of 20 makes 8011 with its space. The first test keeps a single oversized entry from
    // sending out a bare head.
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

// Leaves the record untouched when the file cannot be read, which is not logged here, or when its
// top value is not an object, which is.
void config_load(config* cfg, const char* path) {
    jval* raw = nullptr;
    {
        // The block frees the text as soon as parsing is done. The tree can outlive it because the
        // parser copies names and strings into memory of their own.
        size_t len = 0;
        int error;
        config_text text = config_read_text(path, &len, &error);
        if (!text) return;
        // Skipping space after the value keeps a final newline from counting as unread text.
        // Comparing with len rather than looking for a zero also catches a zero byte inside the
        // file.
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
    // Takes over the raw tree, so both the early return and the normal end free it.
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
    // A setting that stands for another value shows the one really used.
    auto log_used = [&](const char* name, int32_t stored, int32_t used) {
        if (stored == used) return log_int(name, used);
        zeb_log(LOG_LVL_DEBUG, "config %s=%d (given as %d)", name, static_cast<int>(used),
                static_cast<int>(stored));
    };
    log_int("hb_port", cfg.hb_port);
    log_int("interval", cfg.interval);
    zeb_log(LOG_LVL_DEBUG, "config owner=\"%s\"", cfg.owner);
    log_texts("ping_hosts", cfg.ping_hosts, cfg.ping_host_count);
    log_int("ping_interval", cfg.ping_interval);
    log_used("ping_count", cfg.ping_count, config_ping_count(cfg));
    log_used("ping_timeout", cfg.ping_timeout, config_ping_timeout(cfg));
    {
        list_line line("nagios_checks", cfg.nagios_count);
        for (int32_t i = 0; i < cfg.nagios_count; i++)
            line.add(quoted(cfg.nagios_checks[i].name) + "=" +
                     quoted(cfg.nagios_checks[i].command));
    }
    log_int("nagios_interval", cfg.nagios_interval);
    log_int("nagios_timeout", cfg.nagios_timeout);
    log_used("nagios_parallel", cfg.nagios_parallel, config_checks_parallel(cfg));
    log_int("cpu_interval", cfg.cpu_interval);
    log_int("memory_interval", cfg.memory_interval);
    log_int("disk_interval", cfg.disk_interval);
    log_used("disk_timeout", cfg.disk_timeout, config_disk_timeout(cfg));
    log_int("network_interval", cfg.network_interval);
    log_texts("disk_mounts", cfg.disk_mounts, cfg.disk_mount_count);
    log_texts("disk_skip_mounts", cfg.disk_skip_mounts, cfg.disk_skip_mount_count);
    log_texts("skip_interfaces", cfg.skip_interfaces, cfg.skip_interface_count);
    // A value that could not be read shows what it was given as.
    auto log_read = [&](const char* name, int32_t value, const char* unread) {
        if (unread == nullptr) return log_int(name, value);
        zeb_log(LOG_LVL_DEBUG, "config %s=%d (given as %s)", name, static_cast<int>(value), unread);
    };
    log_read("server_commands", cfg.server_commands, cfg.server_commands_unread);
    if (cfg.server_commands_listed)
        log_texts("server_command_list", cfg.server_command_list, cfg.server_command_count);
    log_read("command_timeout", cfg.command_timeout, cfg.command_timeout_unread);
    log_read("resolve_interval", cfg.resolve_interval, cfg.resolve_interval_unread);
    // The key file is shown with its keys counted once they are read.
    log_used("auth_window", cfg.auth_window, config_auth_window(cfg));
}

// Without HOME the path becomes "/.zeb.json", in the root directory. snprintf keeps the result
// zero-terminated within 512 bytes.
void config_default_path(char (&out)[512]) {
    const char* home = getenv("HOME");
    snprintf(out, sizeof out, "%s/.zeb.json", home ? home : "");
}
