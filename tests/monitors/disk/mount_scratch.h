// Test support for the disk tests: a folder for a test's mounts, a shell
// step, and a FUSE server that can be stopped, standing for a network file
// system whose server no longer answers. Used inside a mount namespace of
// the test's own (support/namespaces.h).
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_run.h"
#include "support/files.h"

extern char** environ;

// A folder under /tmp for a test's mounts, removed with what the test made
// in it at the end. The mounts were the namespace's, gone by then: what is
// left is this file system's own, and nothing below another mount is touched.
struct mount_base {
    std::string path;
    mount_base() {
        char p[] = "/tmp/zeb-disk-XXXXXX";
        if (mkdtemp(p) != nullptr) path = p;
    }
    ~mount_base() {
        if (path.empty()) return;
        nftw(
            path.c_str(),
            [](const char* at, const struct stat*, int kind, struct FTW*) {
                if (kind == FTW_DP)
                    rmdir(at);
                else
                    unlink(at);
                return 0;
            },
            16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    }
};

inline std::string sh(const std::string& script) {
    run_result r = run_shell("set -e; " + script + " 2>&1");
    return r.code == 0 ? "" : "`" + script.substr(0, 200) + "` failed: " + r.out;
}

// A bindfs server for src at dir, started by the calling thread (so in its
// mount namespace); stopped with SIGSTOP it stands for a network server
// that no longer answers. Killed and reaped at the end, which fails every
// request still waiting on it.
class fuse_server {
  public:
    fuse_server(const std::string& src, const std::string& dir) {
        // Nothing cached: every lookup through it asks the server.
        std::vector<std::string> args = {"bindfs", "-f", "-o", "entry_timeout=0,attr_timeout=0",
                                         src,      dir};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "bindfs", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Up once its mount is in the table.
        for (int i = 0; i < 200 && pid_ > 0 && !up(dir); ++i) usleep(20000);
        if (pid_ > 0 && !up(dir)) stop_and_reap();
    }
    ~fuse_server() { stop_and_reap(); }
    bool running() const { return pid_ > 0; }
    void pause() const { kill(pid_, SIGSTOP); }
    void stop_and_reap() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    static bool up(const std::string& dir) {
        return read_text_file("/proc/thread-self/mountinfo").find(" " + dir + " ") !=
               std::string::npos;
    }
    pid_t pid_ = -1;
};

// Kills fn's FUSE server when the test has not finished in time, so that a
// fault shows as a failure rather than a test hung in the kernel.
class watchdog {
  public:
    watchdog(fuse_server& s, int seconds)
        : t_([this, &s, seconds] {
              for (int i = 0; i < seconds * 10 && !done_; ++i) usleep(100000);
              if (!done_) {
                  fired_ = true;
                  s.stop_and_reap();
              }
          }) {}
    ~watchdog() {
        done_ = true;
        t_.join();
    }
    bool fired() const { return fired_; }

  private:
    std::atomic<bool> done_{false};
    std::atomic<bool> fired_{false};
    std::thread t_;
};

// In the calling thread's mount namespace: a 4 MiB tmpfs at base, a FUSE
// mount of base/src at base/fuse, a 2 MiB tmpfs at base/fuse/inner mounted
// while the server answered, then the server stopped. "" when it is all in
// place, "SKIP ..." when bindfs cannot mount here, else what failed.
inline std::string mount_below_stopped_fuse(const std::string& b,
                                            std::unique_ptr<fuse_server>& server) {
    std::string failed = sh("cd '" + b + "' && mount -t tmpfs -o size=4m base . && mkdir '" + b +
                            "/src' '" + b + "/fuse'");
    if (!failed.empty()) return failed;
    server = std::make_unique<fuse_server>(b + "/src", b + "/fuse");
    if (!server->running()) return "SKIP bindfs cannot mount here";
    failed = sh("mkdir '" + b + "/fuse/inner' && mount -t tmpfs -o size=2m inner '" + b +
                "/fuse/inner'");
    if (failed.empty()) server->pause();
    return failed;
}
