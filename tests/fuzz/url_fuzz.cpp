// Fuzzes the URL parser: no crash or sanitizer report on any input, and a parsed URL's
// serialisation parses again to the same URL with the same serialisation. Also the credential
// removal for messages: an absolute URL without its credentials is the same URL less them.
// Input: the URL text, optionally followed by a NUL byte and a base URL to parse it against.

#include "support/url.hpp"
#include "support/url_credentials.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "url_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto split = bytes.find('\0');
    const std::string_view input = bytes.substr(0, split);

    (void)korvex::text_without_url_credentials(bytes);
    korvex::Result<korvex::Url> url = std::unexpected(korvex::Error("unparsed"));
    if (split == std::string_view::npos) {
        url = korvex::Url::parse(input);
        if (url) {
            const std::string shown = korvex::url_without_credentials(input);
            const auto bare = korvex::Url::parse(shown);
            if (!bare || !bare->username().empty() || !bare->password().empty() || bare->host() != url->host() ||
                bare->pathname() != url->pathname() || bare->search() != url->search() || bare->hash() != url->hash()) {
                fault("removing the credentials changes the URL otherwise", url->href() + "\n" + shown);
            }
        }
    } else {
        const auto base = korvex::Url::parse(bytes.substr(split + 1));
        if (!base) {
            return 0;
        }
        url = korvex::Url::parse(input, *base);
    }
    if (!url) {
        return 0;
    }

    const std::string href = url->href();
    const auto again = korvex::Url::parse(href);
    if (!again) {
        fault("the serialisation does not parse", href + "\n" + again.error().message());
    }
    if (again->href() != href) {
        fault("the serialisation changes when parsed again", href + "\n" + again->href());
    }
    if (!(*again == *url)) {
        fault("the serialisation parses to another URL", href);
    }
    // The components are all computable.
    (void)url->origin();
    (void)url->host();
    (void)url->pathname();
    (void)url->search();
    (void)url->hash();
    return 0;
}
