// The group node: its iteration data, the start of an iteration, the range
// test and the step, and the check that refuses an iteration that can never
// end.
#include <planreader/engine/NodeInfo.h>

#include <planreader/reader/ParseTree.h>
#include <planreader/reader/Variables.h>

#include <corekit/exceptions.h>

#include "EngineText.h"
#include "RunState.h"

using kx::engine::Format;
using kx::engine::U16;
using kx::engine::U8;

namespace {

// Writes an iterator value into its mirror variable: PVOID and LONGLONG take
// it sign-extended, BOOL 1 or 0, the others their low bits.
void StoreIteratorValue(CVariable& variable, uint32_t value) {
  auto lock = CVariableList::Lock();
  switch (variable.m_Type) {
    case ePVOID:
    case eLONGLONG:
      variable.StoreTyped(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))));
      break;
    case eBOOL:
      variable.StoreTyped(value != 0 ? 1 : 0);
      break;
    default:
      variable.StoreTyped(value);
      break;
  }
}

// The range test, shared by the run and the checks.
bool RangeDoneFor(uint32_t iterator, uint32_t to, uint32_t interval, bool countUp, bool strict) {
  // Lifts both sides above the wrap-around when a count-down passes below 0.
  const uint32_t offset = (!countUp && to <= interval + 1) ? interval + 1 : 0;
  if (strict) return countUp ? iterator >= to : iterator + offset <= to + offset;
  return countUp ? iterator > to : iterator + offset < to + offset;
}

struct IterationRange {
  uint32_t from = 0;
  uint32_t to = 1;
  uint32_t interval = 1;
};

// The iterator as a variable narrower than 32 bits holds it: after a pass
// the iterator goes on from what its variable holds, so it only ever takes
// the values of a small state machine. `upper` holds the variable's bits
// above its width (a store keeps them).
struct NarrowMirror {
  EDataType type;
  uint32_t upper;

  uint32_t StateCount() const { return type == eBOOL ? 2u : (type == eBYTE ? 0x100u : 0x10000u); }
  uint32_t Stored(uint32_t iterator) const {
    if (type == eBOOL) return iterator != 0 ? 1u : 0u;
    return iterator & (StateCount() - 1);
  }
  uint32_t ReadBack(uint32_t stored) const { return upper | stored; }
};

bool IsNarrow(EDataType type) { return type == eBOOL || type == eBYTE || type == eSHORT; }

// Runs the iteration as the engine does, over the variable's states: after
// as many passes as the variable has states, a state has repeated, so an
// iteration not done by then never ends.
bool NarrowIterationEnds(const IterationRange& range, bool countUp, bool strict, const NarrowMirror& mirror) {
  uint32_t iterator = range.from;
  uint32_t stored = mirror.Stored(iterator);
  for (uint32_t pass = 0; pass <= mirror.StateCount(); ++pass) {
    if (RangeDoneFor(iterator, range.to, range.interval, countUp, strict)) return true;
    const uint32_t read = mirror.ReadBack(stored);
    iterator = countUp ? read + range.interval : read - range.interval;
    stored = mirror.Stored(iterator);
  }
  return false;
}

// A 32-bit iterator steps by `interval` modulo 2^32, so it visits exactly
// the values congruent to its start modulo the largest power of two dividing
// the interval; it ends when one of them lies in the range's end region.
bool WideIterationEnds(const IterationRange& range, bool countUp, bool strict) {
  const uint64_t modulus = uint64_t{1} << __builtin_ctz(range.interval);
  const uint64_t mask = modulus - 1;
  if (countUp) {
    // Done from `first` up to 0xFFFFFFFF.
    const uint64_t first = strict ? uint64_t{range.to} : uint64_t{range.to} + 1;
    if (first > 0xFFFFFFFFu) return false;
    const uint64_t firstVisited = first + ((uint64_t{range.from} - first) & mask);
    return firstVisited <= 0xFFFFFFFFu;
  }
  // Counting down the range test compares shifted values (see RangeDoneFor):
  // done from 0 up to the shifted end.
  const uint32_t offset = range.to <= range.interval + 1 ? range.interval + 1 : 0;
  const uint32_t shiftedEnd = range.to + offset;
  const uint64_t lowestVisited = static_cast<uint32_t>(range.from + offset) & mask;
  return strict ? lowestVisited <= shiftedEnd : lowestVisited < shiftedEnd;
}

}  // namespace

