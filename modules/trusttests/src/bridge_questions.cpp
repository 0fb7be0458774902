/*
 * Wraps two operator questions in namespace trust, passing the arguments to the global functions
 * and returning their status unchanged.
 */
#include "bridge_questions.h"

#include <bridgetests/type_selection.h>

namespace trust {

TEST_STATUS AskSopTargetType(tagKX_IOPTRS* context, unsigned char* target) {
  return ::AuthGetSOPTargetType(context, target);
}

TEST_STATUS AskPortPartnerType(tagKX_IOPTRS* context, unsigned char target, unsigned char* partner) {
  return ::AuthGetPortPartnerType(context, target, partner);
}

}  // namespace trust
