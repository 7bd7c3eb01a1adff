// Whatever a check or a command starts comes back to the agent: it is a
// child subreaper, so a descendant whose parent ends is handed to it instead
// of to init, however it left its process group or session. As process 1 of
// its pid namespace (a container's only process) it is handed every orphan
// of the namespace as well. Nobody else reaps them, so each would stay a
// zombie and use up the pid limit; here they are reaped as they end, through
// the child sets' stray reaper, which never takes one of the sets' own
// children. At the end, orphans_end() leaves no descendant behind.
//
// Main thread only. orphans_init runs at start-up before any child is
// started and before any other thread exists; the server loop watches
// orphans_fd() and calls orphans_reap().
#pragma once

// Makes the agent a subreaper, blocks SIGCHLD in the process (threads made
// later inherit the mask, children get an empty one) and opens a signal
// descriptor for it, so that no thread's system call is ever interrupted by
// a handler.
void orphans_init();

// The signal descriptor, readable once a child has ended; -1 before
// orphans_init or when it could not be made.
int orphans_fd();

// Drains the descriptor and reaps every orphan that has ended. Does not block.
void orphans_reap();

// Kills every descendant that is still there, whatever it did to its group
// or session, and reaps them: for the agent's exit or restart, once the child
// sets have stopped their own. Waits at most about a second; WARN "N
// descendants did not end" for those stuck in the kernel.
void orphans_end();
