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

// The largest value a variable of the type holds (what the iterator reads
// back from it after a pass).
uint64_t LargestMirrorValue(EDataType type) {
  switch (type) {
    case eBOOL:
      return 1;
    case eBYTE:
      return 0xFF;
    case eSHORT:
      return 0xFFFF;
    default:
      return 0xFFFFFFFF;
  }
}

struct IterationRange {
  uint32_t from = 0;
  uint32_t to = 1;
  uint32_t interval = 1;
};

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
  const CVariable* mirror = m_pIteratorVariable;
  EDataType mirrorType = eLONG;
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
      mirrorType = CVariableList::GetVariable(iteratorName).m_Type;
      hasMirror = true;
    }
  } else {
    range = {m_From, m_To, m_Interval};
    if (mirror != nullptr) {
      mirrorType = mirror->m_Type;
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
  if (range.interval == 0 && !hasMirror) {
    refuse("an interval of 0 never moves the iterator.");
  }
  if (m_CountUp && hasMirror) {
    // After a pass the iterator continues from what its variable holds, so
    // it never climbs above the variable's largest value plus one step.
    const uint64_t largest = LargestMirrorValue(mirrorType);
    const uint64_t highest = largest + range.interval;
    if (largest < 0xFFFFFFFFu && highest <= 0xFFFFFFFFu) {
      const bool unreachable = m_StrictBreak ? range.to > highest : range.to >= highest;
      if (unreachable) {
        refuse(Format("its %s iterator '%s' cannot reach %u.", U8(GetDataTypeName(mirrorType)).c_str(),
                      U8(AttributeRef(u"iterator")).c_str(), range.to));
      }
    }
  }
}
