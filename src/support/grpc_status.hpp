#pragma once
// A gRPC call's status and request metadata as our gRPC adapters take and report them, free of
// any gRPC library type.

#include "support/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

// The status codes of the gRPC protocol, with their wire numbers.
enum class GrpcCode : std::uint8_t {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// "NotFound"; a number outside the protocol's codes reads "Unknown", as gRPC maps it.
std::string_view grpc_code_name(GrpcCode code);
// The code for a wire number (the grpc-status value); unknown numbers become Unknown.
GrpcCode grpc_code_from_number(std::uint32_t number);

// Request metadata: (key, value) pairs, keys in lowercase, sent in this order.
using GrpcMetadata = std::vector<std::pair<std::string, std::string>>;

struct GrpcStatus {
    GrpcCode code = GrpcCode::Unknown;
    std::string message;

    // "gRPC status NotFound: matching command ack not received" ("gRPC status Cancelled" without a message).
    std::string text() const;
    // The status as an error value with text() as its one phrase.
    Error error() const { return Error(text()); }

    friend bool operator==(const GrpcStatus&, const GrpcStatus&) = default;
};

} // namespace korvex
