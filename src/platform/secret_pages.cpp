#include "platform/secret_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool secret_pages::allocate(size_t size) {
    release();
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t len = (size + page - 1) / page * page;
    if (len == 0) len = page;
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (madvise(p, len, MADV_DONTDUMP) != 0) {
        int e = errno;
        munmap(p, len);
        errno = e;
        return false;
    }
    data_ = static_cast<uint8_t*>(p);
    size_ = len;
    return true;
}

void secret_pages::release() {
    if (data_ == nullptr) return;
    // explicit_bzero: a plain memset before munmap may be optimised away.
    explicit_bzero(data_, size_);
    munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}
