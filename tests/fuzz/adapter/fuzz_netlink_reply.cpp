// Datagrams as a netlink socket may receive them: the reply parser must stay
// inside the data and keep its text bounded.
#include <cstdlib>
#include <cstring>

#include "Netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Seeds are made for sequence 7 and port 4242.
    AdapterNetlink::ReplyState state = AdapterNetlink::parseReply(data, size, 7, 4242);
    if (state.extack.size() > AdapterNetlink::kMaxExtackText) abort();
    if (state.kind != AdapterNetlink::ReplyState::Acked && (state.error != 0 || !state.extack.empty())) abort();
    if (state.error < 0) abort();
    return 0;
}
