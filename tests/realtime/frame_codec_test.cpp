#include "realtime/frame_codec.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvex {
namespace {

namespace pb = google::protobuf;

// "0A 19 1A" -> bytes; spaces are for reading only.
std::string bytes(std::string_view hex)
{
    std::string out;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ') {
            continue;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out += static_cast<char>(high * 16 + digit);
            high = -1;
        }
    }
    EXPECT_EQ(high, -1) << "odd hex digit count in " << hex;
    return out;
}

std::string hex(std::string_view data)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : data) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

template <class Message> Message parse_text(const std::string& text)
{
    Message message;
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

std::string encoded(const ClientFrame& frame)
{
    std::string buffer;
    const auto result = encode_client_frame(frame, buffer);
    EXPECT_TRUE(result.has_value());
    return buffer;
}

std::string path_text(const std::vector<DecodePathEntry>& path)
{
    std::string out;
    for (const DecodePathEntry& entry : path) {
        if (!out.empty()) {
            out += ", ";
        }
        out.append(entry.message).append(".").append(entry.field);
    }
    return out;
}

// ---- encoding ----

struct EncodeCase {
    const char* name;
    const char* frame; // text format
    const char* wire; // hex
};

const EncodeCase encode_cases[] = {
    {"worked example",
     R"(client_command { exact_session_reply { notification_key: "k1" thread_id: "t1" text: "hi"
        assistant_surface: "codex" client_mutation_id: "m1" } })",
     "0A 19 1A 17 0A 02 6B 31 12 02 74 31 1A 02 68 69 22 05 63 6F 64 65 78 2A 02 6D 31"},
    {"empty payload", "", ""},
    {"command holding nothing", "client_command {}", "0A 00"},
    {"mark with value 0", "client_mark {}", "12 00"},
    {"mark with value 5", "client_mark { value: 5 }", "12 02 08 05"},
    {"mark with a negative value", "client_mark { value: -2 }", "12 0B 08 FE FF FF FF FF FF FF FF FF 01"},
    {"reply with empty texts", "client_command { exact_session_reply {} }", "0A 02 1A 00"},
    {"optional zeros are written", "client_command { command_40 { value_6: 0 value_9: 0 } }", "0A 07 C2 02 04 30 00 48 00"},
    {"plain zeros and empty texts are not", R"(client_command { command_40 { value_7: 0 number_5: 0 text_8: "" } })",
     "0A 03 C2 02 00"},
    {"negative int32 takes ten bytes", "client_command { command_40 { number_5: -1 } }",
     "0A 0E C2 02 0B 28 FF FF FF FF FF FF FF FF FF 01"},
    {"command_40 in field order",
     R"(client_command { command_40 { value_9: 1 text_8: "e" value_7: 300 value_6: 2 number_5: 3
        text_4: "d" text_3: "c" text_2: "b" text_1: "a" } })",
     "0A 1B C2 02 18 0A 01 61 12 01 62 1A 01 63 22 01 64 28 03 30 02 38 AC 02 42 01 65 48 01"},
    {"true bool", "client_command { command_8 { flag_2: true } }", "0A 04 42 02 10 01"},
    {"false bool", "client_command { command_21 { flag_3: false } }", "0A 03 AA 01 00"},
    {"repeated empty texts", R"(client_command { command_14 { texts_1: "" texts_1: "" } })", "0A 06 72 04 0A 00 0A 00"},
    {"repeated texts in list order", R"(client_command { command_18 { texts_3: "x" texts_3: "" texts_3: "y" } })",
     "0A 0B 92 01 08 1A 01 78 1A 00 1A 01 79"},
    {"two-byte key counted in the frame length", R"(client_command { command_16 { text_9: "z" } })", "0A 06 82 01 03 4A 01 7A"},
};

class EncodeTable : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, WritesTheWireForm)
{
    const EncodeCase& c = GetParam();
    EXPECT_EQ(hex(encoded(parse_text<ClientFrame>(c.frame))), hex(bytes(c.wire)));
}

INSTANTIATE_TEST_SUITE_P(ClientFrames, EncodeTable, testing::ValuesIn(encode_cases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
});

