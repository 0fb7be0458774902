// Sentence tables that the catalogue takes over when the module is loaded,
// one per group of tests.
#pragma once

#include <cstdint>
#include <span>

namespace uac3 {

struct CatalogueSentence {
  uint32_t row;
  const char* text;
};

std::span<const CatalogueSentence> AudioControlSentences();
std::span<const CatalogueSentence> ClusterSentences();
std::span<const CatalogueSentence> ControlRequestSentences();
std::span<const CatalogueSentence> RequestSentences();
std::span<const CatalogueSentence> PowerSentences();
std::span<const CatalogueSentence> EntityControlSentences();

}  // namespace uac3
