#pragma once
// A header's value in a response part, for the connection tests.

#include "support/http_connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

// The value of the first field named `name`, or nothing.
inline std::optional<std::string> header(const std::vector<HttpHeader>& headers, std::string_view name)
{
    for (const auto& field : headers) {
        if (field.name == name) {
            return field.value;
        }
    }
    return std::nullopt;
}

} // namespace korvex::testing
