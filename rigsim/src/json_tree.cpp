/*
 * Parses JSON text, with comments allowed, into a tree of Value nodes that remember the byte
 * offset where they began. RapidJSON's reader drives Builder with events; open containers wait on
 * a stack and move into their parent when they close. Since the events carry no positions, Builder
 * follows the text itself, with lastEnd_ marking the end of the previous token, so each event must
 * advance it exactly once. Parse returns either the finished tree or a problem with an offset,
 * which LineColumn can turn into a line and column.
 */
#include "json_tree.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>

namespace rigsim::json {

namespace {

constexpr size_t kMaxDepth = 32;

// SAX handler: builds the tree on an explicit stack.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  bool Null() { return Add(Value{}); }
  bool Bool(bool b) {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool Int(int i) { return Signed(i); }
  // A double can't hold every 64-bit integer exactly, so non-negative values are also kept in u.
  // Negative ones store 0 there with isUnsigned false.
  bool Int64(int64_t i) { return Signed(static_cast<double>(i), i >= 0 ? static_cast<uint64_t>(i) : 0, i >= 0); }
  bool Uint(unsigned u) { return Signed(static_cast<double>(u), u, true); }
  bool Uint64(uint64_t u) { return Signed(static_cast<double>(u), u, true); }
  bool Double(double d) { return Signed(d, 0, false); }
  // The reader calls this only when asked to deliver numbers as strings, a flag Parse doesn't set.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    Value v;
    v.type = Value::Type::String;
    v.text.assign(s, n);
    return Add(std::move(v));
  }
  bool StartObject() { return Open(Value::Type::Object); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // The key waits here until its value arrives: Add passes it on at once, while Open moves it
    // into the new frame so that keys inside the container can't overwrite it.
    pendingKey_.assign(s, n);
    pendingKeyOffset_ = TokenStart();
    lastEnd_ = TokenEnd(pendingKeyOffset_);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Value::Type::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool TooDeep() const { return tooDeep_; }
  size_t TooDeepAt() const { return tooDeepAt_; }
  Value TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    Value value;
    std::string key;  // the key this container is stored under in its parent
    size_t keyOffset = 0;
  };

  bool Signed(int i) { return Signed(static_cast<double>(i), i >= 0 ? static_cast<uint64_t>(i) : 0, i >= 0); }
  bool Signed(double d, uint64_t u, bool isUnsigned) {
    Value v;
    v.type = Value::Type::Number;
    v.d = d;
    v.u = u;
    v.isUnsigned = isUnsigned;
    return Add(std::move(v));
  }

  // The first character of the token whose event just arrived: skips the
  // blanks, separators and comments after the previous token.
  size_t TokenStart() const {
    size_t at = lastEnd_;
    while (at < text_.size()) {
      const char c = text_[at];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':') {
        ++at;
      } else if (c == '/' && at + 1 < text_.size() && text_[at + 1] == '/') {
        while (at < text_.size() && text_[at] != '\n') ++at;
      } else if (c == '/' && at + 1 < text_.size() && text_[at + 1] == '*') {
        const size_t end = text_.find("*/", at + 2);
        at = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        break;
      }
    }
    return at;
  }

  // Where the (already validated) token starting at `start` ends. The reader
  // works on a local copy of the stream inside a token, so its position
  // cannot be asked during a callback; the text itself tells.
  size_t TokenEnd(size_t start) const {
    size_t at = start;
    if (at >= text_.size()) return at;
    switch (text_[at]) {
      case '"':
        // A backslash skips the character after it, so an escaped quote doesn't end the string:
        // "a\"b" with its quotes is 6 characters long and ends at start + 6.
        for (++at; at < text_.size(); ++at) {
          if (text_[at] == '\\') ++at;
          else if (text_[at] == '"') return at + 1;
        }
        return text_.size();
      case 't':
      case 'n':
        return std::min(text_.size(), at + 4);
      case 'f':
        return std::min(text_.size(), at + 5);
      // What remains is a number, which runs as long as its characters can belong to one.
      default:
        while (at < text_.size() && std::string_view("+-0123456789.eE").find(text_[at]) != std::string_view::npos) ++at;
        return at;
    }
  }