TEST(EncodeClientFrame, EveryVariantHasItsKey)
{
    const std::pair<const char*, const char*> keys[] = {
        {"command_1", "0A"},     {"command_2", "12"},     {"exact_session_reply", "1A"}, {"command_5", "2A"},
        {"command_6", "32"},     {"command_7", "3A"},     {"command_8", "42"},           {"command_9", "4A"},
        {"command_10", "52"},    {"command_11", "5A"},    {"command_12", "62"},          {"command_13", "6A"},
        {"command_14", "72"},    {"command_15", "7A"},    {"command_16", "82 01"},       {"command_17", "8A 01"},
        {"command_18", "92 01"}, {"command_19", "9A 01"}, {"command_20", "A2 01"},       {"command_21", "AA 01"},
        {"command_22", "B2 01"}, {"command_23", "BA 01"}, {"command_40", "C2 02"},
    };
    const pb::OneofDescriptor* command = v1::ClientCommand::descriptor()->FindOneofByName("command");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->field_count(), 23);
    for (const auto& [variant, key] : keys) {
        SCOPED_TRACE(variant);
        const std::string key_bytes = bytes(key);
        const std::string frame_text = std::string("client_command { ") + variant + " {} }";
        // frame key, command length, variant key, payload length 0
        const std::string expected =
            "\x0A" + std::string(1, static_cast<char>(key_bytes.size() + 1)) + key_bytes + std::string(1, '\0');
        EXPECT_EQ(hex(encoded(parse_text<ClientFrame>(frame_text))), hex(expected));
    }
}

TEST(EncodeClientFrame, LongTextHasATwoByteLengthPrefix)
{
    ClientFrame frame;
    frame.mutable_client_command()->mutable_exact_session_reply()->set_text(std::string(130, 'a'));
    const std::string wire = encoded(frame);
    ASSERT_EQ(wire.size(), 3u + 3u + 3u + 130u);
    EXPECT_EQ(hex(wire.substr(0, 9)), "0A 88 01 1A 85 01 1A 82 01");
    EXPECT_EQ(wire.substr(9), std::string(130, 'a'));
}

TEST(EncodeClientFrame, AppendsToWhatTheBufferHolds)
{
    std::string buffer = "ab";
    ASSERT_TRUE(encode_client_frame(parse_text<ClientFrame>("client_mark { value: 5 }"), buffer));
    EXPECT_EQ(hex(buffer), "61 62 12 02 08 05");
    ASSERT_TRUE(encode_client_frame(ClientFrame(), buffer));
    EXPECT_EQ(hex(buffer), "61 62 12 02 08 05");
}

TEST(EncodeClientFrame, RoomCheckFailsWithBothSizesAndLeavesTheBuffer)
{
    const ClientFrame frame = parse_text<ClientFrame>(
        R"(client_command { exact_session_reply { notification_key: "k1" thread_id: "t1" text: "hi"
           assistant_surface: "codex" client_mutation_id: "m1" } })");
    std::string buffer = "xy";
    const auto error = encode_client_frame(frame, buffer, 2 + 26);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), (EncodeError{.required = 27, .remaining = 26}));
    EXPECT_EQ(buffer, "xy");

    // A buffer already beyond the limit has no room at all.
    std::string full = "xyz";
    EXPECT_EQ(encode_client_frame(frame, full, 2).error(), (EncodeError{.required = 27, .remaining = 0}));
    EXPECT_EQ(full, "xyz");

    ASSERT_TRUE(encode_client_frame(frame, buffer, 2 + 27));
    EXPECT_EQ(buffer.size(), 29u);
    // Nothing to write needs no room.
    EXPECT_TRUE(encode_client_frame(ClientFrame(), buffer, 0));
}

TEST(CloneClientFrame, CopiesDeeplyAndEncodesTheSame)
{
    const char* frames[] = {
        "",
        "client_mark { value: -7 }",
        "client_command {}",
        R"(client_command { command_40 { text_1: "a" number_5: -3 value_6: 0 value_7: 9 text_8: "é" } })",
        R"(client_command { command_20 { text_1: "a" texts_2: "" texts_2: "b" text_4: "d" } })",
        R"(client_command { exact_session_reply { notification_key: "k" text: "hello\nworld" } })",
    };
    for (const char* text : frames) {
        SCOPED_TRACE(text);
        const ClientFrame original = parse_text<ClientFrame>(text);
        ClientFrame copy = clone_client_frame(original);
        EXPECT_EQ(hex(encoded(copy)), hex(encoded(original)));
        EXPECT_EQ(copy.payload_case(), original.payload_case());
        const std::string before = encoded(original);
        copy.mutable_client_command()->mutable_command_40()->set_text_1("changed");
        EXPECT_EQ(encoded(original), before);
    }
    const ClientFrame with_optional = parse_text<ClientFrame>("client_command { command_40 { value_9: 0 } }");
    EXPECT_TRUE(clone_client_frame(with_optional).client_command().command_40().has_value_9());
    EXPECT_FALSE(clone_client_frame(with_optional).client_command().command_40().has_value_6());
}

