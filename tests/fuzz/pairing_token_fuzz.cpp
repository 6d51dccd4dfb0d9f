// Fuzzes the reader of the control plane's connection-code reply (the HTTP/3 pairing token) and
// the authorization value built from it: no crash or sanitizer report on any input, and an
// accepted reply written again as an object reads back the same.

#include "realtime/transport/h3_pairing_token.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "pairing_token_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto reply = korvex::read_local_connection_code_response(text);
    if (!reply) {
        if (reply.error().message().empty()) {
            fault("an error without a message", std::string(text));
        }
        return 0;
    }
    const auto authorization = korvex::local_h3_authorization(*reply);
    if (authorization && *authorization != "Bearer " + reply->pairing_token_id + "." + reply->pairing_token) {
        fault("the authorization value is not Bearer {id}.{token}", *authorization);
    }

    const std::string written =
        nlohmann::json{{"pairingTokenId", reply->pairing_token_id}, {"pairingToken", reply->pairing_token}}.dump();
    const auto again = korvex::read_local_connection_code_response(written);
    if (!again || again->pairing_token_id != reply->pairing_token_id || again->pairing_token != reply->pairing_token) {
        fault("an accepted reply written again reads back differently", written);
    }
    return 0;
}
