// The process tree below a process, as /proc shows it: what a child started,
// found while it runs, so that a deadline or a stop can end all of it, even
// the part that left its process group or session.
//
// No state; any thread may call these. Nothing allocates; each call opens a
// few /proc files and never blocks on anything else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

// One process, told apart from a later one that reuses its pid by its start
// time (clock ticks after boot).
struct proc_ref {
    pid_t pid = 0;
    uint64_t start = 0;
};

// The start time of pid, or 0 when there is no such process.
uint64_t proc_start(pid_t pid);

// Calls each(pid) for every child of pid, over all its threads.
template <typename F>
void proc_children(pid_t pid, F each);

// Adds to list[0..count) every descendant of root that is not yet in it,
// nearest first, while there is room; returns the new count. Processes
// already in the list are walked too, so a list kept over a child's life
// also finds what a recorded one started since.
size_t proc_descendants(pid_t root, std::span<proc_ref> list, size_t count);

// Sends sig to p when it is still the process that was recorded.
void proc_signal(const proc_ref& p, int sig);

// Kills every descendant of this process (SIGKILL, the whole tree, whatever
// their groups and sessions) and reaps them, the child sets' own children
// included, for at most budget_ms; returns how many were still alive at the
// end (stuck in the kernel). For the agent's exit, when no set waits for its
// children any more.
int proc_kill_descendants(int budget_ms);

// --- implementation of the template ---

// Calls each(pid) for each pid listed in the children files of pid's threads.
void proc_children_each(pid_t pid, void (*each)(pid_t, void*), void* ctx);

template <typename F>
void proc_children(pid_t pid, F each) {
    proc_children_each(
        pid, [](pid_t child, void* ctx) { (*static_cast<F*>(ctx))(child); }, &each);
}
