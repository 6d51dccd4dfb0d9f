/*
 * Builds self-signed ECDSA P-256 certificates with GnuTLS and offers them in the forms tests need:
 * PEM files, a JSON state holding base64 DER, and a SHA-256 pin. Every GnuTLS call goes through
 * check, which turns a negative return code into a runtime_error naming the step. Every buffer
 * that GnuTLS allocates passes through take, which copies it into a std::string and frees it.
 */
#include "common/test_certificate.hpp"

#include "common/test_support.hpp"
#include "support/sha256.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace korvex::testing {

namespace {

// GnuTLS reports failure as a negative code; zero and positive results pass.
void check(int rv, const char* step)
{
    if (rv < 0) {
        throw std::runtime_error(std::string(step) + ": " + gnutls_strerror(rv));
    }
}

// Clearing data after freeing lets the same datum be reused for the next export, as
// make_test_certificate does four times.
std::string take(gnutls_datum_t& datum)
{
    std::string bytes(reinterpret_cast<const char*>(datum.data), datum.size);
    gnutls_free(datum.data);
    datum.data = nullptr;
    return bytes;
}

} // namespace

void TestCertificate::write_pem(const std::filesystem::path& folder) const
{
    write_file(folder / "cert.pem", pem);
    write_file(folder / "key.pem", key_pem);
}

std::string TestCertificate::state_json() const
{
    const auto base64 = [](const std::string& bytes) {
        // gnutls_datum_t holds a non-const pointer, hence the cast; the bytes are only encoded.
        const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                static_cast<unsigned>(bytes.size())};
        gnutls_datum_t out{};
        check(gnutls_base64_encode2(&in, &out), "base64");
        return take(out);
    };
    // Built by concatenation without escaping, which is enough because base64 text contains no
    // quotes or backslashes.
    return R"({"certificate_der_base64":")" + base64(der) + R"(","private_key_der_base64":")" + base64(key_der) + R"("})";
}

std::string TestCertificate::pin() const
{
    return "sha256:" + sha256_hex(der);
}

TestCertificate make_test_certificate(std::string_view common_name, bool expired)
{
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    check(gnutls_x509_privkey_init(&key), "key init");
    // GNUTLS_CURVE_TO_BITS packs the curve into the bits argument, which is how the P-256 curve is
    // chosen.
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key generate");
    check(gnutls_x509_crt_init(&crt), "certificate init");
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    unsigned char serial[8];
    check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
    // Clearing the top bit keeps the random 8-byte serial a positive DER integer.
    serial[0] &= 0x7f;
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
    const std::time_t now = std::time(nullptr);
    // With now = T, a valid certificate covers T-86400 to T+86400, one day either side. An expired
    // one covers T-864000 to T-86400, ending a day ago.
    check(gnutls_x509_crt_set_activation_time(crt, now - (expired ? 10 : 1) * 86400), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, expired ? now - 86400 : now + 86400), "expiration");
    const std::string name(common_name);
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), static_cast<unsigned>(name.size())),
          "common name");
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()),
                                               GNUTLS_FSAN_SET),
          "alternative name");
    check(gnutls_x509_crt_set_key(crt, key), "set key");
    // Self-signed: the certificate is both subject and issuer, and is signed with its own key.
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");

    TestCertificate result;
    gnutls_datum_t out{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), "export");
    result.der = take(out);
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export");
    result.pem = take(out);
    // The key is exported as unencrypted PKCS#8, with a null password and the PLAIN flag.
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &out), "export key");
    result.key_der = take(out);
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out), "export key");
    result.key_pem = take(out);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return result;
}

} // namespace korvex::testing