CGroupNodeInfo::CGroupNodeInfo(const CNodeAttributes& attributes)
    : CNodeInfo(attributes, nullptr, u"Group", ENodeKind::Group) {
  m_StrictBreak = AttributeRef(u"breakConditionType") != u"NonStrict";
  m_CountUp = AttributeRef(u"iterType") != u"Decr";
}

CGroupNodeInfo::~CGroupNodeInfo() = default;

std::u16string CGroupNodeInfo::GetDiagnosticString(bool) {
  if (!IsExecuting()) return BaseDiagnosticString();
  return U16(Format("Executing Group %s:  iterator=0x%x\n", U8(AttributeRef(u"name")).c_str(), Iterator()));
}

void CGroupNodeInfo::SetNextIteration(CArithTree* expression) { m_pNextIteration.reset(expression); }
void CGroupNodeInfo::SetLoopTerminate(CBoolTree* condition) { m_pLoopTerminate.reset(condition); }

void CGroupNodeInfo::InitIteration() {
  const std::u16string& fromText = AttributeRef(u"from");
  const std::u16string& toText = AttributeRef(u"to");
  const std::u16string& intervalText = AttributeRef(u"interval");
  m_From = fromText.empty() ? 0 : CVariableList::ExtractValue(fromText);
  if (toText.empty()) {
    m_To = m_From;
    if (m_StrictBreak) m_To = m_CountUp ? m_From + 1 : m_From - 1;
  } else {
    m_To = CVariableList::ExtractValue(toText);
  }
  if ((m_CountUp && m_To < m_From) || (!m_CountUp && m_From < m_To)) m_To = m_From;
  m_Interval = intervalText.empty() ? 1 : CVariableList::ExtractValue(intervalText);
  m_Iterator.store(m_From, std::memory_order_relaxed);

  const std::u16string& iteratorName = AttributeRef(u"iterator");
  m_pIteratorVariable = nullptr;
  if (CVariableList::VariableExists(iteratorName)) {
    m_pIteratorVariable = &CVariableList::GetVariable(iteratorName);
  } else if (!iteratorName.empty()) {
    throw CTestSuiteException(Format("No such iterator: %s", U8(iteratorName).c_str()));
  }
  if (m_pIteratorVariable != nullptr) StoreIteratorValue(*m_pIteratorVariable, m_From);

  // A Debug run makes one pass and never tests the range.
  if (!kx::engine::DebugRun()) CheckIterationCanEnd(false);
}

bool CGroupNodeInfo::RangeDone() const noexcept {
  return RangeDoneFor(Iterator(), m_To, m_Interval, m_CountUp, m_StrictBreak);
}

void CGroupNodeInfo::AdvanceIterator() {
  uint32_t value;
  if (m_pNextIteration) {
    value = m_pNextIteration->Execute();
  } else {
    uint32_t iterator = Iterator();
    if (m_pIteratorVariable != nullptr) {
      // A test that moved the iterator variable through a reference moves
      // the loop.
      auto lock = CVariableList::Lock();
      iterator = static_cast<uint32_t>(m_pIteratorVariable->Value());
    }
    value = m_CountUp ? iterator + m_Interval : iterator - m_Interval;
  }
  StoreIterator(value);
}

void CGroupNodeInfo::StoreIterator(uint32_t value) {
  m_Iterator.store(value, std::memory_order_relaxed);
  if (m_pIteratorVariable != nullptr) StoreIteratorValue(*m_pIteratorVariable, value);
}