// ---- decoding ----

struct DecodeCase {
    const char* name;
    const char* wire; // hex
    std::optional<const char*> frame; // text format of the expected frame; none: the decode fails
    const char* path = ""; // the failure's path, innermost first
};

const DecodeCase decode_cases[] = {
    // frames
    {"zero bytes", "", ""},
    {"ack merged from two occurrences", "0A 06 08 01 12 02 6D 31 0A 02 08 00",
     R"(command_ack { accepted: false client_mutation_id: "m1" })"},
    {"later bool occurrence wins", "0A 02 08 00 0A 02 08 01", "command_ack { accepted: true }"},
    {"last string wins", "0A 06 12 01 61 12 01 62", R"(command_ack { client_mutation_id: "b" })"},
    {"another member replaces the ack", "0A 02 08 01 1A 00", "text_chunk {}"},
    {"frame field 12 skipped", "62 02 08 01 0A 02 08 01", "command_ack { accepted: true }"},
    {"ack field 13 and above skipped", "0A 0A 08 01 68 05 FA 01 03 61 62 63", "command_ack { accepted: true }"},
    {"unknown fields of every wire type skipped", "0A 17 68 01 69 01 02 03 04 05 06 07 08 6A 01 00 6D 01 02 03 04 6B 08 01 6C",
     "command_ack {}"},
    {"ack without fields", "0A 00", "command_ack {}"},
    {"bad UTF-8 in a text chunk", "1A 03 22 01 FF", std::nullopt, "TextChunk.content, ServerFrame.frame"},
    {"member with wire type 0", "08 01", std::nullopt, "ServerFrame.frame"},
    {"member with wire type 5", "0D 00 00 00 00", std::nullopt, "ServerFrame.frame"},
    {"unknown group skipped", "63 08 01 64 0A 00", "command_ack {}"},
    {"nested unknown groups skipped", "63 63 6B 6C 64 12 00 64", ""},
    {"end group without a group", "64", std::nullopt, ""},
    {"end group of another field", "63 6C", std::nullopt, ""},
    {"group never closed", "63 08 01", std::nullopt, ""},
    {"end group of a member field", "0C", std::nullopt, "ServerFrame.frame"},
    {"group inside a member must close inside it", "0A 01 6B 6C", std::nullopt, "ServerFrame.frame"},
    {"largest key", "F8 FF FF FF 0F 00", ""},
    {"key above 32 bits", "80 80 80 80 10 00", std::nullopt, ""},
    {"wire type 6", "0E", std::nullopt, ""},
    {"wire type 7", "0F", std::nullopt, ""},
    {"field number 0", "00 00", std::nullopt, ""},
    {"field number 0 inside a member", "0A 02 02 00", std::nullopt, "ServerFrame.frame"},
    {"truncated key", "80", std::nullopt, ""},
    {"truncated varint value", "60 80", std::nullopt, ""},
    {"ten-byte varint", "60 FF FF FF FF FF FF FF FF FF 01", ""},
    {"varint past 64 bits", "60 FF FF FF FF FF FF FF FF FF 02", std::nullopt, ""},
    {"eleven-byte varint", "60 FF FF FF FF FF FF FF FF FF 80 00", std::nullopt, ""},
    {"member longer than the message", "0A 05 08 01", std::nullopt, "ServerFrame.frame"},
    {"string running past its message", "0A 02 12 05 6D 31 6D 31 6D", std::nullopt,
     "CommandAck.client_mutation_id, ServerFrame.frame"},
    {"varint running past its message", "0A 01 08 01", std::nullopt, "CommandAck.accepted, ServerFrame.frame"},
    {"string with wire type 0", "0A 02 10 01", std::nullopt, "CommandAck.client_mutation_id, ServerFrame.frame"},
    {"bool with wire type 2", "0A 02 0A 00", std::nullopt, "CommandAck.accepted, ServerFrame.frame"},
    // A defined field sent as a group fails; it is not skipped like an unknown one.
    {"string sent as a group", "0A 02 13 14", std::nullopt, "CommandAck.client_mutation_id, ServerFrame.frame"},
    {"integer with wire type 1", "2A 09 11 00 00 00 00 00 00 00 00", std::nullopt, "Heartbeat.latest_seq, ServerFrame.frame"},
    {"embedded message with wire type 0", "32 02 10 01", std::nullopt, "CompletionContractDelta.contract, ServerFrame.frame"},
    {"bool from varint 2", "0A 02 08 02", "command_ack { accepted: true }"},
    {"32-bit code keeps the low 32 bits", "22 06 08 85 80 80 80 10", "mobile_event { kind: 5 }"},
    {"32-bit code above 2^31", "22 06 08 FF FF FF FF 0F", "mobile_event { kind: -1 }"},
    {"64-bit sequence keeps all bits", "2A 0B 10 FF FF FF FF FF FF FF FF FF 01", "heartbeat { latest_seq: -1 }"},
    {"64-bit revision keeps all bits", "52 0B 20 FF FF FF FF FF FF FF FF FF 01",
     "project_memory_delta { revision: 18446744073709551615 }"},
    {"followed work flag", "5A 04 18 01 22 00", "followed_work_delta { has_state_: true state {} }"},
    {"followed work flag with the wrong wire type", "5A 02 1A 00", std::nullopt,
     "FollowedWorkDelta.has_state, ServerFrame.frame"},

    // records
    {"record of length 0", "32 02 12 00", "completion_contract_delta { contract {} }"},
    {"check switching member", "32 0E 12 0C 32 0A 32 03 12 01 70 3A 03 0A 01 6B",
     R"(completion_contract_delta { contract { checks { state_check { record_kind: "k" } } } })"},
    {"check merging one member",
     "32 25 12 23 32 21 32 0E 12 01 70 1A 01 61 2A 06 0A 01 6B 12 01 76 32 0F 12 01 71 1A 01 62 2A 07 0A 02 6B 32 12 01 77",
     R"(completion_contract_delta { contract { checks { command_check {
        program: "q" arguments: "a" arguments: "b"
        environment { key: "k" value: "v" } environment { key: "k2" value: "w" } } } } })"},
    {"environment entries",
     "32 2B 12 29 32 27 32 25 2A 06 0A 01 6B 12 01 76 2A 06 0A 01 6B 12 01 77 2A 03 12 01 78 "
     "2A 09 0A 01 6A 12 01 79 1A 01 7A 2A 03 0A 01 6E",
     R"(completion_contract_delta { contract { checks { command_check {
        environment { key: "k" value: "w" } environment { key: "" value: "x" }
        environment { key: "j" value: "y" } environment { key: "n" value: "" } } } } })"},
    {"optional fields present with defaults", "32 06 12 04 52 00 60 00",
     R"(completion_contract_delta { contract { expires_at: "" expires_at_ms: 0 } })"},
    {"repeated records append", "32 0C 12 0A 32 03 0A 01 63 32 03 0A 01 63",
     R"(completion_contract_delta { contract { checks { check_id: "c" } checks { check_id: "c" } } })"},
    {"embedded records merge", "3A 19 12 0B 0A 01 61 1A 03 0A 01 69 5A 01 78 12 0A 1A 02 10 07 22 01 63 5A 01 79",
     R"(check_run_delta { run { run_id: "a" check_id: "c" contract { contract_id: "i" revision: 7 }
        evidence_refs: "x" evidence_refs: "y" } })"},
    {"unsigned 32-bit count", "32 0C 12 0A 32 08 10 85 80 80 80 10 18 02",
     "completion_contract_delta { contract { checks { ordinal: 5 required: true } } }"},
    {"bad UTF-8 in a check", "32 07 12 05 32 03 22 01 FF", std::nullopt,
     "CheckDefinition.rationale, CompletionContract.checks, CompletionContractDelta.contract, ServerFrame.frame"},
    {"bad UTF-8 in a oneof member", "32 09 12 07 32 05 32 03 12 01 FF", std::nullopt,
     "CommandCheck.program, CheckDefinition.kind, CompletionContract.checks, CompletionContractDelta.contract, "
     "ServerFrame.frame"},
    {"bad UTF-8 in a map key", "32 0B 12 09 32 07 32 05 2A 03 0A 01 FF", std::nullopt,
     "CommandCheck.environment, CheckDefinition.kind, CompletionContract.checks, CompletionContractDelta.contract, "
     "ServerFrame.frame"},
    {"map value with wire type 0", "32 0A 12 08 32 06 32 04 2A 02 10 01", std::nullopt,
     "CommandCheck.environment, CheckDefinition.kind, CompletionContract.checks, CompletionContractDelta.contract, "
     "ServerFrame.frame"},
    {"map entry skips an unknown group", "32 0C 12 0A 32 08 32 06 2A 04 0A 00 1B 1C",
     R"(completion_contract_delta { contract { checks { command_check { environment { key: "" value: "" } } } } })"},
    {"map entry with wire type 0", "32 08 12 06 32 04 32 02 28 01", std::nullopt,
     "CommandCheck.environment, CheckDefinition.kind, CompletionContract.checks, CompletionContractDelta.contract, "
     "ServerFrame.frame"},
    {"bad UTF-8 in a replacing oneof member", "32 0C 12 0A 32 08 3A 00 32 04 12 02 C3 28", std::nullopt,
     "CommandCheck.program, CheckDefinition.kind, CompletionContract.checks, CompletionContractDelta.contract, "
     "ServerFrame.frame"},
    {"bad UTF-8 deep in a proposal", "42 0A 12 08 4A 06 12 04 F0 9F 98 00", std::nullopt,
     "ProposedAction.prompt, ActionProposal.action, ActionProposalDelta.proposal, ServerFrame.frame"},
    {"valid multibyte UTF-8", "42 0A 12 08 4A 06 12 04 F0 9F 98 80",
     "action_proposal_delta { proposal { action { prompt: \"\\360\\237\\230\\200\" } } }"},
    {"unknown field of a record skipped", "52 06 32 04 78 01 40 07", "project_memory_delta { projection { evidence_count: 7 } }"},
};

class DecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, FollowsTheDecodeRules)
{
    const DecodeCase& c = GetParam();
    const auto result = decode_server_frame(bytes(c.wire));
    if (c.frame) {
        ASSERT_TRUE(result.has_value()) << result.error().text();
        const ServerFrame expected = parse_text<ServerFrame>(*c.frame);
        EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*result, expected))
            << "decoded:  " << result->ShortDebugString() << "\nexpected: " << expected.ShortDebugString();
    } else {
        ASSERT_FALSE(result.has_value()) << result->ShortDebugString();
        EXPECT_EQ(path_text(result.error().path), c.path) << result.error().text();
    }
}

INSTANTIATE_TEST_SUITE_P(ServerFrames, DecodeTable, testing::ValuesIn(decode_cases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
});

TEST(DecodeServerFrame, PresenceIsKeptApartFromDefaults)
{
    const auto present = decode_server_frame(bytes("32 06 12 04 52 00 60 00"));
    ASSERT_TRUE(present.has_value());
    EXPECT_TRUE(present->completion_contract_delta().contract().has_expires_at());
    EXPECT_TRUE(present->completion_contract_delta().contract().has_expires_at_ms());

    const auto absent = decode_server_frame(bytes("32 02 12 00"));
    ASSERT_TRUE(absent.has_value());
    const v1::CompletionContract& contract = absent->completion_contract_delta().contract();
    EXPECT_TRUE(absent->completion_contract_delta().has_contract());
    EXPECT_FALSE(contract.has_expires_at());
    EXPECT_FALSE(contract.has_expires_at_ms());
    EXPECT_FALSE(contract.has_supersedes());
    // The comparison used by the table sees the difference too.
    EXPECT_FALSE(pb::util::MessageDifferencer::Equals(*present, *absent));
}

