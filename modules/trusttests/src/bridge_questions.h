// The bridge test module's operator questions, reached from a file of their
// own: their C++ names equal the plain names this module exports.
#pragma once

#include <benchcore/TestStatus.h>

struct tagKX_IOPTRS;

namespace trust {

TEST_STATUS AskSopTargetType(tagKX_IOPTRS* context, unsigned char* target);
TEST_STATUS AskPortPartnerType(tagKX_IOPTRS* context, unsigned char target, unsigned char* partner);

}  // namespace trust
