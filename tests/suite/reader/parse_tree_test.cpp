// Arithmetic and condition trees: operators with unsigned 32-bit wrap,
// left-to-right folding, division by zero, the errors of malformed nodes,
// unsigned comparisons, evaluation without short circuit, and the trace of
// a validate-only run.
#include <planreader/reader/ParseTree.h>

#include <corekit/exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "reader_fixture.h"

using readertest::MessageOf;
using readertest::W;

namespace {

// Builds small arithmetic and condition trees in code, runs Execute on them and compares the
// value, the exception text or the trace lines. V makes a leaf, E and Combine hang children under
// an operator, and Compare joins two arithmetic trees into a condition. Own and OwnB pass children
// through initializer lists as raw pointers, which E and Combine take over again. Variables and
// the validate-only flag are global state; the base fixture resets both around each test, so a
// test may switch the flag on and leave it.
class ParseTreeTest : public readertest::ReaderTest {};

// Builders: E("add", {V("1"), V("2")}) is <Expression operator="add"> over
// two Value leaves.
std::unique_ptr<CArithTree> V(const char* value) {
  auto leaf = std::make_unique<CArithTree>();
  leaf->m_Text = W(value);
  return leaf;
}

// Takes ownership of each raw pointer in the list, so a pointer may appear in one list only.
// Children are added in list order, which the folding of "sub" and "div" depends on.
std::unique_ptr<CArithTree> E(const char* op, std::initializer_list<CArithTree*> children) {
  auto node = std::make_unique<CArithTree>();
  node->m_Text = W(op);
  for (CArithTree* child : children) node->AddChild(std::unique_ptr<CParseTree>(child));
  return node;
}

// The elements of an initializer_list are const, so a unique_ptr could not be moved out of one.
// The released pointer has no owner until E wraps it again.
CArithTree* Own(std::unique_ptr<CArithTree> tree) { return tree.release(); }

// The operands go straight into m_Operands, left first, because AddChild of a condition node
// refuses arithmetic trees and returns null.
std::unique_ptr<CBoolTree> Compare(const char* op, std::unique_ptr<CArithTree> left,
                                   std::unique_ptr<CArithTree> right) {
  auto node = std::make_unique<CBoolTree>();
  node->m_Text = W(op);
  node->m_Operands.push_back(std::move(left));
  node->m_Operands.push_back(std::move(right));
  return node;
}

std::unique_ptr<CBoolTree> Combine(const char* op, std::initializer_list<CBoolTree*> children) {
  auto node = std::make_unique<CBoolTree>();
  node->m_Text = W(op);
  for (CBoolTree* child : children) node->AddChild(std::unique_ptr<CParseTree>(child));
  return node;
}

CBoolTree* OwnB(std::unique_ptr<CBoolTree> tree) { return tree.release(); }

struct ArithCase {
  const char* name;
  // A plain function pointer, filled by lambdas without captures: the tree is built only when the
  // test calls it, after the fixture's set-up.
  std::unique_ptr<CArithTree> (*build)();
  uint32_t expected;
};

// Worked rows: 0x10000 * 0x10000 is 2^32, whose low 32 bits are 0. Folding from the left gives (10
// - 3) - 2 = 5, where folding from the right would give 9. "-1" reads as 0xFFFFFFFF, so halving it
// gives 0x7FFFFFFF; a signed division would give 0.
const ArithCase kArithCases[] = {
    {"add", [] { return E("add", {Own(V("1")), Own(V("2"))}); }, 3},
    {"sub wraps", [] { return E("sub", {Own(V("1")), Own(V("2"))}); }, 0xFFFFFFFFu},
    {"mul keeps the low 32 bits", [] { return E("mul", {Own(V("0x10000")), Own(V("0x10000"))}); }, 0},
    {"sub folds left to right", [] { return E("sub", {Own(V("10")), Own(V("3")), Own(V("2"))}); }, 5},
    {"nested", [] { return E("add", {Own(E("mul", {Own(V("2")), Own(V("3"))})), Own(V("4"))}); }, 10},
    {"div is unsigned", [] { return E("div", {Own(V("-1")), Own(V("2"))}); }, 0x7FFFFFFFu},
    {"mod", [] { return E("mod", {Own(V("17")), Own(V("5"))}); }, 2},
    {"hex leaf", [] { return V("0x10"); }, 16},
    {"no literal, no variable", [] { return V("neither"); }, 0},
    {"an operator text as a leaf", [] { return V("add"); }, 0},
};

TEST_F(ParseTreeTest, ArithmeticIsUnsigned32BitWithWrapAround) {
  for (const ArithCase& c : kArithCases) EXPECT_EQ(c.build()->Execute(), c.expected) << c.name;
}

TEST_F(ParseTreeTest, LeavesReadVariables) {
  AddVariable("b", "BYTE", "0xFE");
  AddVariable("big", "LONGLONG", "1");
  // The BYTE is widened before the sum, 0xFE + 1 = 0xFF. A LONGLONG is refused instead of being
  // cut to 32 bits, even when its value would fit.
  EXPECT_EQ(E("add", {Own(V("b")), Own(V("1"))})->Execute(), 0xFFu);
  EXPECT_EQ(MessageOf<CTestSuiteException>([] { V("big")->Execute(); }), "Variable 'big' not of type 'LONG'.");
}

TEST_F(ParseTreeTest, ArithmeticErrors) {
  struct Case {
    std::unique_ptr<CArithTree> (*build)();
    const char* message;
  };
  // Operator texts are case-sensitive, so "ADD" is unknown. In the last row "nothing" is neither
  // literal nor variable and counts as 0, which makes it a zero divisor.
  const Case cases[] = {
      {[] { return E("add", {Own(V("1"))}); }, "Each non-leaf node must have at least two children."},
      {[] { return E("ADD", {Own(V("1")), Own(V("2"))}); }, "Invalid Operator: ADD"},
      {[] { return E("", {Own(V("1")), Own(V("2"))}); }, "Invalid Operator: "},
      // Division by zero is a suite error, never a machine trap.
      {[] { return E("div", {Own(V("1")), Own(V("0"))}); }, "Division by zero in operator 'div'."},
      {[] { return E("mod", {Own(V("1")), Own(V("nothing"))}); }, "Division by zero in operator 'mod'."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf<KXParseTreeException>([&] { c.build()->Execute(); }), c.message);
  }
  EXPECT_EQ(MessageOf<KXParseTreeException>([] { V("1")->GetOperator(); }), "Only non-leaf nodes have operators.");
}

// The values are still computed in this mode: 2 * 3 = 6 is traced first, then 6 + 4 = 0xa. The
// three leaves write no line.
TEST_F(ParseTreeTest, ValidateOnlyTracesInnerNodesInnermostFirst) {
  CAppState::SetOnlyValidate(true);
  EXPECT_EQ(E("add", {Own(E("mul", {Own(V("2")), Own(V("3"))})), Own(V("4"))})->Execute(), 10u);
  EXPECT_EQ(TakeOutput(),
            "      Arithmetic action executed:  returned 0x6\n"
            "      Arithmetic action executed:  returned 0xa\n");
}

TEST_F(ParseTreeTest, ComparisonsAreUnsigned) {
  struct Case {
    const char* op;
    const char* left;
    const char* right;
    bool expected;
  };
  // "-1" compares as 0xFFFFFFFF, the largest 32-bit value, so it is greater than 1. "5" and "0x5"
  // are equal because values are compared, not texts.
  const Case cases[] = {
      {"lt", "-1", "1", false}, {"gt", "-1", "1", true},  {"gte", "2", "2", true}, {"lte", "3", "2", false},
      {"eq", "5", "0x5", true}, {"ne", "5", "5", false},  {"ne", "4", "5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.op, V(c.left), V(c.right))->Execute(), c.expected) << c.left << " " << c.op << " " << c.right;
  }
}

TEST_F(ParseTreeTest, BooleanOperators) {
  // Each call returns a new tree, since Combine takes ownership of every pointer it gets; one tree
  // used twice would be deleted twice.
  const auto t = [] { return OwnB(Compare("eq", V("1"), V("1"))); };
  const auto f = [] { return OwnB(Compare("eq", V("1"), V("2"))); };
  EXPECT_FALSE(Combine("Not", {t()})->Execute());
  EXPECT_TRUE(Combine("Not", {OwnB(Combine("Not", {t()}))})->Execute());
  EXPECT_TRUE(Combine("And", {t(), t(), t()})->Execute());
  // The false operand stands in the middle and, for "Or", the true one stands last, so a result
  // taken from the first operand alone would not pass.
  EXPECT_FALSE(Combine("And", {t(), f(), t()})->Execute());
  EXPECT_TRUE(Combine("Or", {f(), f(), t()})->Execute());
  EXPECT_FALSE(Combine("Or", {f(), f()})->Execute());
}

TEST_F(ParseTreeTest, EveryOperandIsEvaluatedWithoutShortCircuit) {
  auto failing = Compare("eq", E("BAD", {Own(V("1")), Own(V("2"))}), V("3"));
  // The first operand already makes "Or" true; the exception can only come from the second, so it
  // proves that evaluation went on.
  auto condition = Combine("Or", {OwnB(Compare("eq", V("1"), V("1"))), OwnB(std::move(failing))});
  EXPECT_EQ(MessageOf<KXParseTreeException>([&] { condition->Execute(); }), "Invalid Operator: BAD");
  // The mirror case: 1 eq 2 already makes "And" false, yet the division by zero in the second
  // operand must still surface.
  auto andCondition =
      Combine("And", {OwnB(Compare("eq", V("1"), V("2"))), OwnB(Compare("eq", V("1"), E("div", {Own(V("1")), Own(V("0"))})))});
  EXPECT_EQ(MessageOf<KXParseTreeException>([&] { andCondition->Execute(); }), "Division by zero in operator 'div'.");
}

TEST_F(ParseTreeTest, TheRightOperandIsEvaluatedFirst) {
  // Both sides fail with different messages, so the message that arrives tells which side ran
  // first.
  auto condition = Compare("eq", E("div", {Own(V("1")), Own(V("0"))}), E("BAD", {Own(V("1")), Own(V("2"))}));
  EXPECT_EQ(MessageOf<KXParseTreeException>([&] { condition->Execute(); }), "Invalid Operator: BAD");
}

TEST_F(ParseTreeTest, InvalidComparisonOperatorsFailWhenEvaluated) {
  EXPECT_EQ(MessageOf<KXParseTreeException>([] { Compare("GT", V("1"), V("2"))->Execute(); }),
            "Invalid comparison operator:  GT");
  // The root of an empty Condition element.
  EXPECT_EQ(MessageOf<KXParseTreeException>([] { CBoolTree().Execute(); }), "Invalid comparison operator:  ");
  EXPECT_TRUE(CBoolTree::IsComparisonOperator(u"gte"));
  EXPECT_FALSE(CBoolTree::IsComparisonOperator(u"GTE"));
  EXPECT_TRUE(CBoolTree::IsBinaryOperator(u"Or"));
  EXPECT_FALSE(CBoolTree::IsBinaryOperator(u"or"));
}

TEST_F(ParseTreeTest, ValidateOnlyConditionsAreTrueAndTraced) {
  CAppState::SetOnlyValidate(true);
  // 1 is not greater than 2, and the "Not" below would be false in a normal run; both come out
  // true here. Two lines appear for three condition nodes, so the trace is not one line per node.
  EXPECT_TRUE(Compare("GT", V("1"), V("2"))->Execute());  // an invalid operator goes unnoticed
  EXPECT_TRUE(Combine("Not", {OwnB(Compare("eq", V("1"), V("1")))})->Execute());
  EXPECT_EQ(TakeOutput(),
            "      Condition executed:  returned TRUE\n"
            "      Condition executed:  returned TRUE\n");
}

TEST_F(ParseTreeTest, ChildrenKnowTheirParentAndOnlyTheirKind) {
  CArithTree root;
  CArithTree* child = root.AddNewChild(u"1");
  EXPECT_EQ(child->m_pParent, &root);
  // A child of the other kind is refused with a null result, not an exception, and the child list
  // keeps its size. Callers have to look at the result to notice.
  EXPECT_EQ(root.AddChild(std::make_unique<CBoolTree>()), nullptr);
  EXPECT_EQ(root.m_Children.size(), 1u);
  CBoolTree condition;
  EXPECT_EQ(condition.AddChild(std::make_unique<CArithTree>()), nullptr);
  EXPECT_EQ(condition.AddNewChild(u"Not")->m_pParent, &condition);
}

}  // namespace