void CGroupNodeInfo::CheckIterationCanEnd(bool atLoad) const {
  // A loop-termination condition or a next-iteration expression decides the
  // end instead of the range.
  if (m_pLoopTerminate || m_pNextIteration) return;

  IterationRange range;
  EDataType mirrorType = eLONG;
  uint64_t mirrorValue = 0;
  bool hasMirror = false;
  if (atLoad) {
    // Read the attributes as InitIteration will, but leave values that name
    // variables alone: a Set may still change them before the group runs.
    const std::u16string& fromText = AttributeRef(u"from");
    const std::u16string& toText = AttributeRef(u"to");
    const std::u16string& intervalText = AttributeRef(u"interval");
    for (const std::u16string* text : {&fromText, &toText, &intervalText}) {
      if (!text->empty() && CVariableList::VariableExists(*text)) return;
    }
    range.from = fromText.empty() ? 0 : CVariableList::ExtractValue(fromText);
    if (toText.empty()) {
      range.to = m_StrictBreak ? (m_CountUp ? range.from + 1 : range.from - 1) : range.from;
    } else {
      range.to = CVariableList::ExtractValue(toText);
    }
    if ((m_CountUp && range.to < range.from) || (!m_CountUp && range.from < range.to)) range.to = range.from;
    range.interval = intervalText.empty() ? 1 : CVariableList::ExtractValue(intervalText);
    const std::u16string& iteratorName = AttributeRef(u"iterator");
    if (!iteratorName.empty() && CVariableList::VariableExists(iteratorName)) {
      auto lock = CVariableList::Lock();
      const CVariable& variable = CVariableList::GetVariable(iteratorName);
      mirrorType = variable.m_Type;
      mirrorValue = variable.Value();
      hasMirror = true;
    }
  } else {
    range = {m_From, m_To, m_Interval};
    if (m_pIteratorVariable != nullptr) {
      auto lock = CVariableList::Lock();
      mirrorType = m_pIteratorVariable->m_Type;
      mirrorValue = m_pIteratorVariable->Value();
      hasMirror = true;
    }
  }

  // A range that is done before the first pass always ends.
  if (RangeDoneFor(range.from, range.to, range.interval, m_CountUp, m_StrictBreak)) return;

  const std::string name = U8(AttributeRef(u"name"));
  auto refuse = [&name](const std::string& reason) {
    throw CTestSuiteException(Format("Group '%s' can never end its iteration: %s", name.c_str(), reason.c_str()));
  };

  if (m_CountUp && !m_StrictBreak && range.to == 0xFFFFFFFFu) {
    refuse("a NonStrict count up to 0xFFFFFFFF never passes its end.");
  }
  if (range.interval == 0) {
    // Only a test that moves the iterator variable can end it.
    if (!hasMirror) refuse("an interval of 0 never moves the iterator.");
    return;
  }
  if (hasMirror && IsNarrow(mirrorType)) {
    const uint64_t widthMask = mirrorType == eSHORT ? 0xFFFFu : 0xFFu;
    const NarrowMirror mirror{mirrorType, static_cast<uint32_t>(mirrorValue & ~widthMask & 0xFFFFFFFFu)};
    if (!NarrowIterationEnds(range, m_CountUp, m_StrictBreak, mirror)) {
      refuse(Format("its %s iterator '%s' cannot reach %u.", U8(GetDataTypeName(mirrorType)).c_str(),
                    U8(AttributeRef(u"iterator")).c_str(), range.to));
    }
    return;
  }
  // A test that holds a wide iterator variable by reference can set it to
  // any value, the end among them, so only a group without one is judged by
  // its steps alone.
  if (hasMirror) return;
  if (!WideIterationEnds(range, m_CountUp, m_StrictBreak)) {
    refuse(Format("counting %s from %u in steps of %u wraps around without reaching %u.", m_CountUp ? "up" : "down",
                  range.from, range.interval, range.to));
  }
}