TEST(DecodeServerFrame, AckFieldsTheCompanionReads)
{
    const auto frame = decode_server_frame(bytes("0A 0B 08 01 12 02 6D 31 4A 03 62 61 64"));
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->frame_case(), ServerFrame::kCommandAck);
    EXPECT_TRUE(frame->command_ack().accepted());
    EXPECT_EQ(frame->command_ack().client_mutation_id(), "m1");
    EXPECT_EQ(frame->command_ack().reject_reason(), "bad");
}

// Unknown groups nested `depth` deep as `field` (below 16), with `inner` inside the innermost one.
std::string nested_groups(int depth, std::string_view inner = "", int field = 12)
{
    const auto count = static_cast<std::size_t>(depth);
    return std::string(count, static_cast<char>(field << 3 | 3)) + std::string(inner) +
           std::string(count, static_cast<char>(field << 3 | 4));
}

TEST(DecodeServerFrame, NestingBudgetBoundsSkippedGroups)
{
    // A frame has a budget of 100; every group level takes one.
    EXPECT_TRUE(decode_server_frame(nested_groups(100)).has_value());
    EXPECT_FALSE(decode_server_frame(nested_groups(101)).has_value());
    // Skipping a plain field needs budget too.
    EXPECT_TRUE(decode_server_frame(nested_groups(99, "\x08\x01")).has_value());
    EXPECT_FALSE(decode_server_frame(nested_groups(100, "\x08\x01")).has_value());

    // A member is decoded with 99 (field 13 is unknown to an acknowledgement).
    const auto in_member = [](int depth) {
        const std::string body = nested_groups(depth, "", 13);
        std::string wire = "\x0A";
        std::uint64_t length = body.size();
        while (length >= 0x80) {
            wire += static_cast<char>((length & 0x7F) | 0x80);
            length >>= 7;
        }
        wire += static_cast<char>(length);
        return wire + body;
    };
    EXPECT_TRUE(decode_server_frame(in_member(99)).has_value());
    const auto too_deep = decode_server_frame(in_member(100));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(path_text(too_deep.error().path), "ServerFrame.frame");
    EXPECT_NE(too_deep.error().text().find("recursion limit"), std::string::npos);
}

