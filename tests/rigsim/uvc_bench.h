// The video class bench the simulated-stack tests read their device sections
// from: read once per program, a device found by its profile name.
#pragma once

#include <rigsim/bench_file.h>

#include <stdexcept>
#include <string>

#include <kxtest/dirs.h>

namespace kxtest {

inline const rigsim::BenchSpec& UvcBench() {
  static const rigsim::BenchSpec spec = rigsim::ReadBenchFile(SourceDir() / "data/benches/uvc.json");
  return spec;
}

// Throws when the bench has no such profile, so a renamed one fails the case
// that asks for it rather than every case of the program.
inline const rigsim::DeviceSpec& UvcDevice(const std::string& name) {
  for (const rigsim::DeviceSpec& d : UvcBench().devices)
    if (d.name == name) return d;
  throw std::runtime_error("no device " + name);
}

}  // namespace kxtest