  bool Add(Value v) {
    // The offset has to be taken before lastEnd_ moves, because TokenStart scans from there.
    v.offset = TokenStart();
    lastEnd_ = TokenEnd(v.offset);
    Place(std::move(v), std::move(pendingKey_), pendingKeyOffset_);
    return true;
  }

  void Place(Value v, std::string key, size_t keyOffset) {
    // With no container open, the value is the document root. Otherwise it joins the innermost
    // container, and an array ignores the key.
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Value& parent = stack_.back().value;
    if (parent.type == Value::Type::Array)
      parent.items.push_back(std::move(v));
    else
      parent.members.push_back({std::move(key), keyOffset, std::move(v)});
  }

  bool Open(Value::Type type) {
    const size_t start = TokenStart();
    // The 33rd nested container is refused. Returning false makes the reader stop, and the saved
    // offset lets Parse report where it happened.
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      tooDeepAt_ = start;
      return false;
    }
    Frame f;
    f.value.type = type;
    f.value.offset = start;
    f.key = std::move(pendingKey_);
    f.keyOffset = pendingKeyOffset_;
    // Only the opening bracket is consumed, so the next scan starts at the container's contents.
    lastEnd_ = start + 1;
    stack_.push_back(std::move(f));
    return true;
  }

  bool Close() {
    // TokenStart skips blanks and comments before the closing bracket and stops on it; the extra 1
    // steps past it.
    lastEnd_ = TokenStart() + 1;
    // The frame must leave the stack before Place runs, since Place takes the top frame as the
    // parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Place(std::move(f.value), std::move(f.key), f.keyOffset);
    return true;
  }

  std::string_view text_;
  size_t lastEnd_ = 0;
  std::vector<Frame> stack_;
  Value root_;
  std::string pendingKey_;
  size_t pendingKeyOffset_ = 0;
  bool tooDeep_ = false;
  size_t tooDeepAt_ = 0;
};

}  // namespace

// Linear search in document order, so the first of duplicate keys wins. The pointer refers into
// this value's members and is valid only while they stay unchanged.
const Value* Value::Find(std::string_view name) const {
  for (const Member& m : members)
    if (m.name == name) return &m.value;
  return nullptr;
}

std::optional<Value> Parse(std::string_view text, ParseProblem& problem) {
  // RapidJSON reads up to a terminating zero; a copy guarantees one (and
  // stops at an embedded zero, which the size check below reports).
  const std::string copy(text);
  rapidjson::StringStream stream(copy.c_str());
  // Builder holds only a view, so the copy must outlive it. Both the stream and Builder read this
  // same copy, which keeps their offsets in step.
  Builder builder(copy);
  rapidjson::Reader reader;
  // Iterative parsing keeps nesting off the call stack, so deep input is stopped by Builder's
  // limit instead of by recursion.
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseIterativeFlag>(stream, builder);
  // This check comes before the general one because a refused container also ends the parse with
  // an error, whose message would only say that parsing was terminated.
  if (builder.TooDeep()) {
    problem = {builder.TooDeepAt(), "values nested more than 32 deep"};
    return std::nullopt;
  }
  if (result.IsError()) {
    problem = {result.Offset(), rapidjson::GetParseError_En(result.Code())};
    return std::nullopt;
  }
  // For "{}" followed by a zero byte and more text, the reader succeeds at offset 2 although the
  // copy is longer, and the document is rejected here.
  if (stream.Tell() < copy.size()) {
    problem = {stream.Tell(), "unexpected character after the document"};
    return std::nullopt;
  }
  return builder.TakeRoot();
}

std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// The names carry their article so they can be placed directly into a sentence.
const char* TypeName(Value::Type type) {
  switch (type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "a boolean";
    case Value::Type::Number: return "a number";
    case Value::Type::String: return "a string";
    case Value::Type::Array: return "an array";
    case Value::Type::Object: return "an object";
  }
  // Reached only when the value matches none of the listed enumerators, for example after a cast.
  return "?";
}

}  // namespace rigsim::json
