// Arithmetic and condition trees: construction and evaluation.
#include <planreader/reader/ParseTree.h>

#include <planreader/reader/Variables.h>

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <platform/utf.h>

#include <array>

namespace {

// The colour of the reader's and the engine's diagnostic lines.
constexpr COLORREF kTraceColor = 0x7F007F;

// Writes one verbose line to the buffer that CUIUpdate hands out. With no buffer the line is
// dropped without an error, so trees can be evaluated where nothing shows output.
void Trace(const char* text) {
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(std::string_view(text), 0, kTraceColor);
}

struct NamedArith {
  const char16_t* name;
  ArithOperator function;
};

// GetOperator compares a node's text with these names exactly, so "Add" is not "add". The names
// are distinct, so their order has no effect on the result.
constexpr std::array<NamedArith, 5> kArithOperators{{
    {u"add", &ArithAdd},
    {u"mul", &ArithMul},
    {u"sub", &ArithSub},
    {u"div", &ArithDiv},
    {u"mod", &ArithMod},
}};

struct NamedComparison {
  const char16_t* name;
  ComparisonOperator function;
};

// Both IsComparisonOperator and GetComparison search this table, so a name that the first accepts
// is one that the second can resolve. A new comparison needs only an entry here.
constexpr std::array<NamedComparison, 6> kComparisons{{
    {u"gt", &CompareGt},
    {u"gte", &CompareGte},
    {u"lt", &CompareLt},
    {u"lte", &CompareLte},
    {u"eq", &CompareEq},
    {u"ne", &CompareNe},
}};

}  // namespace

void ThrowParseTreeException(std::string_view message) { throw KXParseTreeException(std::string(message)); }

void ThrowParseTreeException(std::u16string_view message) {
  throw KXParseTreeException(kx::platform::Utf16ToUtf8(message));
}

// --- CParseTree -------------------------------------------------------------------

CParseTree::CParseTree() = default;

// The parent link is a plain pointer that owns nothing. Ownership runs downwards, through the
// unique_ptr entries of the parent's m_Children.
CParseTree::CParseTree(const std::u16string& text, CParseTree* parent) : m_Text(text), m_pParent(parent) {}

CParseTree::~CParseTree() = default;

// --- arithmetic -------------------------------------------------------------------

uint32_t ArithAdd(const uint32_t& left, const uint32_t& right) { return left + right; }
// Unsigned arithmetic wraps modulo 2^32 instead of failing: 3 - 5 gives 0xFFFFFFFE.
uint32_t ArithSub(const uint32_t& left, const uint32_t& right) { return left - right; }
uint32_t ArithMul(const uint32_t& left, const uint32_t& right) { return left * right; }

// A zero divisor would stop the process with a machine trap; it is an error
// of the suite definition (or of the variables it reads) and says so.
uint32_t ArithDiv(const uint32_t& left, const uint32_t& right) {
  if (right == 0) ThrowParseTreeException(std::string_view("Division by zero in operator 'div'."));
  return left / right;
}

uint32_t ArithMod(const uint32_t& left, const uint32_t& right) {
  if (right == 0) ThrowParseTreeException(std::string_view("Division by zero in operator 'mod'."));
  return left % right;
}

CArithTree::~CArithTree() = default;

// The tree owns the new node and the caller only borrows the pointer. It stays valid when more
// children are added, because growing the container moves the unique_ptr and not the node.
CArithTree* CArithTree::AddNewChild(const std::u16string& text) {
  m_Children.push_back(std::make_unique<CArithTree>(text, this));
  return static_cast<CArithTree*>(m_Children.back().get());
}

// Takes the subtree over in either case. A null or non-arithmetic subtree gives nullptr and leaves
// this node unchanged, but the rejected subtree is destroyed with the parameter, so the caller
// cannot use it afterwards.
CArithTree* CArithTree::AddChild(std::unique_ptr<CParseTree> subtree) {
  auto* arith = dynamic_cast<CArithTree*>(subtree.get());
  if (arith == nullptr) return nullptr;
  arith->m_pParent = this;
  m_Children.push_back(std::move(subtree));
  return arith;
}

ArithOperator CArithTree::GetOperator() const {
  if (IsLeaf()) ThrowParseTreeException(std::string_view("Only non-leaf nodes have operators."));
  for (const NamedArith& entry : kArithOperators) {
    if (m_Text == entry.name) return entry.function;
  }
  ThrowParseTreeException(u"Invalid Operator: " + m_Text);
}

// Folds the operands from left to right: "sub" over 10, 3 and 2 gives (10 - 3) - 2 = 5. A leaf
// asks CVariableList for its text, which may be a variable or a literal and counts as 0 when it is
// neither.
uint32_t CArithTree::Execute() const {
  if (IsLeaf()) return CVariableList::ExtractValue(m_Text);
  if (m_Children.size() == 1) {
    ThrowParseTreeException(std::string_view("Each non-leaf node must have at least two children."));
  }
  bool first = true;
  uint32_t result = 0;
  for (const std::unique_ptr<CParseTree>& child : m_Children) {
    const auto* operand = dynamic_cast<const CArithTree*>(child.get());
    if (operand == nullptr) continue;
    // The first operand seeds the result, since no single start value suits all operators:
    // starting from 0 would turn every product into 0.
    if (first) {
      result = operand->Execute();
      first = false;
      continue;
    }
    // The name is resolved only once a second operand is reached, so an error inside the first
    // operand is thrown before an unknown operator is noticed.
    const ArithOperator apply = GetOperator();
    const uint32_t value = operand->Execute();
    result = apply(result, value);
  }
  // Validation adds this line but still does the real calculation, so a division by zero is thrown
  // in that mode too.
  if (CAppState::OnlyValidate()) {
    CFormattedString line;
    Trace(line.Format("      Arithmetic action executed:  returned 0x%x\n", result));
  }
  return result;
}

