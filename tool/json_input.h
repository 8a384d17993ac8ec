// Strict reading of the tool's JSON files into their schema messages.
#ifndef ETHCFG_JSON_INPUT_H
#define ETHCFG_JSON_INPUT_H

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>

namespace ethcfg {

// The whole file; InputError when it cannot be read.
std::string read_file(const std::string &path);

// Parses a JSON object into msg. Keys must be the schema's field names
// exactly and values of the field's JSON type (null counts as absent);
// anything else is an InputError naming the file and the key's path.
// Returns the parsed JSON tree, for questions the message cannot answer
// (an empty list and a missing key look alike in proto3).
google::protobuf::Value parse_json_strict(const std::string &file, const std::string &text,
                                          google::protobuf::Message &msg);

// True when the top-level object has key with a non-null value.
bool has_top_level_key(const google::protobuf::Value &root, std::string_view key);

} // namespace ethcfg

#endif
