// Expression trees of suite definitions: arithmetic over unsigned 32-bit
// values (CArithTree) and conditions over them (CBoolTree). The reader builds
// a tree once; it is never changed afterwards and is evaluated afresh every
// time a value is needed, so it always sees the current suite variables.
// Evaluation errors are thrown as KXParseTreeException.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Throws KXParseTreeException with exactly the given text (wide text is
// converted to UTF-8 first).
[[noreturn]] KX_EXPORT void ThrowParseTreeException(std::string_view message);
[[noreturn]] KX_EXPORT void ThrowParseTreeException(std::u16string_view message);

// The node base shared by both kinds of tree. A node owns its children.
class KX_EXPORT CParseTree {
 public:
  CParseTree();
  CParseTree(const std::u16string& text, CParseTree* parent);
  CParseTree(const CParseTree&) = delete;
  CParseTree& operator=(const CParseTree&) = delete;
  virtual ~CParseTree();

  // Appends a new child of this node's own kind holding `text`.
  virtual CParseTree* AddNewChild(const std::u16string& text) = 0;
  // Appends an existing subtree as the last child; null when it is of
  // another kind (the subtree is then destroyed).
  virtual CParseTree* AddChild(std::unique_ptr<CParseTree> subtree) = 0;

  bool IsLeaf() const noexcept { return m_Children.empty(); }

  std::u16string m_Text;          // operator of an inner node, value text of a leaf
  CParseTree* m_pParent = nullptr;
  std::vector<std::unique_ptr<CParseTree>> m_Children;  // document order
};

// The operator of an arithmetic node: (left, right) -> result.
using ArithOperator = uint32_t (*)(const uint32_t& left, const uint32_t& right);

// "add", "sub", "mul" wrap modulo 2^32; "div" and "mod" are unsigned and
// throw KXParseTreeException when the right value is 0.
KX_EXPORT uint32_t ArithAdd(const uint32_t& left, const uint32_t& right);
KX_EXPORT uint32_t ArithSub(const uint32_t& left, const uint32_t& right);
KX_EXPORT uint32_t ArithMul(const uint32_t& left, const uint32_t& right);
KX_EXPORT uint32_t ArithDiv(const uint32_t& left, const uint32_t& right);
KX_EXPORT uint32_t ArithMod(const uint32_t& left, const uint32_t& right);

class KX_EXPORT CArithTree : public CParseTree {
 public:
  CArithTree() = default;
  CArithTree(const std::u16string& text, CParseTree* parent) : CParseTree(text, parent) {}
  ~CArithTree() override;

  CArithTree* AddNewChild(const std::u16string& text) override;
  CArithTree* AddChild(std::unique_ptr<CParseTree> subtree) override;

  // The operator of an inner node ("Only non-leaf nodes have operators.",
  // "Invalid Operator: <text>").
  ArithOperator GetOperator() const;
  // The value of the tree below this node. A leaf is a variable or literal
  // (CVariableList::ExtractValue); an inner node folds its children from left
  // to right. While only validating, each inner node traces its result.
  uint32_t Execute() const;
};

// A comparison of two unsigned 32-bit values: (left, right) -> bool.
using ComparisonOperator = bool (*)(const uint32_t& left, const uint32_t& right);

KX_EXPORT bool CompareGt(const uint32_t& left, const uint32_t& right);
KX_EXPORT bool CompareGte(const uint32_t& left, const uint32_t& right);
KX_EXPORT bool CompareLt(const uint32_t& left, const uint32_t& right);
KX_EXPORT bool CompareLte(const uint32_t& left, const uint32_t& right);
KX_EXPORT bool CompareEq(const uint32_t& left, const uint32_t& right);
KX_EXPORT bool CompareNe(const uint32_t& left, const uint32_t& right);
KX_EXPORT bool BoolAnd(const bool& left, const bool& right);
KX_EXPORT bool BoolOr(const bool& left, const bool& right);

// A condition node: a comparison (operator text, two operands), a negation
// ("Not", one child) or a conjunction or disjunction ("And"/"Or", two or
// more children). The root of an empty Condition element has empty text and
// nothing below it.
class KX_EXPORT CBoolTree : public CParseTree {
 public:
  CBoolTree() = default;
  CBoolTree(const std::u16string& text, CParseTree* parent) : CParseTree(text, parent) {}
  ~CBoolTree() override;

  CBoolTree* AddNewChild(const std::u16string& text) override;
  CBoolTree* AddChild(std::unique_ptr<CParseTree> subtree) override;

  // The condition's value. Every operand of And and Or is evaluated (no
  // short circuit). While only validating nothing is evaluated: the result
  // is true and a trace line says so.
  bool Execute() const;
  // The comparison function of a comparison node ("Invalid comparison
  // operator:  <text>" when the text names none).
  ComparisonOperator GetComparison() const;
  bool IsNot() const noexcept { return m_Text == u"Not"; }

  static bool IsBinaryOperator(std::u16string_view text) noexcept;
  static bool IsComparisonOperator(std::u16string_view text) noexcept;

  std::vector<std::unique_ptr<CArithTree>> m_Operands;  // left operand first

 private:
  bool Evaluate() const;
};
