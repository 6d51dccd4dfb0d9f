#include "realtime/certificate_pin.hpp"

#include "common/test_support.hpp"
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace korvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// "MIIB" / "MIIE" are the openings of DER sequences; the bytes need not be a real certificate.
constexpr std::string_view CERTIFICATE = "MIIBAQID";
constexpr std::string_view KEY = "MIIEAAEC";

std::string state(std::string_view certificate, std::string_view key)
{
    return "{\"certificate_der_base64\":\"" + std::string(certificate) + "\",\"private_key_der_base64\":\"" + std::string(key) +
           "\"}";
}

TEST(H3CertificateStatePath, ExtensionReplacedOrAppended)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/x/agent-control-plane.sqlite", "/x/agent-control-plane.h3-local-cert.json"},
        {"/x/store", "/x/store.h3-local-cert.json"},
        {"/x/a.b.sqlite", "/x/a.b.h3-local-cert.json"},
        {"/x/.store", "/x/.store.h3-local-cert.json"},
        {"/x.d/store", "/x.d/store.h3-local-cert.json"},
        {"relative.db", "relative.h3-local-cert.json"},
        // Trailing slashes are no part of the last component.
        {"/x/store/", "/x/store.h3-local-cert.json"},
        {"/x/a.sqlite//", "/x/a.h3-local-cert.json"},
    };
    for (const auto& [store, expected] : cases) {
        EXPECT_EQ(h3_certificate_state_path(store).native(), expected) << store;
    }
}

struct ReaderCase {
    std::string json;
    std::string expected; // "cert|key", or a text the error's innermost phrase contains
};

TEST(ReadPersistedGrpcH3Certificate, ObjectOrPairStrictly)
{
    const std::vector<ReaderCase> cases = {
        {R"({"certificate_der_base64":"c","private_key_der_base64":"k"})", "c|k"},
        {R"( {"private_key_der_base64":"k","certificate_der_base64":"c"} )", "c|k"},
        {R"({"x":[1,{"y":null}],"certificate_der_base64":"c","z":1e999,"private_key_der_base64":"k"})", "c|k"},
        {R"(["c","k"])", "c|k"},
        {R"({"certificate_der_base64":"c","certificate_der_base64":"d","private_key_der_base64":"k"})",
         "duplicate field `certificate_der_base64`"},
        {R"({"certificate_der_base64":"c"})", "missing field `private_key_der_base64`"},
        {R"({"private_key_der_base64":"k"})", "missing field `certificate_der_base64`"},
        {R"({"Certificate_der_base64":"c","private_key_der_base64":"k"})", "missing field `certificate_der_base64`"},
        {R"(["c"])", "struct PersistedGrpcH3Certificate with 2 elements"},
        {R"([])", "struct PersistedGrpcH3Certificate with 2 elements"},
        {R"(["c","k","x"])", "invalid length"},
        {R"(42)", "expected struct PersistedGrpcH3Certificate"},
        {R"("c")", "expected struct PersistedGrpcH3Certificate"},
        {R"({"certificate_der_base64":1,"private_key_der_base64":"k"})", "expected a string"},
        {R"({"certificate_der_base64":"c","private_key_der_base64":"k"} x)", "line 1"},
        {"{\n\"certificate_der_base64\":\"c\",\n\"private_key_der_base64\":7}", "line 3"},
        {"", "end of input"},
    };
    for (const ReaderCase& row : cases) {
        Result<PersistedGrpcH3Certificate> read = read_persisted_grpc_h3_certificate(row.json);
        const std::string got =
            read ? read->certificate_der_base64 + "|" + read->private_key_der_base64 : "error: " + read.error().chain().back();
        if (row.expected.find('|') != std::string::npos) {
            EXPECT_EQ(got, row.expected) << row.json;
        } else {
            EXPECT_NE(got.find(row.expected), std::string::npos) << row.json << " gave " << got;
        }
    }
}

struct PinCase {
    std::string name;
    std::function<void(const std::filesystem::path& state)> make;
    std::string expected; // "pin", "none", or the outermost phrase of the error
};

