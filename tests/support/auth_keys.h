// Test support for signed packets: key files, and frames signed and checked
// by tests/support/auth_tool.py (Python's hmac and zlib), which shares no
// code with the agent.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh key: 44 characters of base64, as `head -c 32 /dev/urandom |
// base64` makes them.
std::string new_key();

// The wall-clock time as a signed packet's "time" is written ("%.3f"),
// offset by seconds.
std::string auth_time_text(double offset = 0);

// A key file holding text, with mode, in a fresh temporary folder.
std::string key_file_text(const std::string& text, mode_t mode = 0600);
// ... holding these keys, one a line.
std::string key_file(const std::vector<std::string>& keys, mode_t mode = 0600);

// The frame of type whose payload is text, signed with the first key of
// key_path by the Python tool; "" when it failed.
std::string py_signed_frame(const std::string& key_path, const std::string& type,
                            const std::string& text);

// The Python tool's verdict on each frame under the first key of key_path:
// "ok", or "bad ..." (the mac is malformed or wrong, the payload has no
// single "time", ...).
std::vector<std::string> py_verdicts(const std::string& key_path,
                                     const std::vector<std::string>& frames);
