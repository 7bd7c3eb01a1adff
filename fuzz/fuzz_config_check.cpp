// The configuration check over any file: it must not crash, its findings must
// point into the text, and its record must be the one the agent applies.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/config_check.h"
#include "config/json.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("zeb.json", 0);
    static char path[64];
    if (fd < 0) return 0;
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    config_check check;
    check.read(path, true);
    check.check_commands("/nonexistent");
    int lines = 1;
    for (size_t i = 0; i < size; i++) lines += data[i] == '\n';
    for (const config_finding& f : check.findings())
        if (f.line < 0 || f.line > lines || (f.line > 0 && f.column < 1)) __builtin_trap();

    static config applied;
    config_defaults(&applied);
    std::string text = fuzz_text(data, size);
    jval* top = nullptr;
    jparse_value(text.c_str(), &top);
    if (top != nullptr && top->type == J_OBJECT) config_apply(&applied, top);
    jval_free(top);
    if (memcmp(&applied, &check.settings(), sizeof applied) != 0) __builtin_trap();
    return 0;
}