TEST(H3CertificatePin, FromTheStateBesideTheStore)
{
    TempDir dir;
    const std::filesystem::path store = dir / "agent-control-plane.sqlite";
    const std::filesystem::path state_path = dir / "agent-control-plane.h3-local-cert.json";
    const std::string shown = state_path.native();
    const std::vector<PinCase> cases = {
        {"readable", [](const auto& path) { write_file(path, state(CERTIFICATE, KEY)); }, "pin"},
        {"pair", [](const auto& path) { write_file(path, "[\"MIIBAQID\",\"MIIEAAEC\"]"); }, "pin"},
        {"link to a readable state",
         [&](const auto& path) {
             write_file(dir / "real.json", state(CERTIFICATE, KEY));
             std::filesystem::create_symlink(dir / "real.json", path);
         },
         "pin"},
        {"no file", [](const auto&) {}, "none"},
        {"dangling link", [&](const auto& path) { std::filesystem::create_symlink(dir / "gone.json", path); }, "none"},
        {"directory", [](const auto& path) { std::filesystem::create_directory(path); }, "read H3 certificate state " + shown},
        {"not UTF-8", [](const auto& path) { write_file(path, state(CERTIFICATE, KEY) + " \xFF"); },
         "read H3 certificate state " + shown},
        {"invalid JSON", [](const auto& path) { write_file(path, "{"); }, "parse H3 certificate state " + shown},
        {"member missing", [](const auto& path) { write_file(path, "{\"certificate_der_base64\":\"MIIBAQID\"}"); },
         "parse H3 certificate state " + shown},
        {"member twice",
         [](const auto& path) {
             write_file(path, "{\"certificate_der_base64\":\"MIIBAQID\",\"private_key_der_base64\":\"MIIEAAEC\","
                              "\"private_key_der_base64\":\"MIIEAAEC\"}");
         },
         "parse H3 certificate state " + shown},
        {"certificate not Base64", [](const auto& path) { write_file(path, state("MIIBAQI", KEY)); },
         "decode H3 certificate DER"},
        {"certificate with a line break", [](const auto& path) { write_file(path, state("MIIB\\nAQID", KEY)); },
         "decode H3 certificate DER"},
        {"key not Base64", [](const auto& path) { write_file(path, state(CERTIFICATE, "MIIEAAF=")); },
         "decode H3 private key DER"},
        // Only a small regular file is read: nothing else may hold a reply up or fill memory.
        {"state followed by white space beyond 64 KiB",
         [](const auto& path) { write_file(path, state(CERTIFICATE, KEY) + std::string(64 * 1024, ' ')); },
         "read H3 certificate state " + shown},
        {"state of exactly 64 KiB",
         [](const auto& path) {
             const std::string text = state(CERTIFICATE, KEY);
             write_file(path, text + std::string(64 * 1024 - text.size(), ' '));
         },
         "pin"},
        {"sparse file of 1 GiB",
         [](const auto& path) {
             write_file(path, state(CERTIFICATE, KEY));
             std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
         },
         "read H3 certificate state " + shown},
        {"link to /dev/zero", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
         "read H3 certificate state " + shown},
        {"FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "read H3 certificate state " + shown},
    };
    for (const PinCase& row : cases) {
        std::filesystem::remove_all(state_path);
        std::filesystem::remove_all(dir / "real.json");
        row.make(state_path);
        Result<std::optional<std::string>> pin = fail("not read");
        testing::call_unblocking_fifo(state_path, [&] { pin = h3_certificate_pin(store); });
        std::string got;
        if (!pin) {
            got = pin.error().message();
            // The key's text never shows in an error.
            for (const std::string& phrase : pin.error().chain()) {
                EXPECT_EQ(phrase.find(KEY), std::string::npos) << row.name;
            }
        } else {
            got = *pin ? "pin" : "none";
        }
        EXPECT_EQ(got, row.expected) << row.name;
        if (got == "pin") {
            EXPECT_EQ(**pin, "sha256:" + sha256_hex("\x30\x82\x01\x01\x02\x03"));
            EXPECT_EQ(pin->value().size(), 71u);
        }
    }
}

TEST(LocalH3CertificatePin, BesideTheConfiguredStoreAndSilentOnFailure)
{
    TempDir dir;
    ScopedEnv store("AGENT_CONTROL_PLANE_STORE", (dir / "cp.sqlite").native());
    EXPECT_EQ(local_h3_certificate_pin(), std::nullopt);
    write_file(dir / "cp.h3-local-cert.json", state(CERTIFICATE, "!!!!"));
    EXPECT_EQ(local_h3_certificate_pin(), std::nullopt);
    write_file(dir / "cp.h3-local-cert.json", state(CERTIFICATE, KEY));
    EXPECT_EQ(local_h3_certificate_pin(), "sha256:" + sha256_hex("\x30\x82\x01\x01\x02\x03"));
}

} // namespace
} // namespace korvex
