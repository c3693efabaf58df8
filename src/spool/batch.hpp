// Batch files: the samples of one sampler flush wrapped in a BatchEnvelope,
// written as compact JSON (no trailing newline) to batches/"%s__%d.json" under
// the spool root, where the text is safeName of the last sample's session and
// the number the save time in Unix milliseconds. The uploader sends a batch
// file's bytes unchanged.
//
// A batch never replaces another: when its name is taken (the clock was set
// back, or two batches fell in one millisecond) it moves on to the next free
// millisecond, and its sequence and batch id move with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file_ops.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::spool {

// The system the binary is built for, as "os/arch" with the architecture
// named the way the cloud knows it (arm64, amd64).
#if !defined(__linux__)
#error "the spool relies on Linux file-system calls"
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux/arm64";
#elif defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux/amd64";
#elif defined(__arm__)
inline constexpr std::string_view kPlatform = "linux/arm";
#elif defined(__i386__)
inline constexpr std::string_view kPlatform = "linux/386";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kPlatform = "linux/riscv64";
#else
#error "name this architecture in kPlatform"
#endif

struct BatchEnvelope {
  int64_t Version = 1;  // of the envelope format
  std::string BatchID;  // safeName(device name) "-" save time in Unix nanoseconds
  std::string DeviceName;
  std::string EdgeVersion;
  std::string Platform;
  std::string SessionUID;                            // of the last sample
  int64_t Sequence = 0;                              // save time in Unix milliseconds
  std::span<const telemetry::SharedSample> Samples;  // written as their stored texts
};

// Compact JSON, members in field order; the samples are their stored texts,
// not encoded again. Fails when a sample could not be encoded.
base::Status EncodeBatch(const BatchEnvelope& env, std::string& out);

}  // namespace rozi::spool
