// Every spawn setup step that fails means "not started": the set reports the
// step's own error, runs nothing and leaves no descriptor open. None of these
// steps can be made to fail from outside, so this binary defines them itself
// (its definitions come before the C library's) and fails the one asked for;
// otherwise they pass through to the C library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/child_set.h"
#include "support/fake_server.h"

namespace {

// One value for each setup step that can be made to fail; none lets them all through.
enum class spawn_call {
    none,
    actions_init,
    attr_init,
    open_stdin,
    open_stderr,
    dup_stdout,
    set_group,
    set_mask,
    set_defaults,
    set_flags
};

// Set by the test just before a start and read by the replaced functions on each call.
std::atomic<spawn_call> g_failing{spawn_call::none};

// The injected error: an errno value no step would give by chance.
constexpr int k_error = ENOTRECOVERABLE;

// RTLD_NEXT looks up the symbol after this binary in the search order, which finds the C library's
// function. Calling it by its plain name would enter the replacement again.
template <typename F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Defines one replacement under the C library's own name, with extern "C" so that the symbol
// matches. params and args come in parentheses, which keeps their commas from splitting the
// macro's arguments, and both must use the same parameter names. The real function is looked up
// once, on the first call.
#define SPAWN_PASS_THROUGH(call, name, params, args)    \
    extern "C" int name params {                        \
        using fn = int(*) params;                       \
        static fn next = next_definition<fn>(#name);    \
        if (g_failing.load() == (call)) return k_error; \
        return next args;                               \
    }

// With actions_init chosen, this returns k_error and leaves the object uninitialised; with any
// other value the C library does the work.
SPAWN_PASS_THROUGH(spawn_call::actions_init, posix_spawn_file_actions_init,
                   (posix_spawn_file_actions_t * a), (a))
SPAWN_PASS_THROUGH(spawn_call::attr_init, posix_spawnattr_init, (posix_spawnattr_t * a), (a))
SPAWN_PASS_THROUGH(spawn_call::dup_stdout, posix_spawn_file_actions_adddup2,
                   (posix_spawn_file_actions_t * a, int fd, int to), (a, fd, to))
SPAWN_PASS_THROUGH(spawn_call::set_group, posix_spawnattr_setpgroup,
                   (posix_spawnattr_t * a, pid_t group), (a, group))
SPAWN_PASS_THROUGH(spawn_call::set_mask, posix_spawnattr_setsigmask,
                   (posix_spawnattr_t * a, const sigset_t* mask), (a, mask))
SPAWN_PASS_THROUGH(spawn_call::set_defaults, posix_spawnattr_setsigdefault,
                   (posix_spawnattr_t * a, const sigset_t* set), (a, set))
SPAWN_PASS_THROUGH(spawn_call::set_flags, posix_spawnattr_setflags,
                   (posix_spawnattr_t * a, short flags), (a, flags))

extern "C" int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* a, int fd,
                                                const char* path, int oflag, mode_t mode) {
    using fn = int (*)(posix_spawn_file_actions_t*, int, const char*, int, mode_t);
    // Written out by hand because one function serves two steps, told apart by the descriptor
    // being opened: 0 for standard input, 2 for standard error.
    static fn next = next_definition<fn>("posix_spawn_file_actions_addopen");
    spawn_call failing = g_failing.load();
    if ((failing == spawn_call::open_stdin && fd == STDIN_FILENO) ||
        (failing == spawn_call::open_stderr && fd == STDERR_FILENO))
        return k_error;
    return next(a, fd, path, oflag, mode);
}

TEST(spawn_setup, any_failed_step_means_not_started) {
    struct step_case {
        spawn_call call;
        const char* what;
    } cases[] = {
        {spawn_call::actions_init, "file actions init"},
        {spawn_call::attr_init, "attributes init"},
        {spawn_call::open_stdin, "standard input from /dev/null"},
        {spawn_call::open_stderr, "standard error to /dev/null"},
        {spawn_call::dup_stdout, "standard output to the pipe"},
        {spawn_call::set_group, "process group"},
        {spawn_call::set_mask, "signal mask"},
        {spawn_call::set_defaults, "default signal handlers"},
        {spawn_call::set_flags, "flags"},
    };
    std::string dir = write_temp_file("unused", "");
    dir = dir.substr(0, dir.rfind('/'));
    // dup returns the lowest free number, so this records where the next descriptor would go. Any
    // descriptor a failed start left open at that number would push the later probe higher. It is
    // taken before the set exists, so the set itself must not hold one either.
    int first_free = dup(0);
    close(first_free);
    child_set set;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The step's number makes the name unique, for example ran-1 for actions_init, so no case
        // can see another's file.
        std::string marker = dir + "/ran-" + std::to_string(static_cast<int>(c.call));
        std::string cmd = "touch '" + marker + "'";
        child_spec spec;
        spec.shell_command = cmd.c_str();
        // Asks for the redirection that the open_stderr case makes fail.
        spec.stderr_to_null = true;
        g_failing = c.call;
        int id = set.start(spec);
        // Disarmed at once, so that only this start sees the error.
        g_failing = spawn_call::none;
        EXPECT_LT(id, 0);
        EXPECT_EQ(set.start_error(), k_error);
        EXPECT_EQ(set.pending(), 0);
        int next_free = dup(0);
        close(next_free);
        EXPECT_EQ(next_free, first_free) << "a descriptor was left open";
        // A command started by mistake runs alongside the test; this gives it 20 ms to create its
        // marker before the check.
        usleep(20000);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
    }

    // The steps pass through again: the same set starts a child.
    char out[8];
    // Reusing the set after nine failed starts shows that they left nothing behind that blocks a
    // good one.
    child_spec spec;
    spec.shell_command = "printf ok";
    spec.out = out;
    spec.cap = sizeof out;
    int id = set.start(spec);
    ASSERT_GE(id, 0);
    // The result is taken, and out read, only after the child has finished.
    set.wait_all();
    child_result r = set.take(id);
    EXPECT_EQ(std::string(out, r.len), "ok");
}
