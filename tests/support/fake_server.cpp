#include "support/fake_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/child.h"
#include "platform/clock.h"
#include "protocol/kv_msg.h"
#include "protocol/packet.h"
#include "support/addresses.h"

extern char** environ;

double mono_now() {
    return clock_mono_s();
}

// The edges count as gaps too. With from 0, to 10 and heartbeats at 2 and 5, the gaps are 2, 3 and
// 5, so the result is 5; with no heartbeat it is the whole span. The packets must be in order of
// arrival.
double largest_heartbeat_gap(const std::vector<received_packet>& packets, double from, double to) {
    double last = from;
    double worst = 0;
    for (const auto& p : packets) {
        if (!is_heartbeat(p) || p.at < from || p.at > to) continue;
        worst = std::max(worst, p.at - last);
        last = p.at;
    }
    return std::max(worst, to - last);
}

std::string fake_encode_text(const std::string& type, const std::string& text) {
    uLongf cap = compressBound(text.size());
    // Five header bytes, '!', three of type and ':', come before the zlib data. A type shorter
    // than three leaves zero bytes in its place.
    std::string out(5 + cap, '\0');
    out[0] = '!';
    memcpy(&out[1], type.data(), type.size() < 3 ? type.size() : 3);
    out[4] = ':';
    compress2(reinterpret_cast<Bytef*>(&out[5]), &cap, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), 6);
    // compress2 has replaced cap, the worst-case size, with the real one, so this drops the unused
    // end.
    out.resize(5 + cap);
    return out;
}

// Nothing is escaped: a value "1;b=2" under key a goes out as "a=1;b=2" and reads as two pairs,
// which lets a test send such text.
std::string fake_encode(const std::string& type, const kv_list& pairs) {
    std::string text;
    for (size_t i = 0; i < pairs.size(); i++) {
        if (i > 0) text += ';';
        text += pairs[i].first + "=" + pairs[i].second;
    }
    return fake_encode_text(type, text);
}

// The socket is bound and its port known before the thread starts, so a caller can use port() at
// once and datagrams that come early wait in the socket buffer. Throws when the address is not
// numeric or the port is taken.
fake_server::fake_server(const std::string& addr, int port) {
    socket_address a = numeric_address(addr, port);
    fd_.reset(socket(a.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid() || a.len == 0 || bind(fd_.get(), a.sa(), a.len) != 0)
        throw std::runtime_error("fake_server: cannot bind " + addr);
    // Asks for 4 MiB so that a burst is less likely to be dropped while the thread is busy; the
    // kernel may grant less.
    int big = 4 << 20;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // With port 0 the kernel has picked one, and this is how it is learned.
    getsockname(fd_.get(), reinterpret_cast<struct sockaddr*>(&a.ss), &a.len);
    port_ = port_of(a.ss);
    thread_ = std::thread([this] { receive_loop(); });
}

fake_server::~fake_server() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    // Joined after mu_ is released, because the loop takes mu_ to see stop_ and would otherwise
    // never end.
    thread_.join();
}

void fake_server::set_auto_ack(bool on, kv_list extra) {
    std::lock_guard<std::mutex> g(mu_);
    auto_ack_ = on;
    ack_extra_ = std::move(extra);
}

void fake_server::receive_loop() {
    static thread_local kv_msg msg;
    std::vector<uint8_t> buf(70000);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stop_) return;
        }
        struct pollfd p = {fd_.get(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        received_packet pkt;
        pkt.from_len = sizeof pkt.from;
        ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<struct sockaddr*>(&pkt.from), &pkt.from_len);
        if (n <= 0) continue;
        pkt.at = mono_now();
        pkt.size = static_cast<size_t>(n);
        pkt.raw.assign(reinterpret_cast<const char*>(buf.data()), pkt.size);
        msg.count = 0;
        if (!packet_decode({buf.data(), static_cast<size_t>(n)}, msg)) {
            pkt.type = "?";
        } else {
            pkt.type = msg.pairs[0].value;
            pkt.pairs = pairs_of(msg);
            pkt.pairs.erase(pkt.pairs.begin());  // the "ID" pair
        }
        bool ack;
        kv_list extra;
        {
            std::lock_guard<std::mutex> g(mu_);
            ack = auto_ack_ && pkt.type == "HTB";
            extra = ack_extra_;
        }
        if (ack) reply(pkt, "ACK", extra);
        {
            std::lock_guard<std::mutex> g(mu_);
            packets_.push_back(std::move(pkt));
        }
        cv_.notify_all();
    }
}

