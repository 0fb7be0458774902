/*
 * Holds text as bytes in a heap-allocated std::string that is created only when there is something
 * to store, so a null m_text and an empty string both read as empty text. Constructors, assignment
 * and set() take bytes as they are and turn UTF-16 into UTF-8 first. Code that modifies text
 * obtains its string through Text(), which allocates on demand, while const readers go through
 * c_str() and size(), which cope with missing storage. Each object owns its string alone and
 * deletes it in the destructor.
 */
#include <corekit/safe_string.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include <platform/utf.h>

namespace {

// Read-only stand-in for a string that has no storage yet (or was moved from).
const char kEmptyText[1] = {'\0'};

std::string ToUtf8(basic_sv_wrapper<char16_t> text) {
  return kx::platform::Utf16ToUtf8(text.view());
}

// Orders by the first differing byte, then by length: "ab" against "abc" agrees over the 2 common
// bytes and gives -1. Bytes are compared as unsigned so that UTF-8 lead bytes such as 0xC3 sort
// after ASCII even where char is signed.
int CompareBytes(const char* left, std::size_t leftSize, const char* right, std::size_t rightSize) noexcept {
  const std::size_t common = leftSize < rightSize ? leftSize : rightSize;
  for (std::size_t i = 0; i < common; ++i) {
    const auto l = static_cast<unsigned char>(left[i]);
    const auto r = static_cast<unsigned char>(right[i]);
    if (l != r) return l < r ? -1 : 1;
  }
  if (leftSize == rightSize) return 0;
  return leftSize < rightSize ? -1 : 1;
}

}  // namespace

CSafeString::CSafeString() noexcept : m_text(nullptr) {}

CSafeString::CSafeString(const char* text) : m_text(nullptr) {
  if (text != nullptr && text[0] != '\0') m_text = new std::string(text);
}

CSafeString::CSafeString(basic_sv_wrapper<char> text) : m_text(nullptr) {
  if (text.size() != 0) m_text = new std::string(text.data(), text.size());
}

CSafeString::CSafeString(basic_sv_wrapper<char16_t> text) : m_text(nullptr) {
  if (text.size() != 0) m_text = new std::string(ToUtf8(text));
}

CSafeString::CSafeString(const CSafeString& other) : m_text(nullptr) {
  // A non-zero size implies that other.m_text is not null, which this dereference relies on.
  if (other.size() != 0) m_text = new std::string(*other.m_text);
}

CSafeString::CSafeString(CSafeString&& other) noexcept : m_text(std::exchange(other.m_text, nullptr)) {}

CSafeString& CSafeString::operator=(const CSafeString& other) {
  if (this != &other) {
    if (other.size() == 0) {
      clear();
    } else {
      // Reuses this object's string if it has one, instead of replacing the allocation.
      Text().assign(other.data(), other.size());
    }
  }
  return *this;
}

CSafeString& CSafeString::operator=(CSafeString&& other) noexcept {
  // The previous text passes to the source object, which frees it later; nothing is allocated or
  // deleted here, in keeping with noexcept.
  if (this != &other) std::swap(m_text, other.m_text);
  return *this;
}

CSafeString::~CSafeString() { delete m_text; }

// May allocate and therefore throw, so the noexcept members test m_text themselves instead of
// calling this.
std::string& CSafeString::Text() {
  if (m_text == nullptr) m_text = new std::string();
  return *m_text;
}

void CSafeString::set(basic_sv_wrapper<char> text) {
  if (text.size() == 0) {
    clear();
    return;
  }
  Text().assign(text.data(), text.size());
}

void CSafeString::set(basic_sv_wrapper<char16_t> text) {
  if (text.size() == 0) {
    clear();
    return;
  }
  Text() = ToUtf8(text);
}

