#include "platform/proc_tree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/text_file.h"

namespace {

struct proc_stat {
    char state = '?';
    pid_t ppid = 0;
    uint64_t start = 0;  // 0: no such process
};

// The fields of /proc/<pid>/stat that tell a process apart and whether it
// has ended. The name in parentheses may hold blanks and ')', so the fields
// are counted from the last ')'.
proc_stat proc_stat_of(pid_t pid) {
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char text[1024];
    proc_stat st;
    auto got = text_file_read(path, text);
    if (!got) return st;
    const char* p = strrchr(text, ')');
    if (p == nullptr) return st;
    // Fields from the state on: state is the 3rd, ppid the 4th, the start
    // time the 22nd.
    int field = 2;
    uint64_t value = 0;
    for (++p; *p != '\0' && field <= 22; ++p) {
        if (*p == ' ') {
            if (field == 4) st.ppid = static_cast<pid_t>(value);
            if (field == 22) st.start = value;
            ++field;
            value = 0;
            continue;
        }
        if (field == 3) st.state = *p;
        if (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (field == 22) st.start = value;
    return st;
}

bool listed(std::span<const proc_ref> list, pid_t pid) {
    for (const proc_ref& p : list)
        if (p.pid == pid) return true;
    return false;
}

}  // namespace

void proc_children_each(pid_t pid, void (*each)(pid_t, void*), void* ctx) {
    char dir_path[40];
    snprintf(dir_path, sizeof dir_path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(dir_path);
    if (dir == nullptr) return;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char path[80];
        snprintf(path, sizeof path, "%s/%.20s/children", dir_path, e->d_name);
        text_file file(path);
        char chunk[512];
        long child = 0;
        bool digits = false;
        while (size_t n = file.read(chunk)) {
            for (size_t k = 0; k < n; ++k) {
                if (chunk[k] >= '0' && chunk[k] <= '9') {
                    if (child < 1L << 30) child = child * 10 + (chunk[k] - '0');
                    digits = true;
                    continue;
                }
                if (digits) each(static_cast<pid_t>(child), ctx);
                child = 0;
                digits = false;
            }
        }
        if (digits) each(static_cast<pid_t>(child), ctx);
    }
    closedir(dir);
}

uint64_t proc_start(pid_t pid) {
    return proc_stat_of(pid).start;
}

size_t proc_descendants(pid_t root, std::span<proc_ref> list, size_t count) {
    // Breadth first: the list itself is the queue, and root comes first.
    size_t before = count;
    auto add = [&](pid_t child) {
        if (count == list.size() || listed(list.first(count), child)) return;
        uint64_t start = proc_start(child);
        if (start != 0) list[count++] = {child, start};
    };
    proc_children(root, add);
    for (size_t i = 0; i < count && count < list.size(); ++i) {
        // A recorded process whose pid now belongs to another has nothing of ours below it.
        if (i < before && proc_start(list[i].pid) != list[i].start) continue;
        proc_children(list[i].pid, add);
    }
    return count;
}

void proc_signal(const proc_ref& p, int sig) {
    if (p.pid > 0 && proc_start(p.pid) == p.start) kill(p.pid, sig);
}

int proc_kill_descendants(int budget_ms) {
    int64_t until = clock_mono_ms() + budget_ms;
    pid_t self = getpid();
    int live = 0;
    for (;;) {
        std::array<proc_ref, 256> tree;
        size_t n = proc_descendants(self, tree, 0);
        live = 0;
        for (size_t i = 0; i < n; ++i) {
            proc_stat st = proc_stat_of(tree[i].pid);
            if (st.state != 'Z') {
                proc_signal(tree[i], SIGKILL);
                ++live;
            } else if (st.ppid == self) {
                // A set's own child too: at the end nobody else will reap
                // it, and a set that still runs takes ECHILD as reaped.
                siginfo_t info;
                (void)waitid(P_PID, static_cast<id_t>(tree[i].pid), &info, WEXITED | WNOHANG);
            }
        }
        if (n == 0 || clock_mono_ms() >= until) break;
        usleep(5000);
    }
    return live;
}