std::vector<received_packet> fake_server::packets() const {
    std::lock_guard<std::mutex> g(mu_);
    return packets_;
}

size_t fake_server::count(const std::string& type, const std::string& plugin) const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& p : packets_)
        if (p.type == type && (plugin.empty() || p.plugin() == plugin)) n++;
    return n;
}

std::optional<received_packet> fake_server::wait_for(
    const std::function<bool(const received_packet&)>& pred, int timeout_ms, size_t from_index) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lk(mu_);
    // Kept across wakeups, so pred sees each packet once. It runs with mu_ held and must not call
    // a method of this server that locks mu_.
    size_t next = from_index;
    for (;;) {
        for (; next < packets_.size(); next++)
            if (pred(packets_[next])) return packets_[next];
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
            // A packet may have been added between the timeout and getting the lock back, so the
            // new ones get a last look.
            for (; next < packets_.size(); next++)
                if (pred(packets_[next])) return packets_[next];
            return std::nullopt;
        }
    }
}

std::optional<received_packet> fake_server::wait_type(const std::string& type, int timeout_ms,
                                                      const std::string& plugin,
                                                      size_t from_index) {
    return wait_for(
        [&](const received_packet& p) {
            return p.type == type && (plugin.empty() || p.plugin() == plugin);
        },
        timeout_ms, from_index);
}

// As in wait_for, pred runs under mu_. The result holds copies, which stay valid while the thread
// appends more.
std::vector<received_packet> fake_server::matching(
    const std::function<bool(const received_packet&)>& pred, size_t from_index) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<received_packet> out;
    for (size_t i = from_index; i < packets_.size(); i++)
        if (pred(packets_[i])) out.push_back(packets_[i]);
    return out;
}

bool fake_server::wait_matching(const std::function<bool(const received_packet&)>& pred, size_t n,
                                int timeout_ms, size_t from_index) {
    // With n = 2 the first match makes seen 1 and the wait goes on; the second makes it 2 and ends
    // it.
    size_t seen = 0;
    // wait_for tries each packet once, so each match is counted once.
    return wait_for([&](const received_packet& p) { return pred(p) && ++seen >= n; }, timeout_ms,
                    from_index)
        .has_value();
}

bool fake_server::wait_count(size_t n, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return packets_.size() >= n; });
}

void fake_server::send(const std::string& type, const kv_list& pairs,
                       const struct sockaddr_storage& dest, socklen_t dest_len) {
    std::string frame = fake_encode(type, pairs);
    send_raw(frame.data(), frame.size(), dest, dest_len);
}

// Uses the socket that receives, so the peer sees the packet come from the port it sends to.
void fake_server::send_raw(const void* data, size_t len, const struct sockaddr_storage& dest,
                           socklen_t dest_len) {
    (void)sendto(fd_.get(), data, len, 0, reinterpret_cast<const struct sockaddr*>(&dest),
                 dest_len);
}

server_pair::server_pair() {
    for (int attempt = 0; attempt < 20 && v6 == nullptr; attempt++) {
        // The new server is built before the old one is released, so a port that failed on ::1 is
        // still held and can't be picked again at once. After 20 failures v6 stays null.
        v4 = std::make_unique<fake_server>("127.0.0.1");
        try {
            v6 = std::make_unique<fake_server>("::1", v4->port());
        } catch (const std::exception&) {
            v6.reset();  // that port is taken on ::1: try another
        }
    }
}

// A zombie counts as gone: it has ended and only waits to be reaped. No readable stat entry means
// the same.
bool process_gone(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return true;
    // The state follows the command name, which is in parentheses.
    size_t close = line.rfind(')');
    // The last ')' is used because the name may contain one itself: in "12 (a) b) S 1" the state
    // is two characters after the second.
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

pid_t wait_pid_file(const std::string& path, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        std::ifstream f(path);
        pid_t pid = 0;
        // An empty file, created but not yet written, fails to parse and is tried again.
        if (f >> pid && pid > 0) return pid;
        usleep(10000);
    }
    return 0;
}

