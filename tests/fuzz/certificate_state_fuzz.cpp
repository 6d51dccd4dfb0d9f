// Fuzzes the reader of the control plane's HTTP/3 certificate state and the Base64 decoding of
// its members, as the loader does: no crash or sanitizer report on any input, and an accepted
// state written again as an object reads back the same.

#include "realtime/certificate_pin.hpp"
#include "support/base64.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "certificate_state_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto state = korvex::read_persisted_grpc_h3_certificate(text);
    if (!state) {
        if (state.error().message().empty()) {
            fault("an error without a message", std::string(text));
        }
        return 0;
    }
    (void)korvex::decode_base64(state->certificate_der_base64);
    (void)korvex::decode_base64(state->private_key_der_base64);

    const std::string written = nlohmann::json{{"certificate_der_base64", state->certificate_der_base64},
                                               {"private_key_der_base64", state->private_key_der_base64}}
                                    .dump();
    const auto again = korvex::read_persisted_grpc_h3_certificate(written);
    if (!again || again->certificate_der_base64 != state->certificate_der_base64 ||
        again->private_key_der_base64 != state->private_key_der_base64) {
        fault("an accepted state written again reads back differently", written);
    }
    return 0;
}
