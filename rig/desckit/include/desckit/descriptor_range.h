// Checked walks over runs of USB descriptors.
//
// A run (a configuration set, a BOS set, a block of class-specific
// descriptors) can only be walked from bLength to bLength, and a device under
// test may send lengths that are zero or run past the end. Everything here
// steps with the iterator's checks and reads a descriptor's fields only within
// both its own bLength and the bytes the range holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <platform/export.h>

#include "desckit/usb_descriptors.h"

class CUsbHelper;

class KX_EXPORT CDescriptorRangeIterator {
 public:
  CDescriptorRangeIterator() = default;
  // No bytes behind a null position: the steps below need check only the count.
  CDescriptorRangeIterator(_USB_COMMON_DESCRIPTOR* position, uint64_t remaining)
      : m_position(position), m_remaining(position != nullptr ? remaining : 0) {}
  CDescriptorRangeIterator(const CDescriptorRangeIterator&) = default;
  CDescriptorRangeIterator(CDescriptorRangeIterator&&) = default;
  CDescriptorRangeIterator& operator=(const CDescriptorRangeIterator&) = default;
  CDescriptorRangeIterator& operator=(CDescriptorRangeIterator&&) = default;

  _USB_COMMON_DESCRIPTOR* operator*() const { return m_position; }
  _USB_COMMON_DESCRIPTOR* operator->() const { return m_position; }
  _USB_COMMON_DESCRIPTOR* operator&() const { return m_position; }

  // Steps one descriptor on. Throws KXRunTimeException "Invalid Descriptor
  // Range Iterator: out of range." at the end and "Invalid descriptor:
  // bLength must be greater than 0." on a zero length; a length that runs
  // past the end lands on the end.
  // Inline, with the throws out of line: a walk is a tight loop over small
  // descriptors, and a call per step would cost more than the step.
  CDescriptorRangeIterator& operator++() {
    const uint8_t length = m_remaining != 0 ? Bytes()[0] : 0;
    if (length == 0) ThrowBadStep();
    // A length past the end is the rare case: a branch, not a select, keeps
    // the next position one addition away from the length just read.
    const uint64_t step = length;
    if (__builtin_expect(step >= m_remaining, 0)) return StepToEnd();
    m_position = reinterpret_cast<_USB_COMMON_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(m_position) + step);
    m_remaining -= step;
    return *this;
  }
  CDescriptorRangeIterator operator++(int);
  CDescriptorRangeIterator operator+(size_t n) const;
  // Byte distance between the two positions.
  int64_t operator-(const CDescriptorRangeIterator& other) const;

  bool operator==(const CDescriptorRangeIterator& other) const {
    return m_position == other.m_position && m_remaining == other.m_remaining;
  }
  bool operator!=(const CDescriptorRangeIterator& other) const { return !(*this == other); }

  _USB_COMMON_DESCRIPTOR* Position() const { return m_position; }
  uint64_t Remaining() const { return m_remaining; }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(m_position); }

  // Bounded access to the current descriptor. Readable() is the number of its
  // bytes that may be read: its bLength, cut at the end of the range (0 at the
  // end or on a zero length).
  uint64_t Readable() const {
    if (m_remaining == 0) return 0;
    return Bytes()[0] < m_remaining ? Bytes()[0] : m_remaining;
  }
  // bLength, or 0 at the end.
  uint8_t Length() const { return m_remaining ? Bytes()[0] : 0; }
  // bDescriptorType, or -1 when the descriptor is too short to hold one.
  int Type() const { return m_remaining >= 2 && Bytes()[0] >= 2 ? Bytes()[1] : -1; }
  // Byte at an offset of the current descriptor, or the fallback when the
  // offset lies beyond Readable().
  uint8_t Byte(size_t offset, uint8_t fallback = 0) const {
    return offset < Readable() ? Bytes()[offset] : fallback;
  }
  // The descriptor as a record, or null when fewer than sizeof(T) of its bytes
  // are readable ("shorter than its type needs").
  template <class T>
  const T* As() const {
    return Readable() >= sizeof(T) ? reinterpret_cast<const T*>(m_position) : nullptr;
  }

 private:
  // The exception of a step that cannot be taken (at the end, or on a zero
  // bLength).
  [[noreturn]] void ThrowBadStep() const;
  CDescriptorRangeIterator& StepToEnd() {
    m_position = reinterpret_cast<_USB_COMMON_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(m_position) + m_remaining);
    m_remaining = 0;
    return *this;
  }

  _USB_COMMON_DESCRIPTOR* m_position = nullptr;
  uint64_t m_remaining = 0;
};

class CRangeSelector;

class KX_EXPORT CDescriptorRange {
 public:
  using Finder = std::function<std::pair<bool, CDescriptorRangeIterator>(CDescriptorRangeIterator,
                                                                         CDescriptorRangeIterator)>;
  using Predicate = std::function<bool(CDescriptorRangeIterator)>;
  // Owned results carry a deleter of this library, so they are freed here
  // whichever module holds them.
  using OwnedString = std::unique_ptr<std::string, void (*)(std::string*)>;
  using RangeVector = std::unique_ptr<std::vector<CDescriptorRange>, void (*)(std::vector<CDescriptorRange>*)>;

  CDescriptorRange() = default;
  CDescriptorRange(void* data, unsigned short length);
  CDescriptorRange(CDescriptorRangeIterator begin, CDescriptorRangeIterator end);
  CDescriptorRange(const CDescriptorRange&) = default;
  CDescriptorRange(CDescriptorRange&&) = default;
  CDescriptorRange& operator=(const CDescriptorRange&) = default;
  CDescriptorRange& operator=(CDescriptorRange&&) = default;
  virtual ~CDescriptorRange();

