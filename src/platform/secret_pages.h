// Memory for secrets: whole anonymous pages kept out of core dumps, wiped
// before they are given back. One owner per mapping; the owner's thread
// alone writes it, readers on other threads need the owner to have finished
// writing before they start (the keys are read at start-up, before any
// other thread exists).
#pragma once

#include <cstddef>
#include <cstdint>

class secret_pages {
  public:
    secret_pages() = default;
    ~secret_pages() { release(); }
    secret_pages(const secret_pages&) = delete;
    secret_pages& operator=(const secret_pages&) = delete;

    // Maps at least size bytes of zeroed pages marked MADV_DONTDUMP, after
    // releasing what was held. False, with errno set, when the kernel
    // refuses either: a secret that could end up in a core dump is not kept.
    bool allocate(size_t size);

    // Wipes and unmaps the pages; a second call does nothing.
    void release();

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
