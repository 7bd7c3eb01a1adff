// Test support: hostile hosts built in namespaces of a test thread's own.
// Network and mount namespaces belong to a thread, so nothing of this
// machine changes, and they go away with the thread and whatever it
// started.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// (path, value) of /proc/sys entries.
using sysctl_list = std::vector<std::pair<const char*, const char*>>;

// Runs fn on a thread of its own that first enters new namespaces (flags of
// unshare(2)), with every mount private in a new mount namespace; "" when fn
// ran, otherwise why the kernel refused.
std::string in_namespaces(int flags, const std::function<void()>& fn);

// For a thread in a network namespace of its own: brings its loopback up
// and writes the namespace's sysctls; "" or what failed.
std::string set_up_network(const sysctl_list& sysctls = {});
