/*
 * Runs a single child through a private child_set: start, wait_all, then take, or just the start
 * error when it fails.
 */
#include "platform/child.h"

child_result child_run(const child_spec& spec, char* out, size_t cap, const stop_event* stop) {
    child_set set(stop, 1);
    child_spec one = spec;
    one.out = out;
    one.cap = cap;
    one.lines = nullptr;
    int id = set.start(one);
    if (id < 0) {
        child_result r;
        r.error = set.start_error();
        return r;
    }
    set.wait_all();
    return set.take(id);
}
