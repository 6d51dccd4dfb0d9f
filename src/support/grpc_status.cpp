/*
 * Maps gRPC status codes to their names and wire numbers to codes through one name table indexed
 * by number, and renders a status as one line of text; a number past the table becomes Unknown.
 */
#include "support/grpc_status.hpp"

#include <array>

namespace korvex {

namespace {

constexpr std::array<std::string_view, 17> GRPC_CODE_NAMES = {
    "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

} // namespace

std::string_view grpc_code_name(GrpcCode code)
{
    const auto number = static_cast<std::size_t>(code);
    // The table follows the enum's numbering, so entry 2 is "Unknown"; a code cast from a number
    // like 40 falls outside the table and reads Unknown.
    return number < GRPC_CODE_NAMES.size() ? GRPC_CODE_NAMES[number] : GRPC_CODE_NAMES[2];
}

GrpcCode grpc_code_from_number(std::uint32_t number)
{
    return number < GRPC_CODE_NAMES.size() ? static_cast<GrpcCode>(number) : GrpcCode::Unknown;
}

std::string GrpcStatus::text() const
{
    std::string out = "gRPC status ";
    out += grpc_code_name(code);
    if (!message.empty()) {
        out += ": ";
        out += message;
    }
    return out;
}

} // namespace korvex