TEST(DecodeServerFrame, ErrorTextNamesThePath)
{
    const auto result = decode_server_frame(bytes("1A 03 22 01 FF"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
              "failed to decode server frame: TextChunk.content: ServerFrame.frame: invalid UTF-8 in string");
}

TEST(DecodeServerFrame, VariantEntryHandlesOneMemberOccurrence)
{
    ServerFrame frame;
    const std::string member = bytes("02 08 01");
    WireInput input(member);
    ASSERT_FALSE(decode_server_frame_variant(frame, 1, 2, input, 100).has_value());
    EXPECT_TRUE(input.empty());
    EXPECT_TRUE(frame.command_ack().accepted());

    const std::string empty_member = bytes("00");
    WireInput no_budget(empty_member);
    const auto error = decode_server_frame_variant(frame, 3, 2, no_budget, 0);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(path_text(error->path), "ServerFrame.frame");
    EXPECT_TRUE(frame.has_command_ack()) << "a failed member replaces nothing";
}

// Every field that a server message can hold is of a kind the decoder handles.
TEST(DecodeServerFrame, SchemaUsesOnlyDecodableKinds)
{
    std::set<const pb::Descriptor*> seen;
    std::vector<const pb::Descriptor*> pending{ServerFrame::descriptor()};
    while (!pending.empty()) {
        const pb::Descriptor* message = pending.back();
        pending.pop_back();
        if (!seen.insert(message).second) {
            continue;
        }
        for (int i = 0; i < message->field_count(); ++i) {
            const pb::FieldDescriptor* field = message->field(i);
            SCOPED_TRACE(field->full_name());
            switch (field->type()) {
            case pb::FieldDescriptor::TYPE_MESSAGE: pending.push_back(field->message_type()); break;
            case pb::FieldDescriptor::TYPE_STRING: break;
            case pb::FieldDescriptor::TYPE_BOOL:
            case pb::FieldDescriptor::TYPE_INT32:
            case pb::FieldDescriptor::TYPE_UINT32:
            case pb::FieldDescriptor::TYPE_INT64:
            case pb::FieldDescriptor::TYPE_UINT64: EXPECT_FALSE(field->is_repeated()); break;
            default: ADD_FAILURE() << "unsupported type " << field->type_name();
            }
        }
    }
    EXPECT_GT(seen.size(), 25u);
}

} // namespace
} // namespace korvex
