// Strict reading of the tool's JSON files into their schema messages.
#ifndef ETHCFG_JSON_INPUT_H
#define ETHCFG_JSON_INPUT_H

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>

namespace ethcfg {

// Larger files are refused unread. A configuration with every table full
// and every string as long as the plug-in uses is about 600 KB of indented
// JSON; the limit bounds the parsers' time and memory (100 to 150 bytes of
// memory per byte of the densest JSON).
constexpr std::size_t kMaxFileBytes = std::size_t{2} << 20;

// Deeper nesting of arrays and objects is refused before libprotobuf sees
// the text: its parser takes time that grows fast with the depth of nested
// lists. The schemas nest six levels at most.
constexpr int kMaxJsonDepth = 32;

// The whole file; InputError when it cannot be read or is larger than
// kMaxFileBytes.
std::string read_file(const std::string &path);

// text for a message: control characters as \xNN, cut after about max
// bytes (at a character boundary) with "..." appended.
std::string printable(std::string_view text, std::size_t max);

// Parses a JSON object into msg. Keys must be the schema's field names
// exactly and values of the field's JSON type (null counts as absent);
// anything else is an InputError naming the file and the key's path.
// Returns the parsed JSON tree, for questions the message cannot answer
// (an empty list and a missing key look alike in proto3).
google::protobuf::Value parse_json_strict(const std::string &file, const std::string &text,
                                          google::protobuf::Message &msg);

// InputError for malformed JSON (naming the line and column) or a key
// given twice in one object (naming its path).
void check_json_syntax(const std::string &file, const std::string &text);

// True when the top-level object has key with a non-null value.
bool has_top_level_key(const google::protobuf::Value &root, std::string_view key);

} // namespace ethcfg

#endif
