// SRP step 2 with a server value B of the fuzzer's choice: any text, valid or
// not, yields the verifier and at most one 86-character proof, and never
// touches memory outside the records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dbapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dbapi_srp_step1_record step1 = [] {
        dbapi_srp_step1_record r;
        dbapi_srp_step1(&r);
        return r;
    }();
    auto in = std::make_unique<dbapi_srp_step2_input>();
    std::memset(in.get(), 0, sizeof *in);
    in->step1 = step1;
    in->has_public_b = 1;
    size_t n = size < 686 ? size : 686;
    std::memcpy(in->public_b, data, n);
    in->public_b_len = n;
    auto out = std::make_unique<dbapi_srp_step2_output>();
    dbapi_srp_step2(out.get(), in.get());
    if (out->verifier_len == 0 || out->verifier_len > 683) std::abort();
    if (out->has_proof ? out->proof_len != 86 : out->proof_len != 0) std::abort();
    return 0;
}
