/*
 * Finds the control plane's HTTP/3 certificate state file beside its store, reads it as a JSON
 * record of two Base64 members, decodes both, and turns the certificate's DER bytes into a
 * "sha256:" pin. h3_certificate_state_path names the file, load_h3_certificate reads, checks and
 * decodes it, h3_certificate_pin gives no pin when the file's metadata cannot be had, and
 * local_h3_certificate_pin folds every error into no pin. Text that held the private key is wiped
 * by guards on each return made after the guard exists.
 */
#include "realtime/certificate_pin.hpp"

#include "realtime/locations.hpp"
#include "support/base64.hpp"
#include "support/file_read.hpp"
#include "support/json_records.hpp"
#include "support/sha256.hpp"
#include "support/utf8.hpp"

#include <array>
#include <cstring>

namespace korvex {

namespace {

// Clears a buffer that held the private key (or text holding it) before it is released.
void wipe(std::string& secret)
{
    // explicit_bzero is used because the compiler may not drop it the way it may drop a plain
    // store to memory that is about to be freed.
    if (!secret.empty()) {
        ::explicit_bzero(secret.data(), secret.size());
    }
    secret.clear();
}

// Wipes on every way out.
struct Wiped {
    std::string& secret;
    // Runs on each return made after the guard is declared, success or failure.
    ~Wiped() { wipe(secret); }
};

constexpr std::array<std::string_view, 2> CERTIFICATE_FIELDS = {"certificate_der_base64", "private_key_der_base64"};
// The indices here pick the member in field_reader; both are required through json_fields({0, 1}).
constexpr std::array<JsonFieldName, 2> CERTIFICATE_NAMES = {{{"certificate_der_base64", 0}, {"private_key_der_base64", 1}}};

class PersistedGrpcH3CertificateReader final : public JsonRecordReaderFor<PersistedGrpcH3Certificate> {
public:
    PersistedGrpcH3CertificateReader()
        : JsonRecordReaderFor("struct PersistedGrpcH3Certificate", CERTIFICATE_FIELDS, CERTIFICATE_NAMES,
                              {.required = json_fields({0, 1})})
    {
    }

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        // Index 0 binds the certificate text; any other index binds the key text.
        return text_.bind(field == 0 ? target().certificate_der_base64 : target().private_key_der_base64);
    }
    TextReader text_;
};

std::string displayed(const std::filesystem::path& path)
{
    // Lossy, so a path whose bytes are not UTF-8 still prints in error messages.
    return utf8_lossy(path.native());
}

} // namespace

std::filesystem::path h3_certificate_state_path(const std::filesystem::path& store_path)
{
    // Trailing slashes are no part of the last component (the control plane, which writes the
    // file, reads "/x/store/" as "/x/store").
    std::string text = store_path.native();
    // The size check keeps a lone "/" as the root: "/x/store/" gives "/x/store", and "//" gives
    // "/".
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    std::filesystem::path path(std::move(text));
    // The part after the last dot of the last component is replaced; a name without one (or
    // whose only dot leads it) gets the extension appended.
    path.replace_extension("h3-local-cert.json");
    return path;
}

Result<PersistedGrpcH3Certificate> read_persisted_grpc_h3_certificate(std::string_view json)
{
    return read_json_record<PersistedGrpcH3CertificateReader>(json);
}

Result<H3Certificate> load_h3_certificate(const std::filesystem::path& path)
{
    Result<std::string> text = read_small_regular_file(path, MAX_H3_CERTIFICATE_STATE_BYTES);
    if (!text) {
        return std::unexpected(std::move(text.error()).context("read H3 certificate state " + displayed(path)));
    }
    // Declared only once the read succeeded, so the file text is wiped on every later exit.
    Wiped text_wiped{*text};
    if (!is_valid_utf8(*text)) {
        return std::unexpected(
            Error("stream did not contain valid UTF-8").context("read H3 certificate state " + displayed(path)));
    }
    Result<PersistedGrpcH3Certificate> state = read_persisted_grpc_h3_certificate(*text);
    if (!state) {
        return std::unexpected(std::move(state.error()).context("parse H3 certificate state " + displayed(path)));
    }
    // Covers both decode failures below as well as success.
    Wiped key_text_wiped{state->private_key_der_base64};
    Result<std::string> certificate = decode_base64(state->certificate_der_base64);
    if (!certificate) {
        return std::unexpected(std::move(certificate.error()).context("decode H3 certificate DER"));
    }
    Result<std::string> key = decode_base64(state->private_key_der_base64);
    if (!key) {
        return std::unexpected(std::move(key.error()).context("decode H3 private key DER"));
    }
    // The decoded key only proves that the state decodes whole, so it is wiped at once.
    wipe(*key);
    return H3Certificate{.certificate_der = std::move(*certificate)};
}

Result<std::optional<std::string>> h3_certificate_pin(const std::filesystem::path& store_path)
{
    const std::filesystem::path path = h3_certificate_state_path(store_path);
    std::error_code error;
    (void)std::filesystem::status(path, error);
    // Any error while getting the file's metadata means no pin rather than a failure.
    if (error) {
        return std::optional<std::string>();
    }
    Result<H3Certificate> certificate = load_h3_certificate(path);
    if (!certificate) {
        return std::unexpected(std::move(certificate.error()));
    }
    return std::optional<std::string>("sha256:" + sha256_hex(certificate->certificate_der));
}

std::optional<std::string> local_h3_certificate_pin()
{
    Result<std::optional<std::string>> pin = h3_certificate_pin(control_plane_store_path());
    // A failed read or parse becomes no pin, the same as a missing file.
    return pin ? std::move(*pin) : std::nullopt;
}

} // namespace korvex