const char* CSafeString::c_str() const noexcept { return m_text != nullptr ? m_text->c_str() : kEmptyText; }
const char* CSafeString::get() const noexcept { return c_str(); }
const char* CSafeString::data() const noexcept { return c_str(); }
// Allocates even for empty text, because a caller that can write must not be handed the shared
// read-only kEmptyText.
char* CSafeString::data() { return Text().data(); }

CSafeString::operator std::string_view() const noexcept { return std::string_view(c_str()); }

std::size_t CSafeString::size() const noexcept { return m_text != nullptr ? m_text->size() : 0; }
bool CSafeString::empty() const noexcept { return size() == 0; }

// Empties the string but keeps the object, so a later set() or append() needs no new one.
void CSafeString::clear() noexcept {
  if (m_text != nullptr) m_text->clear();
}

int CSafeString::compare(basic_sv_wrapper<char> other) const noexcept {
  return CompareBytes(data(), size(), other.data(), other.size());
}

int CSafeString::compare(basic_sv_wrapper<char16_t> other) const {
  const std::string converted = ToUtf8(other);
  return CompareBytes(data(), size(), converted.c_str(), std::strlen(converted.c_str()));
}

CSafeString& CSafeString::operator+=(const CSafeString& other) {
  return append(basic_sv_wrapper<char>(other.c_str()));
}

CSafeString& CSafeString::operator+=(const char* text) { return append(text); }

// A null pointer appends nothing rather than crash.
CSafeString& CSafeString::append(const char* text) {
  return text != nullptr ? append(text, std::strlen(text)) : *this;
}

CSafeString& CSafeString::append(basic_sv_wrapper<char> text) { return append(text.data(), text.size()); }

CSafeString& CSafeString::append(basic_sv_wrapper<char> text, std::size_t position, std::size_t count) {
  if (position > text.size()) throw std::out_of_range("CSafeString::append: position out of range");
  // Subtracting after the range check cannot wrap, whereas position + count could for a huge
  // count. A position equal to the size is allowed and appends nothing.
  const std::size_t available = text.size() - position;
  return append(text.data() + position, count < available ? count : available);
}

// The pointer and wrapper overloads end here. A zero count returns before Text(), so appending
// nothing creates no storage.
CSafeString& CSafeString::append(const char* text, std::size_t count) {
  // std::string::append copes with text that lies inside this string.
  if (count != 0) Text().append(text, count);
  return *this;
}

CSafeString& CSafeString::append(std::initializer_list<char> characters) {
  if (characters.size() != 0) Text().append(characters);
  return *this;
}

CSafeString& CSafeString::append(std::size_t count, char character) {
  if (count != 0) Text().append(count, character);
  return *this;
}

char& CSafeString::operator[](std::size_t index) { return Text()[index]; }

// Without storage only index 0 is valid, and it yields the terminator.
const char& CSafeString::operator[](std::size_t index) const { return c_str()[index]; }

CSafeString CSafeString::substr(std::size_t position, std::size_t count) const {
  if (position > size()) throw std::out_of_range("CSafeString::substr: position out of range");
  // With size 5, position 3 and count 10, available is 2 and the result is the last two
  // characters.
  const std::size_t available = size() - position;
  return CSafeString(basic_sv_wrapper<char>(data() + position, count < available ? count : available));
}

bool operator==(const CSafeString& left, const CSafeString& right) noexcept {
  // Sizes are compared first so that memcmp stays within both texts; data() is not null even for
  // empty ones.
  return left.size() == right.size() && std::memcmp(left.data(), right.data(), left.size()) == 0;
}

bool operator!=(const CSafeString& left, const CSafeString& right) noexcept { return !(left == right); }

CSafeString operator+(const CSafeString& left, const CSafeString& right) {
  const std::size_t limit = std::string().max_size();
  // Compares against the remaining room because adding the two sizes first could overflow.
  if (right.size() > limit - left.size()) throw std::length_error("CSafeString: sum of lengths too large");
  CSafeString result(basic_sv_wrapper<char>(left.data(), left.size()));
  result.append(basic_sv_wrapper<char>(right.data(), right.size()));
  return result;
}
