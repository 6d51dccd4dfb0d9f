/*
 * Decodes a ServerFrame from protobuf wire bytes. WireInput walks the bytes key by key, each field
 * number is looked up in the message's descriptor, and values are stored through reflection. A
 * defined field must carry the wire type its declared type uses. Fields the descriptor does not
 * know are skipped, groups included. Every nested message, map entry or skipped group spends one
 * unit of a budget that starts at SERVER_FRAME_NESTING_BUDGET. A failure returns as a DecodeError,
 * and each enclosing level appends its message and field name to the path.
 * decode_server_frame_into leaves the frame empty on failure.
 */
#include "realtime/server_frame_decoder.hpp"

#include "support/utf8.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <limits>
#include <memory>

// Protobuf's own parser is laxer than the control plane's contract (it keeps a defined field
// with the wrong wire type as unknown, accepts overlong varints, has its own depth rules), so
// messages are walked here by their descriptors and filled through reflection.

namespace korvex {

namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptor;

// These are the codes protobuf keeps in the low three bits of every field key.
enum WireType : std::uint32_t {
    wire_varint = 0,
    wire_fixed64 = 1,
    wire_length_delimited = 2,
    wire_start_group = 3,
    wire_end_group = 4,
    wire_fixed32 = 5,
};

std::optional<DecodeError> failure(std::string description)
{
    return DecodeError{.description = std::move(description), .path = {}};
}

std::string_view wire_type_name(std::uint32_t wire_type)
{
    switch (wire_type) {
    case wire_varint: return "varint";
    case wire_fixed64: return "64-bit";
    case wire_length_delimited: return "length-delimited";
    case wire_start_group: return "start-group";
    case wire_end_group: return "end-group";
    case wire_fixed32: return "32-bit";
    default: return "invalid";
    }
}

std::optional<DecodeError> expect_wire_type(std::uint32_t expected, std::uint32_t actual)
{
    if (expected == actual) {
        return std::nullopt;
    }
    std::string description = "invalid wire type: ";
    description += wire_type_name(actual);
    description += " (expected ";
    description += wire_type_name(expected);
    description += ')';
    return failure(std::move(description));
}

// A key is the field number shifted left by three, ORed with the wire type. Key 0x12 is field 2,
// wire type 2. Keys above 32 bits fail, as do wire types 6 and 7 and field number 0.
std::optional<DecodeError> read_key(WireInput& input, std::uint32_t& field_number, std::uint32_t& wire_type)
{
    std::uint64_t key = 0;
    if (!input.read_varint(key)) {
        return failure("invalid varint");
    }
    if (key > std::numeric_limits<std::uint32_t>::max()) {
        return failure("invalid key value: " + std::to_string(key));
    }
    wire_type = static_cast<std::uint32_t>(key & 7);
    if (wire_type > wire_fixed32) {
        return failure("invalid wire type value: " + std::to_string(wire_type));
    }
    field_number = static_cast<std::uint32_t>(key >> 3);
    if (field_number == 0) {
        return failure("invalid field number: 0");
    }
    return std::nullopt;
}

// The body of a length-delimited value: its length prefix must fit in what is left.
std::optional<DecodeError> read_length_delimited(WireInput& input, std::string_view& body)
{
    std::uint64_t length = 0;
    if (!input.read_varint(length)) {
        return failure("invalid varint");
    }
    // Comparing before the cast means a huge length such as 2^40 fails as underflow instead of
    // being truncated to size_t.
    if (length > input.remaining()) {
        return failure("buffer underflow");
    }
    input.read_bytes(static_cast<std::size_t>(length), body);
    return std::nullopt;
}

std::optional<DecodeError> skip_field(std::uint32_t field_number, std::uint32_t wire_type, WireInput& input, std::uint32_t budget)
{
    // The budget is checked before anything is read, so even a plain varint is refused at depth
    // zero.
    if (budget == 0) {
        return failure("recursion limit reached");
    }
    std::string_view skipped;
    switch (wire_type) {
    case wire_varint: {
        std::uint64_t value = 0;
        return input.read_varint(value) ? std::nullopt : failure("invalid varint");
    }
    case wire_fixed64: return input.read_bytes(8, skipped) ? std::nullopt : failure("buffer underflow");
    case wire_fixed32: return input.read_bytes(4, skipped) ? std::nullopt : failure("buffer underflow");
    case wire_length_delimited: return read_length_delimited(input, skipped);
    // A group runs until an end-group key with its own field number, so field 5 opens with key
    // 0x2B and must close with 0x2C. Nested groups each spend one unit of budget.
    case wire_start_group:
        while (true) {
            std::uint32_t inner_number = 0;
            std::uint32_t inner_wire_type = 0;
            if (auto error = read_key(input, inner_number, inner_wire_type)) {
                return error;
            }
            if (inner_wire_type == wire_end_group) {
                if (inner_number != field_number) {
                    return failure("unexpected end group tag");
                }
                return std::nullopt;
            }
            if (auto error = skip_field(inner_number, inner_wire_type, input, budget - 1)) {
                return error;
            }
        }
    // Wire type 4 arriving here means an end-group with no open group. read_key has already ruled
    // out wire types above 5.
    default: return failure("unexpected end group tag");
    }
}

std::optional<DecodeError> decode_body(pb::Message& message, WireInput body, std::uint32_t budget)
{
    // WireInput is taken by value. The caller's input has already moved past this body, and this
    // loop consumes the copy to its end.
    while (!body.empty()) {
        std::uint32_t field_number = 0;
        std::uint32_t wire_type = 0;
        if (auto error = read_key(body, field_number, wire_type)) {
            return error;
        }
        if (auto error = decode_message_field(message, field_number, wire_type, body, budget)) {
            return error;
        }
    }
    return std::nullopt;
}

// The body of an embedded message or map entry, which is decoded one level deeper.
std::optional<DecodeError> nested_body(std::uint32_t wire_type, WireInput& input, std::uint32_t budget, std::string_view& body)
{
    // The wire type is checked before the budget, so a wrong wire type is reported even at the
    // depth limit.
    if (auto error = expect_wire_type(wire_length_delimited, wire_type)) {
        return error;
    }
    if (budget == 0) {
        return failure("recursion limit reached");
    }
    return read_length_delimited(input, body);
}

std::optional<DecodeError> decode_message_value(pb::Message& message, const Field& field, std::uint32_t wire_type,
                                                WireInput& input, std::uint32_t budget)
{
    std::string_view body;
    if (auto error = nested_body(wire_type, input, budget, body)) {
        return error;
    }
    const pb::Reflection& reflection = *message.GetReflection();

    if (field.is_map()) {
        // Reflection cannot insert into a map, but merging a carrier that holds just this entry
        // inserts it and replaces the value of an equal key.
        std::unique_ptr<pb::Message> carrier(message.New());
        // The entry added to the carrier is a map-entry message, and its key and value decode as
        // its fields 1 and 2.
        pb::Message& entry = *carrier->GetReflection()->AddMessage(carrier.get(), &field);
        if (auto error = decode_body(entry, WireInput(body), budget - 1)) {
            return error;
        }
        message.MergeFrom(*carrier);
        return std::nullopt;
    }
    if (field.is_repeated()) {
        return decode_body(*reflection.AddMessage(&message, &field), WireInput(body), budget - 1);
    }
    if (field.real_containing_oneof() != nullptr && !reflection.HasField(message, &field)) {
        // Another member (or none) is held: the new one replaces it only once it has decoded.
        std::unique_ptr<pb::Message> member(reflection.GetMessage(message, &field).New());
        if (auto error = decode_body(*member, WireInput(body), budget - 1)) {
            return error;
        }
        // The message takes ownership of the decoded member, so the release only happens after a
        // successful decode.
        reflection.SetAllocatedMessage(&message, member.release(), &field);
        return std::nullopt;
    }
    // A singular field, or a oneof member that is already held, merges the new body into the
    // existing value. This matches protobuf's merging of a repeated occurrence of a message field.
    return decode_body(*reflection.MutableMessage(&message, &field), WireInput(body), budget - 1);
}

std::optional<DecodeError> decode_string_value(pb::Message& message, const Field& field, std::uint32_t wire_type,
                                               WireInput& input)
{
    if (auto error = expect_wire_type(wire_length_delimited, wire_type)) {
        return error;
    }
    std::string_view bytes;
    if (auto error = read_length_delimited(input, bytes)) {
        return error;
    }
    // Strings must be valid UTF-8. Bytes fields are not handled here; they fall through to the
    // unsupported-type failure.
    if (!is_valid_utf8(bytes)) {
        return failure("invalid UTF-8 in string");
    }
    const pb::Reflection& reflection = *message.GetReflection();
    if (field.is_repeated()) {
        reflection.AddString(&message, &field, std::string(bytes));
    } else {
        reflection.SetString(&message, &field, std::string(bytes));
    }
    return std::nullopt;
}

std::optional<DecodeError> decode_varint_value(pb::Message& message, const Field& field, std::uint32_t wire_type,
                                               WireInput& input)
{
    if (auto error = expect_wire_type(wire_varint, wire_type)) {
        return error;
    }
    std::uint64_t value = 0;
    if (!input.read_varint(value)) {
        return failure("invalid varint");
    }
    // 64-bit kinds keep every bit, 32-bit kinds the low 32, bools any nonzero value.
    const pb::Reflection& reflection = *message.GetReflection();
    switch (field.type()) {
    case Field::TYPE_BOOL: reflection.SetBool(&message, &field, value != 0); break;
    case Field::TYPE_INT64: reflection.SetInt64(&message, &field, static_cast<std::int64_t>(value)); break;
    case Field::TYPE_UINT64: reflection.SetUInt64(&message, &field, value); break;
    case Field::TYPE_INT32:
        // Minus one arrives as a ten-byte varint of all ones. Its low 32 bits are 0xFFFFFFFF,
        // which stores -1.
        reflection.SetInt32(&message, &field, static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
        break;
    case Field::TYPE_UINT32: reflection.SetUInt32(&message, &field, static_cast<std::uint32_t>(value)); break;
    // decode_defined_field sends only the five types above, so this branch stores nothing.
    default: break;
    }
    return std::nullopt;
}

std::optional<DecodeError> decode_defined_field(pb::Message& message, const Field& field, std::uint32_t wire_type,
                                                WireInput& input, std::uint32_t budget)
{
    switch (field.type()) {
    case Field::TYPE_MESSAGE: return decode_message_value(message, field, wire_type, input, budget);
    case Field::TYPE_STRING: return decode_string_value(message, field, wire_type, input);
    case Field::TYPE_BOOL:
    case Field::TYPE_INT64:
    case Field::TYPE_UINT64:
    case Field::TYPE_INT32:
    case Field::TYPE_UINT32:
        // The package has no repeated numbers, so packed coding never occurs.
        if (field.is_repeated()) {
            break;
        }
        return decode_varint_value(message, field, wire_type, input);
    default: break;
    }
    // Any other type, enums and doubles included, fails with its type name, such as "unsupported
    // field type enum".
    return failure(std::string("unsupported field type ") + field.type_name());
}

// The field's name as the protocol spells it: a trailing underscore only dodges a C++ accessor clash.
std::string_view protocol_field_name(const Field& field)
{
    // A oneof member is reported under its oneof's name, not its own.
    if (const pb::OneofDescriptor* oneof = field.real_containing_oneof()) {
        return oneof->name();
    }
    std::string_view name = field.name();
    // A field named "type_" is reported as "type".
    if (name.ends_with('_')) {
        name.remove_suffix(1);
    }
    return name;
}

} // namespace

bool WireInput::read_varint(std::uint64_t& value)
{
    std::uint64_t result = 0;
    // At most ten bytes are read. Nine bytes carry 63 bits, and the tenth sits at shift 63, where
    // only its lowest bit fits.
    for (std::size_t i = 0; i < 10; ++i) {
        if (i >= bytes_.size()) {
            return false;
        }
        const auto byte = static_cast<std::uint8_t>(bytes_[i]);
        // The tenth byte carries bit 63 only.
        if (i == 9 && byte > 1) {
            return false;
        }
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        // Only a successful read consumes input, exactly i+1 bytes. Any failure leaves the input
        // where it was.
        if (byte < 0x80) {
            bytes_.remove_prefix(i + 1);
            value = result;
            return true;
        }
    }
    return false;
}

bool WireInput::read_bytes(std::size_t size, std::string_view& out)
{
    // A short buffer leaves both the input and out untouched.
    if (size > bytes_.size()) {
        return false;
    }
    out = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return true;
}

std::string DecodeError::text() const
{
    // The path holds the innermost level first. A failure in field f of message M nested in field
    // g of Outer reads "failed to decode server frame: M.f: Outer.g: " followed by the
    // description.
    std::string out = "failed to decode server frame: ";
    for (const DecodePathEntry& entry : path) {
        out += entry.message;
        out += '.';
        out += entry.field;
        out += ": ";
    }
    out += description;
    return out;
}

std::optional<DecodeError> decode_message_field(pb::Message& message, std::uint32_t field_number, std::uint32_t wire_type,
                                                WireInput& input, std::uint32_t budget)
{
    const pb::Descriptor& descriptor = *message.GetDescriptor();
    const Field* field = descriptor.FindFieldByNumber(static_cast<int>(field_number));
    // Unknown numbers are skipped with the same budget, and their bytes are kept nowhere.
    if (field == nullptr) {
        return skip_field(field_number, wire_type, input, budget);
    }
    auto error = decode_defined_field(message, *field, wire_type, input, budget);
    // A map entry's own key and value add no step: the map field names the failure.
    if (error && !descriptor.options().map_entry()) {
        // Entries are appended as the error unwinds, so the innermost level lands first in the
        // path.
        error->path.push_back({.message = descriptor.name(), .field = protocol_field_name(*field)});
    }
    return error;
}

std::optional<DecodeError> decode_server_frame_variant(v1::ServerFrame& frame, std::uint32_t field_number,
                                                       std::uint32_t wire_type, WireInput& input, std::uint32_t budget)
{
    const Field* field = frame.GetDescriptor()->FindFieldByNumber(static_cast<int>(field_number));
    // Unlike decode_message_field, this fails on unknown field numbers, and on frame fields
    // outside a oneof, instead of skipping them.
    if (field == nullptr || field->real_containing_oneof() == nullptr) {
        return failure("field " + std::to_string(field_number) + " is no member of the frame");
    }
    return decode_message_field(frame, field_number, wire_type, input, budget);
}

std::optional<DecodeError> decode_server_frame_into(std::string_view bytes, v1::ServerFrame& frame)
{
    // Clearing first means a reused frame holds only this message's fields. Clearing again on
    // failure means no partly decoded frame is left behind.
    frame.Clear();
    auto error = decode_body(frame, WireInput(bytes), SERVER_FRAME_NESTING_BUDGET);
    if (error) {
        frame.Clear();
    }
    return error;
}

} // namespace korvex
