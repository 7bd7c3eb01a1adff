#include "protocol/report_builder.h"

#include <cstdio>

#include "platform/log.h"
#include "protocol/auth.h"

int kv_trailer_pairs() {
    return KV_TRAILER_PAIRS + (auth_signer() != nullptr ? 1 : 0);
}

report_builder::report_builder(kv_msg& msg, int tail_pairs)
    : msg_(msg), room_(KV_WIRE_PAIRS - kv_trailer_pairs() - tail_pairs) {
    msg_.count = 0;
}

bool report_builder::fits(int n, int kind) {
    if (!full_ && n <= room_) {
        room_ -= n;
        return true;
    }
    full_ = true;
    left_out_[kind]++;
    return false;
}

void report_builder::warn_full(const char* plugin, const report_unit_name (&names)[k_kinds],
                               bool* warned) const {
    if (!full_ || *warned) return;
    *warned = true;
    char what[k_kinds][96];
    int parts = 0;
    for (int k = 0; k < k_kinds; k++) {
        int n = left_out_[k];
        if (n > 0)
            snprintf(what[parts++], sizeof what[0], "%d %s", n,
                     n == 1 ? names[k].one : names[k].many);
    }
    if (parts == 2)
        zeb_log(LOG_LVL_WARN, "%s: %s and %s left out, the report is full", plugin, what[0],
                what[1]);
    else if (parts == 1)
        zeb_log(LOG_LVL_WARN, "%s: %s left out, the report is full", plugin, what[0]);
}

int report_builder::units_that_fit(int fixed, int per_unit, int tail_pairs) {
    int room = KV_WIRE_PAIRS - kv_trailer_pairs() - tail_pairs - fixed;
    return room > 0 && per_unit > 0 ? room / per_unit : 0;
}
