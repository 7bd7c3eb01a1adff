/*
 * Decodes the input as a whole frame and reads back accepted records.
 */
#include "fuzz_common.h"
#include "protocol/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv_msg& msg = fuzz_record();
    if (packet_decode({data, size}, msg)) fuzz_touch(msg);
    return 0;
}
