#pragma once
// Self-signed certificates made at test time with GnuTLS: for the TLS peers of the tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvex::testing {

struct TestCertificate {
    std::string der; // the certificate's DER bytes
    std::string key_der; // its private key, PKCS#8 DER
    std::string pem;
    std::string key_pem;

    // Writes cert.pem and key.pem into `folder`.
    void write_pem(const std::filesystem::path& folder) const;
    // "sha256:" and the SHA-256 of the DER bytes in lowercase hexadecimal.
    std::string pin() const;
    // The control plane's certificate state (certificate_der_base64, private_key_der_base64).
    std::string state_json() const;
};

// An ECDSA P-256 certificate for `common_name` (also its DNS name); `expired` makes one whose
// validity ended a day ago.
TestCertificate make_test_certificate(std::string_view common_name = "localhost", bool expired = false);

} // namespace korvex::testing