  virtual void Reset();
  virtual void Reset(CDescriptorRangeIterator begin, CDescriptorRangeIterator end);
  virtual void Reset(void* data, unsigned short length);

  uint8_t* Bytes() const { return m_data; }
  _USB_COMMON_DESCRIPTOR* Descriptors() const { return reinterpret_cast<_USB_COMMON_DESCRIPTOR*>(m_data); }
  unsigned short Length() const { return m_length; }
  bool IsEmpty() const { return m_length == 0; }

  CDescriptorRangeIterator begin() const { return {Descriptors(), m_length}; }
  CDescriptorRangeIterator end() const;

  _USB_COMMON_DESCRIPTOR* operator[](size_t n) const;
  bool SubRangeOf(const CDescriptorRange& other) const;

  CDescriptorRangeIterator FindFirst(unsigned char type) const;
  // First descriptor whose length is 0 or larger than the bytes left, else end().
  CDescriptorRangeIterator ValidUntil() const;
  bool Valid() const { return ValidUntil() == end(); }
  // First descriptor of the valid part that is shorter than its type needs
  // (MinimumLength), else the end of the valid part. Such a descriptor is
  // never matched by a finder that reads its type-specific fields.
  CDescriptorRangeIterator FirstTooShort() const;
  // Smallest bLength a descriptor of that type needs for its fixed fields.
  static uint8_t MinimumLength(uint8_t type);

  static CDescriptorRange SubRange(CDescriptorRangeIterator from, CDescriptorRangeIterator to);
  static CDescriptorRange SubRange(CDescriptorRangeIterator from, CDescriptorRangeIterator to,
                                   const CRangeSelector& selector);
  static CDescriptorRange SubRange(CDescriptorRangeIterator from, CDescriptorRangeIterator to,
                                   const Finder& start, const Finder& finish);
  CDescriptorRange SubRange(const CRangeSelector& selector) const;
  CDescriptorRange SubRange(const Finder& start, const Finder& finish) const;

  RangeVector GetSubRanges(const CRangeSelector& selector) const;
  RangeVector GetSubRanges(const Finder& start, const Finder& finish) const;
  RangeVector GetAll() const;
  RangeVector GetAll(unsigned char type) const;

  unsigned short Count() const;
  unsigned short Count(unsigned char type) const;
  unsigned short Count(Predicate pred) const;
  unsigned short Count(Finder start, Finder finish) const;
  unsigned short Count(CRangeSelector selector) const;

  // Hex dump, one line per descriptor with its label; the helper is not used.
  OwnedString OutputString(CUsbHelper& helper, bool codeForm) const;

  static std::pair<bool, CDescriptorRangeIterator> AlwaysTrue(CDescriptorRangeIterator from,
                                                              CDescriptorRangeIterator to);

  // The notice text GetSubRanges posts on the GUI output for an invalid range
  // (offsets from the start of the range).
  static std::string InvalidRangeNotice(uint64_t validEnd, uint64_t rangeEnd);

 protected:
  // Sets the two members under the invariant (null data <=> length 0).
  void Assign(void* data, unsigned short length);

 private:
  static void TheStringDeleter(std::string* text);
  static void TheRangeVectDeleter(std::vector<CDescriptorRange>* ranges);
  static RangeVector NewRangeVector();
  // Counts what GetSubRanges would return, without building the vector.
  unsigned short CountSubRanges(const Finder& start, const Finder& finish) const;
  unsigned short CountValid(int type) const;  // type -1: every descriptor
  void ReportIfInvalid(const CDescriptorRangeIterator& validEnd) const;

  uint8_t* m_data = nullptr;
  unsigned short m_length = 0;
};

KX_EXPORT bool operator==(const CDescriptorRange& a, const CDescriptorRange& b);
KX_EXPORT bool operator!=(const CDescriptorRange& a, const CDescriptorRange& b);

// Finder: the first descriptor of one type in [from, to), else to.
class KX_EXPORT DescriptorType {
 public:
  explicit DescriptorType(unsigned char type) : m_type(type) {}
  std::pair<bool, CDescriptorRangeIterator> operator()(CDescriptorRangeIterator from,
                                                       CDescriptorRangeIterator to) const;

 private:
  unsigned char m_type;
};

// Wraps a predicate into a finder: (true, from) when from equals to, else the
// first position in [from, to) where the predicate holds, else to.
KX_EXPORT CDescriptorRange::Finder GenerateSelector(CDescriptorRange::Predicate pred);

class KX_EXPORT CRangeSelector {
 public:
  using Finder = CDescriptorRange::Finder;
  using Predicate = CDescriptorRange::Predicate;

  CRangeSelector(const Finder& start, const Finder& finish);
  CRangeSelector(const Predicate& startPred, const Predicate& finishPred);
  explicit CRangeSelector(const Predicate& pred);
  CRangeSelector(const CRangeSelector& other);
  CRangeSelector& operator=(const CRangeSelector& other);
  virtual ~CRangeSelector();

  std::pair<bool, CDescriptorRangeIterator> FindStart(CDescriptorRangeIterator from,
                                                      CDescriptorRangeIterator to) const;
  std::pair<bool, CDescriptorRangeIterator> FindFinish(CDescriptorRangeIterator from,
                                                       CDescriptorRangeIterator to) const;
  const Finder& FindStartFunc() const;
  const Finder& FindFinishFunc() const;

 private:
  struct Finders;
  std::unique_ptr<Finders> m_finders;
};
