// As process 1 of its pid namespace (a container's only process) the agent is
// handed every orphan of the namespace: the grandchildren that checks and
// commands leave behind. Nobody else reaps them, so each would stay a zombie
// and use up the pid limit. Here they are reaped as they end, through the
// child sets' stray reaper, which never takes one of the sets' own children.
//
// Main thread only. orphans_init runs at start-up before any other thread
// exists; the server loop watches orphans_fd() and calls orphans_reap().
#pragma once

// Outside process 1 this does nothing. As process 1 it blocks SIGCHLD in the
// process (threads made later inherit the mask, children get an empty one)
// and opens a signal descriptor for it, so that no thread's system call is
// ever interrupted by a handler.
void orphans_init();

// The signal descriptor, readable once a child has ended; -1 outside process 1.
int orphans_fd();

// Drains the descriptor and reaps every orphan that has ended. Does not block.
void orphans_reap();
