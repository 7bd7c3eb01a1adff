// Test support: temporary files and folders, and the fixture files under
// tests/fixtures.
#pragma once

#include <string>

// A new empty folder under $TMPDIR (or /tmp); its path.
std::string temp_dir();
// Writes text to a new file in a fresh temporary folder; returns its path.
std::string write_temp_file(const std::string& name, const std::string& text);
// The folder part of path: all before its last '/'.
std::string dir_of(const std::string& path);

// A whole file as text; "" when it cannot be read.
std::string read_text_file(const std::string& path);

// The path of tests/fixtures/<path>.
std::string fixture_path(const std::string& path);
// The text of tests/fixtures/<path>. A fixture that is missing or empty
// fails the test: a parser fed "" by mistake would pass for the wrong reason.
std::string fixture_text(const std::string& path);
