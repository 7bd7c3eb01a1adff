#include "config/config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "config/config_trace.h"
#include "config/json.h"
#include "platform/plain_command.h"

namespace {

// Findings kept for printing; a file of nothing but junk is counted, not kept.
constexpr size_t k_max_findings = 1000;

// What /bin/sh searches when PATH is not set.
constexpr const char* k_shell_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A boolean is not a number here, so judge_number has to deal with booleans before it asks.
bool is_number(const jval* v) {
    return v->type == J_INT || v->type == J_DOUBLE;
}

std::string quoted(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// The text at p to the end of its line, at most 24 bytes of it, shown
// safely ("..." when the line goes on).
std::string excerpt(const char* p) {
    std::string out;
    int i = 0;
    // The limit counts bytes read, not characters written: 24 unprintable bytes become 96
    // characters of output.
    for (; i < 24 && p[i] && p[i] != '\n' && p[i] != '\r'; i++) {
        // Through a signed char, a byte such as 0xc3 would be negative and print as more than two
        // hex digits.
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    // Reading p[24] is within the text, because the 24 bytes before it were all non-zero. A line
    // of exactly 24 bytes gets no dots.
    if (i == 24 && p[i] && p[i] != '\n' && p[i] != '\r') out += "...";
    return out;
}

// Edits (insertion, deletion, change, swap of neighbours) from a to b.
size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b, so the
    // last cell is the answer.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Against an empty text the distance is the other text's length; the main loop builds on this
    // first row and column.
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // A swap of neighbours costs 1 instead of two changes. For "prot" and "port", d[3][3]
            // becomes d[1][1] + 1 = 1, and the equal last letter keeps the result at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Works byte by byte; the cast is needed because tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The known key closest to name, or "" when none is close enough to be
// what was meant.
std::string nearest(const std::string& name, const std::vector<std::string>& known) {
    std::string best;
    size_t best_d = 0;
    std::string low = lower(name);
    // Short names get less slack, since two edits turn a four-letter word into nearly anything.
    // "intervall" has 9 characters, so its limit is 2, and "interval" at distance 1 is accepted.
    size_t limit = name.size() <= 4 ? 1 : name.size() <= 10 ? 2 : 3;
    for (const std::string& k : known) {
        size_t d = edit_distance(low, lower(k));
        // The strict comparison lets the earlier key win a tie. A distance of 0 is possible when
        // the names differ in case alone, as "Interval" and "interval" do.
        if (d <= limit && (best.empty() || d < best_d)) {
            best = k;
            best_d = d;
        }
    }
    return best;
}

// A word whose meaning the shell decides at run time: quoting, expansions,
// globs, an assignment or a redirection.
bool is_shell_syntax(const std::string& word) {
    // A program name with one of these characters cannot be checked by looking for a file, so the
    // caller leaves the command unjudged.
    if (word.find_first_of("\"'`$\\*?[]{}()<>|;&~#!") != std::string::npos) return true;
    size_t eq = word.find('=');
    // The '=' must come before any '/' to make an assignment. "A=/bin/x" is one, and so is "A=1",
    // because npos is larger than any position. "/opt/a=b/run" is not, and is checked as a path.
    return eq != std::string::npos && word.find('/') > eq;
}

// What is wrong with the file at path as a program, or "".
std::string program_problem(const std::string& path) {
    // stat follows symbolic links, so a link to a program is judged by its target and a dangling
    // link counts as missing.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return quoted(path) + " does not exist";
    // Tested before access(), because a directory normally has its execute bits set and would need
    // a different message.
    if (S_ISDIR(st.st_mode)) return quoted(path) + " is a directory";
    // access() answers for the real user running the check, so the result can differ for an agent
    // run under another account.
    if (access(path.c_str(), X_OK) != 0 || !S_ISREG(st.st_mode))
        return quoted(path) + " is not executable";
    return "";
}

bool found_in_path(const std::string& name, const char* path_env) {
    // Only a null path_env selects the default list. An empty string is a PATH that is set, and
    // its single empty element means the current directory.
    std::string_view dirs = path_env != nullptr ? path_env : k_shell_path;
    while (true) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty element stands for the current directory, as in the shell: "/usr/bin::/opt"
        // searches "/usr/bin", "." and "/opt".
        if (dir.empty()) dir = ".";
        std::string file = dir + "/" + name;
        struct stat st;
        // A directory or non-executable file of that name does not end the search; a later element
        // may still hold the program.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return true;
        // Without a further colon the element just tried was the last one, since substr with npos
        // takes all the rest.
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

std::string config_command_problem(const char* command, const char* path_env) {
    const char* p = command;
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    if (*p == '\0') return "the command is empty";
    const char* end = p;
    while (*end && *end != ' ' && *end != '\t' && *end != '\n' && *end != ';' && *end != '&' &&
           *end != '|' && *end != '<' && *end != '>')
        end++;
    std::string word(p, end);
    if (word.empty() || is_shell_syntax(word) || plain_command_shell_word(word)) return "";
    if (word[0] == '/') return program_problem(word);
    if (word.find('/') != std::string::npos) return "";  // relative to where the agent runs
    if (!found_in_path(word, path_env)) return quoted(word) + " is not found in PATH";
    return "";
}

// Collects the callbacks of the parser and the overlay first and judges them later, because a
// finding may need labels or positions that are known only when both are done.
struct config_check::state : jparse_observer, config_trace {
    // Here at points into text, while name is copied into a string of its own and is empty when
    // the parser gives none.
    struct slip_seen {
        jslip what;
        const char* at;
        std::string name;
    };
    // index counts from 0; the messages add 1.
    struct entry_seen {
        const jval* list;
        int32_t index;
        config_fate fate;
    };

    std::string path;
    // Decides what a missing file means: a problem when true, no_file when false.
    bool named = false;
    bool no_file = false;  // the default path does not exist
    // Must stay alive and unchanged as long as the state is used, since slips, value_at and
    // name_at keep pointers into it.
    config_text text;
    size_t len = 0;
    // Owns the nodes whose addresses are the keys of the maps below, and those that reads and
    // entries point to.
    jval_ptr top;
    // Byte offset at which each line begins, ascending and starting with 0. add() relies on it for
    // every finding that has a position.
    std::vector<size_t> line_starts;

    std::unordered_map<const jval*, const char*> value_at;
    // Keyed by the member's value, not its name, so two members with the same name keep separate
    // positions.
    std::unordered_map<const jval*, const char*> name_at;
    std::vector<slip_seen> slips;
    // In the order of the overlay's lookups, including those that found nothing and have a null
    // value. name_nodes depends on this order.
    std::vector<config_read> reads;
    std::vector<entry_seen> entries;
    // Filled by name_nodes; before that, label_of gives an empty text for every node.
    std::unordered_map<const jval*, std::string> labels;
    std::unordered_set<const jval*> skipped_checks;  // check entries the overlay skipped

    std::vector<config_finding> found;
    // The two counters also include findings beyond k_max_findings, so totals and exit status stay
    // right when found is full.
    int problems = 0;
    int notes = 0;

    void value(const jval* v, const char* at) override { value_at[v] = at; }
    void member(const jval* v, const char* at) override { name_at[v] = at; }
    void slip(jslip what, const char* at, const char* name) override {
        slips.push_back({what, at, name ? name : ""});
    }
    void read(const config_read& r) override { reads.push_back(r); }
    void entry(const jval* list, int32_t index, config_fate fate) override {
        entries.push_back({list, index, fate});
    }

    // Counts first and stores second, so that a finding dropped at the limit still affects the
    // result. A null at makes a finding about the file as a whole, without line or column.
    void add(const char* at, bool note, std::string what) {
        (note ? notes : problems)++;
        if (found.size() >= k_max_findings) return;
        config_finding f;
        f.note = note;
        f.text = std::move(what);
        if (at != nullptr) {
            size_t off = static_cast<size_t>(at - text.get());
            auto it = std::upper_bound(line_starts.begin(), line_starts.end(), off);
            size_t line = static_cast<size_t>(it - line_starts.begin());
            f.line = static_cast<int>(line);
            f.column = static_cast<int>(off - line_starts[line - 1] + 1);
        }
        found.push_back(std::move(f));
    }
    void problem(const char* at, std::string what) { add(at, false, std::move(what)); }
    void note(const char* at, std::string what) { add(at, true, std::move(what)); }

    const char* at(const jval* v) const {
        auto it = value_at.find(v);
        return it == value_at.end() ? nullptr : it->second;
    }
    std::string label_of(const jval* where) const {
        auto it = labels.find(where);
        return it == labels.end() ? "" : it->second;
    }
    // "hb_port", "cpu_monitor.interval", "nagios_runner.commands[2].name".
    std::string key_label(const jval* where, const char* key) const {
        std::string prefix = label_of(where);
        // Leaving out "plugins" gives a section the same label whether it stands inside that
        // object or at the top level, which lets find_read match by section name alone.
        if (prefix.empty() || prefix == "plugins") return key;
        return prefix + "." + key;
    }

    // Where entry i of a list stands: an element, or a member's name.
    const char* entry_at(const jval* list, int32_t i) const {
        // Expects an array or an object; the entries of an object are found through the positions
        // of their names.
        if (list->type == J_ARRAY) return at(list->items[i]);
        auto it = name_at.find(list->values[i]);
        return it == name_at.end() ? nullptr : it->second;
    }
    // Returns the first lookup that found a value, or nullptr when the file does not set the key.
    // The pointer refers into reads and would dangle if reads grew.
    const config_read* find_read(const char* section, const char* key) const {
        for (const config_read& r : reads)
            if (r.value && strcmp(r.key, key) == 0 && label_of(r.where) == section) return &r;
        return nullptr;
    }
    // The entries of list that the overlay took, by index, in order.
    std::vector<int32_t> taken(const jval* list) const {
        // A cut entry still counts as taken. With 6 entries, entry 1 skipped and the list full at
        // index 4, the result is 0, 2, 3.
        std::set<int32_t> not_taken;
        int32_t end = list->count;
        for (const entry_seen& e : entries) {
            if (e.list != list) continue;
            if (e.fate == config_fate::skipped || e.fate == config_fate::left_out)
                not_taken.insert(e.index);
            if (e.fate == config_fate::full) end = e.index;
        }
        std::vector<int32_t> out;
        for (int32_t i = 0; i < end; i++)
            if (!not_taken.count(i)) out.push_back(i);
        return out;
    }

    void read_file();
    void name_nodes();
    void judge_slips(const char* stop);
    void judge_read(const config_read& r);
    void judge_number(const config_read& r, const std::string& label);
    void judge_entry(const entry_seen& e);
    void judge_members();
};

void config_check::state::read_file() {
    int error = 0;
    text = config_read_text(path.c_str(), &len, &error);
    if (!text) {
        // Having no file at the default path is a normal state, not a finding; report() mentions
        // it and returns 0.
        if (!named && error == ENOENT) {
            no_file = true;
            return;
        }
        const char* why = error == EISDIR   ? "it is a directory"
                          : error == ESPIPE ? "it is not a regular file"
                                            : strerror(error);
        // The position is null because there is no text and line_starts is still empty.
        problem(nullptr, std::string("cannot read the file: ") + why + "; defaults apply");
        return;
    }
    // Even an empty file has a first line, so add() can step back from upper_bound without leaving
    // the vector.
    line_starts.push_back(0);
    // Runs to len instead of the first zero byte, because the text may hold zero bytes with more
    // lines behind them.
    for (size_t i = 0; i < len; i++)
        if (text.get()[i] == '\n') line_starts.push_back(i + 1);
}

// The labels by which findings name objects and lists.
void config_check::state::name_nodes() {
    // The loop goes through the reads in order: a section or check entry is looked up before the
    // keys inside it, so its label exists when key_label asks for it.
    labels[top.get()] = "";
    for (const config_read& r : reads) {
        if (!r.value) continue;
        switch (r.takes) {
            case config_takes::sections:
                labels[r.value] = "plugins";
                break;
            case config_takes::section:
                labels[r.value] = r.key;
                break;
            case config_takes::strings:
            case config_takes::hosts:
            case config_takes::allow_list:
                labels[r.value] = key_label(r.where, r.key);
                break;
            case config_takes::checks: {
                std::string list = key_label(r.where, r.key);
                labels[r.value] = list;
                // The entries need labels of their own, since their "name" and "command" are
                // looked up with the entry as where. Item 1 of "commands" ends in "[2]", counting
                // from 1 as the messages do.
                if (r.value->type == J_ARRAY)
                    for (int32_t i = 0; i < r.value->count; i++)
                        labels[r.value->items[i]] = list + "[" + std::to_string(i + 1) + "]";
                break;
            }
            default:
                break;
        }
    }
    // judge_entry gives a skipped entry its one finding; judge_read and check_commands consult
    // this set and stay silent about its members.
    for (const entry_seen& e : entries)
        if (e.fate == config_fate::skipped && e.list->type == J_ARRAY)
            skipped_checks.insert(e.list->items[e.index]);
}

// stop is where reading ended early, or nullptr when it reached the end of the text. Slips the
// reader repaired become notes; those that lose or change a value become problems.
void config_check::state::judge_slips(const char* stop) {
    const char* object_end = nullptr;
    for (size_t i = 0; i < slips.size(); i++) {
        const slip_seen& s = slips[i];
        switch (s.what) {
            case jslip::missing_colon:
                note(s.at, "missing colon");
                break;
            case jslip::missing_comma:
                note(s.at, "missing comma");
                break;
            case jslip::trailing_comma:
                note(s.at, "trailing comma");
                break;
            case jslip::unclosed_object:
                note(s.at, "object not closed before the end of the file");
                break;
            case jslip::unclosed_array:
                note(s.at, "array not closed before the end of the file");
                break;
            case jslip::unclosed_string:
                note(s.at, "string not closed before the end of the file");
                break;
            case jslip::long_string:
                problem(s.at, "string longer than 4095 characters; the rest is read as JSON text");
                break;
            case jslip::too_deep:
                // What the reader meets after it are echoes of the skip:
                // only this one is worth saying.
                problem(s.at, "nested deeper than " + std::to_string(JSON_MAX_DEPTH) +
                                  " levels; the value is ignored");
                return;
            case jslip::no_value:
                problem(s.at, "key " + quoted(s.name) + " has no value that can be read; " +
                                  "it is ignored");
                break;
            case jslip::object_ends:
                // The top level says where the reading stopped instead.
                if (s.at != stop)
                    problem(s.at,
                            "the object ends here, where a key in double quotes is "
                            "expected: " +
                                excerpt(s.at));
                // Remembered even when nothing was reported, so that skipped text starting at the
                // same place is not reported a second time.
                object_end = s.at;
                break;
            case jslip::unrecognised: {
                // A run of skipped characters is one finding; one that starts
                // where an object ended was said there.
                size_t n = 1;
                // Joins slips at consecutive bytes. i moves on while s stays at the first one, so
                // after three slips in a row n is 3 and s.at is still the start of the run.
                while (i + 1 < slips.size() && slips[i + 1].what == jslip::unrecognised &&
                       slips[i + 1].at == s.at + n) {
                    i++;
                    n++;
                }
                // The copy of n bytes makes excerpt stop at the end of the run instead of going on
                // into text that was read.
                if (s.at != object_end)
                    problem(s.at,
                            "unrecognised text skipped: " + excerpt(std::string(s.at, n).c_str()));
                break;
            }
        }
    }
}

void config_check::state::judge_number(const config_read& r, const std::string& label) {
    const jval* v = r.value;
    std::string used = std::to_string(r.after) + " is used";
    if (v->type == J_BOOL) {
        if (r.takes != config_takes::allow_list) note(at(v), label + " is a boolean; " + used);
        return;
    }
    if (!is_number(v)) {
        problem(at(v), label + " is " + jkind_name(v) + "; " + used);
        return;
    }
    // The number as written.
    std::string written;
    if (const char* p = at(v)) {
        char* end = nullptr;
        if (v->type == J_DOUBLE)
            (void)strtod(p, &end);
        else
            (void)strtoll(p, &end, 10);
        written.assign(p, static_cast<size_t>(end - p));
    }
    if (v->type == J_DOUBLE && !std::isfinite(v->number)) {
        problem(at(v), label + " " + written + " is not a finite number; " + used);
        return;
    }
    if (v->type == J_DOUBLE && v->number != std::trunc(v->number)) {
        problem(at(v), label + " " + written + " is not a whole number; " + used);
        return;
    }
    if (r.takes == config_takes::port && (r.given < 1 || r.given > 65535)) {
        problem(at(v), label + " " + written + " is out of range (1-65535); " + used);
        return;
    }
    if (r.given < INT32_MIN || r.given > INT32_MAX)
        problem(at(v), label + " " + written + " does not fit in 32 bits; " + used);
}

void config_check::state::judge_read(const config_read& r) {
    const jval* v = r.value;
    if (!v || skipped_checks.count(r.where)) return;
    std::string label = key_label(r.where, r.key);
    switch (r.takes) {
        case config_takes::number:
        case config_takes::port:
            judge_number(r, label);
            break;
        case config_takes::allow_list:
            if (v->type != J_ARRAY) judge_number(r, label);
            break;
        case config_takes::text:
            if (v->type != J_STRING)
                problem(at(v), label + " is " + jkind_name(v) + "; the empty text is used");
            else if (r.cut)
                problem(at(v), label + " is longer than " + std::to_string(r.size - 1) +
                                   " characters; it is cut");
            break;
        case config_takes::section:
            if (v->type != J_OBJECT)
                problem(at(v), label + " is " + jkind_name(v) + "; the section is ignored");
            break;
        case config_takes::sections:
            if (v->type != J_OBJECT)
                problem(at(v), label + " is " + jkind_name(v) + "; no section applies");
            break;
        case config_takes::hosts:
            if (v->type != J_ARRAY && v->type != J_OBJECT)
                problem(at(v), label + " is " + jkind_name(v) + "; it is ignored");
            break;
        case config_takes::strings:
        case config_takes::checks:
            if (v->type != J_ARRAY)
                problem(at(v), label + " is " + jkind_name(v) + "; it is ignored");
            break;
    }
}

void config_check::state::judge_entry(const entry_seen& e) {
    std::string label = label_of(e.list);
    std::string entry = label + "[" + std::to_string(e.index + 1) + "]";
    const char* where = entry_at(e.list, e.index);
    const config_read* list = nullptr;
    for (const config_read& r : reads)
        if (r.value == e.list) list = &r;
    size_t size = list ? list->size : 0;
    switch (e.fate) {
        case config_fate::skipped: {
            const jval* item = e.list->items[e.index];
            if (list && list->takes != config_takes::checks) {
                problem(where, entry + " is " + jkind_name(item) + ", not a string; " +
                                   "the entry is skipped");
            } else if (item->type != J_OBJECT) {
                problem(where, entry + " is " + jkind_name(item) + ", not an object; " +
                                   "the entry is skipped");
            } else {
                bool name = jget(item, "name") != nullptr;
                bool command = jget(item, "command") != nullptr;
                std::string lacks = !name && !command ? "no \"name\" and no \"command\""
                                    : !name           ? "no \"name\""
                                                      : "no \"command\"";
                problem(where, entry + " has " + lacks + "; the entry is skipped");
            }
            break;
        }
        case config_fate::cut:
            problem(where, entry + " is longer than " + std::to_string(size - 1) +
                               " characters; it is cut");
            break;
        case config_fate::left_out:
            problem(where, entry + " is longer than " + std::to_string(size - 1) +
                               " characters; it is left out");
            break;
        case config_fate::full: {
            std::string first = std::to_string(e.index + 1);
            std::string last = std::to_string(e.list->count);
            std::string ignored = e.index + 1 == e.list->count
                                      ? "entry " + first + " is ignored"
                                      : "entries " + first + " to " + last + " are ignored";
            problem(where, label + " is full with " + std::to_string(taken(e.list).size()) +
                               " entries; " + ignored);
            break;
        }
    }
}

// Members that the overlay never read: unknown keys, later duplicates, and
// sections left at the top level beside "plugins".
void config_check::state::judge_members() {
    // Holds nodes, not names, so the second of two members with the same name is still recognised
    // as unread.
    std::unordered_set<const jval*> read_values;
    std::unordered_map<const jval*, std::vector<std::string>> known;
    // Keeps the objects in the order of first lookup. Going through the unordered map instead
    // would make the order of findings, and which ones fit under the limit, unpredictable.
    std::vector<const jval*> order;
    const jval* plugins = nullptr;
    for (const config_read& r : reads) {
        if (r.value) read_values.insert(r.value);
        if (r.takes == config_takes::sections) plugins = r.value;
        // Lookups that found nothing count too: the names they asked for are what makes a key
        // known, and what nearest can suggest.
        if (!known.count(r.where)) order.push_back(r.where);
        auto& names = known[r.where];
        if (std::find(names.begin(), names.end(), r.key) == names.end()) names.push_back(r.key);
    }
    for (const jval* where : order) {
        // A where that is no object has no keys to go through.
        if (where->type != J_OBJECT) continue;
        const std::vector<std::string>& names = known[where];
        std::string label = label_of(where);
        std::string in = label.empty() ? "" : " in " + quoted(label);
        for (int32_t i = 0; i < where->count; i++) {
            const jval* v = where->values[i];
            std::string name = where->keys[i];
            // Members with an empty name or a leading underscore are passed over without a
            // finding.
            if (read_values.count(v) || name.empty() || name[0] == '_') continue;
            auto it = name_at.find(v);
            const char* pos = it == name_at.end() ? nullptr : it->second;
            // The name was looked up here but this node was not the one returned, so it is a later
            // duplicate. The next branch catches a name that is unknown at the top level but was
            // looked up inside "plugins"; what remains is unknown.
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                problem(pos, "duplicate key " + quoted(name) + in + "; the first one is used");
            } else if (where == top.get() && plugins && known.count(plugins) &&
                       std::count(known[plugins].begin(), known[plugins].end(), name)) {
                problem(pos, "section " + quoted(name) +
                                 " is ignored: sections are read from \"plugins\"");
            } else {
                std::string guess = nearest(name, names);
                problem(pos, "unknown key " + quoted(name) + in +
                                 (guess.empty() ? "" : " (did you mean " + quoted(guess) + "?)"));
            }
        }
    }
}

config_check::config_check() : cfg_(std::make_unique<config>()), st_(std::make_unique<state>()) {
    // The defaults are in place before any file is read, so the record is usable even when read()
    // returns early.
    config_defaults(cfg_.get());
}

// Defined here because destroying the unique_ptr needs the complete state type.
config_check::~config_check() = default;

// Meant to be called once per object: the state's lists are appended to and not cleared.
void config_check::read(const char* path, bool named) {
    state& s = *st_;
    s.path = path;
    s.named = named;
    s.read_file();
    if (!s.text) return;

    jval* raw = nullptr;
    // The result is the first text after the value and its trailing space, which tells below
    // whether anything was left unread.
    const char* stop = jskip_space(jparse_value(s.text.get(), &raw, st_.get()));
    // top takes ownership at once, so the tree is freed on the early return as well.
    s.top.reset(raw);
    if (!s.top || s.top->type != J_OBJECT) {
        const char* first = jskip_space(s.text.get());
        // strncmp stops at a zero byte, so a text shorter than three bytes is not read past its
        // end.
        bool bom = strncmp(s.text.get(), "\xef\xbb\xbf", 3) == 0;
        s.problem(first, bom ? "a UTF-8 byte-order mark stands before the object, so none is "
                               "read; defaults apply"
                             : "the file does not hold a JSON object; defaults apply");
        return;
    }
    config_apply(cfg_.get(), s.top.get(), st_.get());
    // The judges below build their messages from these labels and from skipped_checks, so this has
    // to come first.
    s.name_nodes();

    // Compared with the length and not with a zero byte: a zero inside the file also ends the
    // reading, and the rest behind it has to be reported.
    if (stop >= s.text.get() + s.len) stop = nullptr;
    s.judge_slips(stop);
    for (const config_read& r : s.reads) s.judge_read(r);
    for (const auto& e : s.entries) s.judge_entry(e);
    s.judge_members();
    if (stop != nullptr)
        s.problem(stop, "reading stopped here; the rest of the file is ignored: " +
                            (*stop ? excerpt(stop) : std::string("a zero byte")));
}

void config_check::counts_as(const char* section, const char* key, int32_t stored, int32_t used) {
    if (stored == used || !st_->top) return;
    const config_read* r = st_->find_read(section, key);
    if (!r) return;
    std::string label = section[0] != '\0' ? std::string(section) + "." + key : key;
    st_->problem(st_->at(r->value),
                 label + " " + std::to_string(stored) + " counts as " + std::to_string(used));
}

void config_check::key_problem(const char* key, const std::string& text) {
    const config_read* r = st_->top ? st_->find_read("", key) : nullptr;
    st_->problem(r ? st_->at(r->value) : nullptr, text);
}

// Reports list entries that the configuration holds but one report cannot. configured is the
// number of entries in the record, fit the number a report has room for.
void config_check::fits(const char* section, const char* key, int32_t configured, int32_t fit,
                        const char* unit, const char* units) {
    if (configured <= fit || !st_->top) return;
    const config_read* r = st_->find_read(section, key);
    if (!r || (r->value->type != J_ARRAY && r->value->type != J_OBJECT)) return;
    std::vector<int32_t> taken = st_->taken(r->value);
    // Guards the index below: taken[fit] exists only when more than fit entries were taken.
    if (static_cast<int32_t>(taken.size()) <= fit) return;
    // With 12 configured and room for 10, the message names 11 to 12 as left out and points at
    // taken[10], the first of them. These numbers count taken entries, so skipped ones can make
    // them differ from positions in the file.
    std::string first = std::to_string(fit + 1);
    std::string last = std::to_string(configured);
    std::string out = fit + 1 == configured
                          ? std::string(unit) + " " + first + " is left out"
                          : std::string(units) + " " + first + " to " + last + " are left out";
    st_->problem(st_->entry_at(r->value, taken[static_cast<size_t>(fit)]),
                 st_->key_label(r->where, key) + ": " + last + " " + units + " configured, " +
                     std::to_string(fit) + " fit in one report; " + out);
}

void config_check::entry_problem(const char* section, const char* key, int32_t index,
                                 const std::string& text) {
    if (!st_->top) return;
    const config_read* r = st_->find_read(section, key);
    if (!r || (r->value->type != J_ARRAY && r->value->type != J_OBJECT)) return;
    std::vector<int32_t> taken = st_->taken(r->value);
    if (index < 0 || index >= static_cast<int32_t>(taken.size())) return;
    int32_t at = taken[static_cast<size_t>(index)];
    st_->problem(st_->entry_at(r->value, at),
                 st_->key_label(r->where, key) + "[" + std::to_string(at + 1) + "]: " + text);
}

void config_check::check_commands(const char* path_env) {
    state& s = *st_;
    for (const config_read& r : s.reads) {
        // Selects string values looked up as "command" inside a labelled object. A check that was
        // skipped never runs, so its command is not judged.
        if (!r.value || r.value->type != J_STRING || strcmp(r.key, "command") != 0 ||
            s.skipped_checks.count(r.where) || s.label_of(r.where).empty())
            continue;
        std::string why = config_command_problem(r.value->text, path_env);
        if (!why.empty()) s.problem(s.at(r.value), s.key_label(r.where, r.key) + ": " + why);
    }
}

std::vector<config_finding> config_check::findings() const {
    // Sorts a copy, so found keeps the order of discovery and findings can still be added
    // afterwards.
    std::vector<config_finding> out = st_->found;
    // The stable sort keeps findings at the same position in the order in which they were made.
    std::stable_sort(out.begin(), out.end(), [](const config_finding& a, const config_finding& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    return out;
}

// The full number, which can be larger than the number of problems in findings().
int config_check::problems() const {
    return st_->problems;
}

int config_check::notes() const {
    return st_->notes;
}

// Returns 0 when there are no problems, even if there are notes, and 1 otherwise.
int config_check::report(FILE* out, const char* shown) const {
    for (const config_finding& f : findings()) {
        // A finding about the file as a whole has no line and is printed without a position.
        if (f.line > 0)
            fprintf(out, "%s:%d:%d: %s%s\n", shown, f.line, f.column, f.note ? "note: " : "",
                    f.text.c_str());
        else
            fprintf(out, "%s: %s%s\n", shown, f.note ? "note: " : "", f.text.c_str());
    }
    int all = st_->problems + st_->notes;
    // With 1200 findings counted and 1000 kept, this prints "200 more not shown".
    if (all > static_cast<int>(st_->found.size()))
        fprintf(out, "%s: %d more not shown\n", shown, all - static_cast<int>(st_->found.size()));
    // Ends before the summary, so a missing default file is not called "ok".
    if (st_->no_file) {
        fprintf(out, "%s: no configuration file; defaults apply\n", shown);
        return 0;
    }
    auto count = [](int n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string close;
    // Notes alone still close with "ok", in step with the exit status; the parts with a count of
    // zero are left out.
    if (st_->problems == 0)
        close = st_->notes == 0 ? "ok" : "ok, " + count(st_->notes, "note", "notes");
    else
        close = count(st_->problems, "problem", "problems") +
                (st_->notes == 0 ? "" : ", " + count(st_->notes, "note", "notes"));
    fprintf(out, "%s: %s\n", shown, close.c_str());
    return st_->problems == 0 ? 0 : 1;
}
