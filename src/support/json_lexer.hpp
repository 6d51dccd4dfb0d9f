#pragma once
// The JSON lexer and parser beneath the strict record readers (json_records.hpp): one text in,
// parse events out, each at the position right after its token.
//
// Why our own: the record readers need every member in document order, repeated names included,
// and a skipped value of unbounded depth, at the speed of a poll cycle. On nlohmann's lexer (with a
// pre-scan blanking numbers beyond a double's range) the strict decode of 10,000 sessions took
// 36.3 ms (Release, snapshot_decode_bench); on this one 5.9-9 ms (nlohmann's DOM: 68-80 ms; the
// whole text skipped: 3.4 ms). Boost.JSON's basic_parser gave its events alone in 2.6 ms but
// recurses once per nesting level, so it cannot skip the unbounded depth that the readers must.
// A differential run of 600,000 mutated documents against the nlohmann core gave the same results
// but for two documented cases. Syntax errors keep nlohmann's words: only a text already known to
// be malformed is parsed again by nlohmann to describe its error.

#include "support/error.hpp"
#include "support/json_records.hpp"

#include <string_view>

namespace korvex {

// Reads one JSON text strictly (RFC 8259: no comments, no trailing commas, no byte-order mark,
// UTF-8 only, no lone surrogate escapes; white space only around the value) and hands each event
// to the reader of the value it belongs to. Errors end with the line and column where reading
// stopped. read_json's core.
Result<void> parse_json_events(std::string_view text, JsonValueReader& reader);

} // namespace korvex