// --- conditions -------------------------------------------------------------------

bool CompareGt(const uint32_t& left, const uint32_t& right) { return left > right; }
bool CompareGte(const uint32_t& left, const uint32_t& right) { return left >= right; }
bool CompareLt(const uint32_t& left, const uint32_t& right) { return left < right; }
bool CompareLte(const uint32_t& left, const uint32_t& right) { return left <= right; }
bool CompareEq(const uint32_t& left, const uint32_t& right) { return left == right; }
bool CompareNe(const uint32_t& left, const uint32_t& right) { return left != right; }
// Both arguments are finished values by the time of the call, so the && here skips no evaluation.
bool BoolAnd(const bool& left, const bool& right) { return left && right; }
bool BoolOr(const bool& left, const bool& right) { return left || right; }

CBoolTree::~CBoolTree() = default;

CBoolTree* CBoolTree::AddNewChild(const std::u16string& text) {
  m_Children.push_back(std::make_unique<CBoolTree>(text, this));
  return static_cast<CBoolTree*>(m_Children.back().get());
}

// The parameter has the base type, so an arithmetic tree can be passed in. It is refused with
// nullptr and destroyed, because Evaluate can only use condition nodes as children.
CBoolTree* CBoolTree::AddChild(std::unique_ptr<CParseTree> subtree) {
  auto* condition = dynamic_cast<CBoolTree*>(subtree.get());
  if (condition == nullptr) return nullptr;
  condition->m_pParent = this;
  m_Children.push_back(std::move(subtree));
  return condition;
}

// Exact, case-sensitive match: "and" is not accepted. Negation is no binary operator and is
// recognised separately through IsNot.
bool CBoolTree::IsBinaryOperator(std::u16string_view text) noexcept { return text == u"And" || text == u"Or"; }

bool CBoolTree::IsComparisonOperator(std::u16string_view text) noexcept {
  for (const NamedComparison& entry : kComparisons) {
    if (text == entry.name) return true;
  }
  return false;
}

ComparisonOperator CBoolTree::GetComparison() const {
  for (const NamedComparison& entry : kComparisons) {
    if (m_Text == entry.name) return entry.function;
  }
  ThrowParseTreeException(u"Invalid comparison operator:  " + m_Text);
}

// While validating, the condition counts as true without a look at its operands or operator names.
// This differs from CArithTree::Execute, which calculates in both modes.
bool CBoolTree::Execute() const {
  if (CAppState::OnlyValidate()) {
    CFormattedString line;
    Trace(line.Format("      Condition executed:  returned %s\n", "TRUE"));
    return true;
  }
  return Evaluate();
}

// Recurses into itself and not into Execute, so the validation mode is tested once, at the node
// where evaluation began. Leaves are comparisons over m_Operands, inner nodes combine the
// conditions in m_Children.
bool CBoolTree::Evaluate() const {
  if (IsLeaf()) {
    const ComparisonOperator compare = GetComparison();
    // The reader always gives a comparison two operands; a hand-built node
    // without them is refused rather than read past its end.
    if (m_Operands.size() != 2) {
      ThrowParseTreeException(std::string_view("Comparison operator must take two arguments."));
    }
    // The right operand runs first, so its error is the one thrown if both would fail. The
    // comparison still receives them in written order: "lt" over 3 and 5 tests 3 < 5.
    const uint32_t right = m_Operands[1]->Execute();
    const uint32_t left = m_Operands[0]->Execute();
    return compare(left, right);
  }
  const auto child = [this](std::size_t index) {
    const auto* node = dynamic_cast<const CBoolTree*>(m_Children[index].get());
    if (node == nullptr) ThrowParseTreeException(std::string_view("A condition holds a node that is no condition."));
    return node;
  };
  // Negation uses the first child only and must be handled before the text check below, which
  // accepts nothing but "And" and "Or".
  if (IsNot()) return !child(0)->Evaluate();
  const bool isAnd = m_Text == u"And";
  if (!isAnd && m_Text != u"Or") ThrowParseTreeException(u"Invalid boolean operator: " + m_Text);
  // Every operand is evaluated, so an error in a later operand shows even
  // when the outcome is already known.
  bool value = child(0)->Evaluate();
  // With a single child the loop does not run, and that child's value is the result.
  for (std::size_t index = 1; index < m_Children.size(); ++index) {
    const bool next = child(index)->Evaluate();
    value = isAnd ? BoolAnd(value, next) : BoolOr(value, next);
  }
  return value;
}
