/*
 * Asks the local HTTP interface for a pairing token and turns the reply into authorization
 * metadata, keeping the token out of every error text. The fetch goes step by step: it rewrites
 * the base URL to the connection-code path, sends the request on a fresh client bounded by the
 * whole-fetch limit, waits for the head under a shorter limit, checks the status, and reads the
 * body. The body then goes through a strict JSON record reader, whose syntax errors are passed
 * through without_quoted_input before anyone sees them. local_h3_authorization joins the id and
 * token into a bearer value and refuses control bytes without naming either part.
 */
#include "realtime/transport/h3_pairing_token.hpp"

#include "support/http_client.hpp"
#include "support/json_records.hpp"
#include "support/time_limit.hpp"
#include "support/url.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>

namespace korvex {

namespace asio = boost::asio;

namespace {

// Index 0 is the id and index 1 is the token. field_reader and the required set both rely on this
// order.
constexpr std::array<std::string_view, 2> CODE_FIELDS = {"pairingTokenId", "pairingToken"};
constexpr std::array<JsonFieldName, 2> CODE_NAMES = {{{"pairingTokenId", 0}, {"pairingToken", 1}}};

class LocalConnectionCodeResponseReader final : public JsonRecordReaderFor<LocalConnectionCodeResponse> {
public:
    LocalConnectionCodeResponseReader()
        : JsonRecordReaderFor("struct LocalConnectionCodeResponse", CODE_FIELDS, CODE_NAMES,
                              {.required = json_fields({0, 1}), .extra_elements = JsonExtraElements::invalid_length})
    {
    }

    // The default type error quotes the string, which could be the token itself.
    Result<void> string(std::string_view) override { return invalid_type("string"); }

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        if (field == 0) {
            // Each TextReader is bound to the matching member of the record being filled. Any
            // index other than 0 is treated as the token.
            return id_.bind(target().pairing_token_id);
        }
        return token_.bind(target().pairing_token);
    }

    TextReader id_;
    TextReader token_;
};

// A syntax error's text quotes the last bytes read ("; last read: '…'"), which may be the token's:
// they go, the reason and the position stay.
Error without_quoted_input(const Error& error)
{
    std::vector<std::string> chain = error.chain();
    for (std::string& phrase : chain) {
        const auto start = phrase.find("; last read: ");
        if (start == std::string::npos) {
            continue;
        }
        const auto position = phrase.rfind(" at line ");
        phrase.erase(start, (position != std::string::npos && position > start ? position : phrase.size()) - start);
    }
    // The error is rebuilt from the last phrase, with each earlier phrase added back as context
    // from the inside out, so the phrases keep the order that chain() gave them.
    Error redacted(chain.back());
    for (auto phrase = chain.rbegin() + 1; phrase != chain.rend(); ++phrase) {
        redacted = std::move(redacted).context(*phrase);
    }
    return redacted;
}

bool valid_metadata_value(std::string_view value)
{
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab is the only control byte allowed. Every other byte below 0x20, and DEL (0x7f), is
        // refused, while bytes of 0x80 and above pass.
        if (byte != '\t' && (byte < 0x20 || byte == 0x7f)) {
            return false;
        }
    }
    return true;
}

// Sends the request and waits for the response head, on a client made for this one request.
asio::awaitable<Result<std::unique_ptr<HttpResponse>>> request_head(std::shared_ptr<HttpClient> client, HttpRequest request)
{
    // Wraps the send in a single awaitable, so that `within` can bound the wait for the head on
    // its own.
    Result<std::unique_ptr<HttpResponse>> response = co_await client->send(std::move(request));
    co_return response;
}

} // namespace

Result<LocalConnectionCodeResponse> read_local_connection_code_response(std::string_view json)
{
    Result<LocalConnectionCodeResponse> reply = read_json_record<LocalConnectionCodeResponseReader>(json);
    if (!reply) {
        return std::unexpected(without_quoted_input(reply.error()));
    }
    return reply;
}

Result<std::string> local_h3_authorization(const LocalConnectionCodeResponse& reply)
{
    std::string value = "Bearer " + reply.pairing_token_id + "." + reply.pairing_token;
    if (!valid_metadata_value(value)) {
        // The value holds the token: the error names neither.
        return std::unexpected(Error("invalid metadata value").context("build local H3 authorization metadata"));
    }
    return value;
}

asio::awaitable<Result<LocalConnectionCodeResponse>> fetch_pairing_token(std::string base_url)
{
    Result<Url> url = Url::parse(base_url);
    if (!url) {
        co_return std::unexpected(std::move(url.error()).context("parse local HTTP base URL"));
    }
    // The path is replaced as a whole, so any path in the base URL is dropped. Clearing the search
    // and the hash removes any query or fragment it had.
    if (auto set = url->set_pathname("api/mobile/connection-code"); !set) {
        co_return std::unexpected(std::move(set.error()).context("parse local HTTP base URL"));
    }
    url->set_search("");
    url->set_hash("");

    const auto executor = co_await asio::this_coro::executor;
    // A client of its own for this one request: nothing is shared with the companion's polling.
    Result<std::shared_ptr<HttpClient>> client = HttpClient::create(executor, PAIRING_TOKEN_FETCH_LIMIT);
    if (!client) {
        co_return std::unexpected(std::move(client.error()).context("request local H3 pairing token"));
    }
    HttpRequest request;
    request.url = url->href();
    auto head = request_head(*client, std::move(request));
    // An empty optional means the head limit ran out first. A send that is still under way is then
    // abandoned, and its client goes with this frame.
    std::optional<Result<std::unique_ptr<HttpResponse>>> answered = co_await within(PAIRING_TOKEN_HEAD_LIMIT, std::move(head));
    if (!answered) {
        co_return std::unexpected(Error("deadline has elapsed").context("local H3 pairing token request timed out"));
    }
    Result<std::unique_ptr<HttpResponse>> response = std::move(*answered);
    if (!response) {
        co_return std::unexpected(std::move(response.error()).context("request local H3 pairing token"));
    }
    if (auto status = (*response)->error_for_status(); !status) {
        co_return std::unexpected(std::move(status.error()).context("local H3 pairing token request failed"));
    }
    // Reading the body falls only under the client's whole-fetch limit, because the head limit has
    // already been used up.
    Result<std::string> body = co_await (*response)->body();
    if (!body) {
        co_return std::unexpected(std::move(body.error()).context("decode local H3 pairing token"));
    }
    Result<LocalConnectionCodeResponse> reply = read_local_connection_code_response(*body);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()).context("decode local H3 pairing token"));
    }
    co_return std::move(*reply);
}

} // namespace korvex