std::vector<pid_t> processes_with_arg(const std::string& arg) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (struct dirent* e = readdir(proc)) {
        pid_t pid = atoi(e->d_name);
        // atoi gives 0 for entries that are not processes, which drops them here. The test process
        // is left out since its own arguments might match.
        if (pid <= 0 || pid == getpid() || process_gone(pid)) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
        std::string word;
        // Arguments in cmdline end with a zero byte, so whole arguments are compared, not parts of
        // them.
        while (std::getline(f, word, '\0'))
            if (word == arg) {
                found.push_back(pid);
                break;
            }
    }
    closedir(proc);
    return found;
}

void kill_processes_with_arg(const std::string& arg) {
    for (pid_t pid : processes_with_arg(arg)) kill(pid, SIGKILL);
}

std::string unresolvable_host() {
    // A DNS label holds at most 63 characters and .invalid is a reserved domain, so the name can't
    // resolve.
    return std::string(70, 'x') + ".invalid";
}

std::string ping_unavailable(const std::string& addr) {
    const char* const argv[] = {"ping", "-c", "1", "-W", "1", addr.c_str(), nullptr};
    child_spec spec;
    spec.argv = argv;
    spec.stderr_to_null = true;
    spec.timeout_s = 5;
    char out[4096];
    child_result r = child_run(spec, out, sizeof out - 1);
    // Three outcomes: not started, started but without a reply or the summary line, and usable,
    // which returns an empty string.
    if (!r.started) return "ping is not installed";
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0 ||
        std::string(out, r.len).find("min/avg/max") == std::string::npos)
        return "ICMP to " + addr + " is not permitted here";
    return "";
}

agent_process::agent_process(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& program) {
    std::string prog = program.empty() ? ZEB_BINARY : program;
    std::string dir = temp_dir();
    err_path_ = dir + "/stderr";
    out_path_ = dir + "/stdout";
    std::vector<std::string> argv_s;
    argv_s.push_back(prog);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv and, below, envp point into these strings, so the vectors must not change until the
    // spawn.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // "K=V" adds or overrides K; "-K" removes it.
    auto key_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> env_s;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        bool drop = false;
        // With env {"PATH=/x", "-HOME"} both inherited entries are dropped here, and the loop
        // below adds PATH=/x back, so no key appears twice through an override.
        for (const auto& o : env)
            if ((o[0] == '-' ? o.substr(1) : key_of(o)) == key_of(entry)) drop = true;
        if (!drop) env_s.push_back(entry);
    }
    for (const auto& o : env)
        if (o[0] != '-') env_s.push_back(o);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal mask survives exec. An empty one keeps signals the test blocks from being blocked
    // in the child as well.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // A bare name is looked up in the child's PATH, as a shell would.
    std::string file = prog;
    if (prog.find('/') == std::string::npos) {
        std::string path_list = "/usr/bin:/bin";
        for (const auto& e : env_s)
            if (e.rfind("PATH=", 0) == 0) path_list = e.substr(5);
        std::stringstream dirs(path_list);
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (access((dir + "/" + prog).c_str(), X_OK) == 0) {
                file = dir + "/" + prog;
                break;
            }
    }
    // posix_spawn does no PATH search, hence the lookup above; a name not found there is tried
    // relative to the working directory.
    int rc = posix_spawn(&pid_, file.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + prog);
}

agent_process::~agent_process() {
    // After a reap the pid may belong to another process, so reaped_ guards each kill. Waiting
    // here leaves no zombie.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void agent_process::signal(int sig) const {
    if (!reaped_) kill(pid_, sig);
}

// Polls every 10 ms and checks at least once, even with a timeout of 0. The status is handed out
// once, since waitpid has no child to report after that.
std::optional<int> agent_process::wait_exit(int timeout_ms) {
    double deadline = mono_now() + timeout_ms / 1000.0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        if (mono_now() >= deadline) return std::nullopt;
        usleep(10000);
    }
}

int agent_process::exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string agent_process::stderr_text() const {
    return read_text_file(err_path_);
}

std::string agent_process::stdout_text() const {
    return read_text_file(out_path_);
}

bool agent_process::wait_stderr(const std::string& text, int timeout_ms) const {
    double deadline = mono_now() + timeout_ms / 1000.0;
    for (;;) {
        // The whole file is read again each round, so text written in pieces is found once it is
        // complete.
        if (stderr_text().find(text) != std::string::npos) return true;
        if (mono_now() >= deadline) return false;
        usleep(20000);
    }
}
