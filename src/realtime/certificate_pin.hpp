#pragma once
// The pin of the control plane's HTTP/3 certificate: "sha256:" and the SHA-256 of its DER bytes
// in lowercase hexadecimal, from the certificate state the control plane keeps beside its store.

#include "support/error.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// The certificate state file: agent-control-plane.sqlite -> agent-control-plane.h3-local-cert.json.
std::filesystem::path h3_certificate_state_path(const std::filesystem::path& store_path);

// The state file's two members, both required, as Base64 texts.
struct PersistedGrpcH3Certificate {
    std::string certificate_der_base64;
    std::string private_key_der_base64;
};

// One JSON value (object, or an array of the two strings, certificate first); errors name the
// member and carry the reader's line and column.
Result<PersistedGrpcH3Certificate> read_persisted_grpc_h3_certificate(std::string_view json);

// What the state gives the companion. The private key is a secret of the control plane: it is
// decoded to prove the state whole, wiped and released at once, and never leaves the loader.
struct H3Certificate {
    std::string certificate_der;
};

// A state is a certificate and its key in Base64: a few KiB. Anything larger is no state of ours.
inline constexpr std::size_t MAX_H3_CERTIFICATE_STATE_BYTES = 64 * 1024;

// Reads only a regular file of at most MAX_H3_CERTIFICATE_STATE_BYTES, without ever waiting on it
// (a FIFO, a device or a larger file fails at once, so the reply goes on without a pin).
// Fails with "read H3 certificate state {path}", "parse H3 certificate state {path}",
// "decode H3 certificate DER" or "decode H3 private key DER".
Result<H3Certificate> load_h3_certificate(const std::filesystem::path& path);

// No pin, without error, when the state file cannot be found (metadata through links).
Result<std::optional<std::string>> h3_certificate_pin(const std::filesystem::path& store_path);

// The pin beside control_plane_store_path(); every failure silently means no pin.
std::optional<std::string> local_h3_certificate_pin();

} // namespace korvex
