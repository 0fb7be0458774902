// The helper of a bridge check without a device: the lines it logs and the
// rows of the bridge catalogue, collected in order.
#pragma once

#include <bridgetests/assertions.h>
#include <bridgetests/policy_manager.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "probe_fixture.h"

// Descriptor sets made of parts, in order.
inline std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The helper of a test without a device; its rows are collected in order.
class JudgeFixture : public ::testing::Test {
 protected:
  void SetUp() override { SetAssertionObserver(&JudgeFixture::Observe, this); }
  void TearDown() override { SetAssertionObserver(nullptr, nullptr); }
  static void Observe(void* user, TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows) {
    auto* self = static_cast<JudgeFixture*>(user);
    EXPECT_EQ(rows, BridgeAssertionNumbers_A);
    EXPECT_EQ(status & TEST_STATUS_FAIL, TEST_STATUS_FAIL);
    self->tags.push_back(tag);
  }
  // The lines logged, as "status:text" (the rows' own lines aside).
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : logger.lines)
      if (l.status != TEST_STATUS_FAIL) out.push_back(std::to_string(l.status >> 24) + ":" + l.text);
    return out;
  }

  probetest::CapturingLogger logger;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0x0201};
  CBridgeXhciHelper helper{&context};
  std::vector<unsigned> tags;
};

