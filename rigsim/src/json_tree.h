// A small JSON tree that remembers where each value and key starts in the
// text, so that a bench file's problems can be reported as file:line:column.
// Built from RapidJSON's SAX reader (iterative, so deep nesting cannot
// exhaust the stack; depth is bounded as well).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rigsim::json {

struct Value {
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  size_t offset = 0;  // where the value starts in the text
  bool boolean = false;
  bool isUnsigned = false;  // a non-negative integer that fits 64 bits
  uint64_t u = 0;
  double d = 0;
  std::string text;  // strings
  std::vector<Value> items;
  struct Member;
  std::vector<Member> members;

  const Value* Find(std::string_view name) const;
};

struct Value::Member {
  std::string name;
  size_t offset = 0;  // where the key starts
  Value value;
};

struct ParseProblem {
  size_t offset = 0;
  std::string message;
};

// Parses `text` (comments allowed). On failure returns nothing and fills `problem`.
std::optional<Value> Parse(std::string_view text, ParseProblem& problem);

// 1-based line and column of a byte offset.
std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset);

const char* TypeName(Value::Type type);

}  // namespace rigsim::json
