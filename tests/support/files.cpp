/*
 * Gives tests fresh folders made by mkdtemp and reads files back whole; the folders stay in place
 * after use.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

std::string temp_dir() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, otherwise the template would start at the root folder.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zeb-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in a zero byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

std::string write_temp_file(const std::string& name, const std::string& text) {
    std::string path = temp_dir() + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f << text;
    return path;
}

std::string dir_of(const std::string& path) {
    // "/a/b.txt" gives "/a"; a path without '/' comes back unchanged, as substr then takes
    // everything.
    return path.substr(0, path.rfind('/'));
}

std::string read_text_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string fixture_path(const std::string& path) {
    return std::string(ZEB_FIXTURES) + "/" + path;
}

std::string fixture_text(const std::string& path) {
    std::string text = read_text_file(fixture_path(path));
    EXPECT_FALSE(text.empty()) << "fixture " << path << " is missing or empty";
    return text;
}
