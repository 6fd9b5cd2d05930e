// Shared plumbing of the `earshot` command line: how a subcommand family
// registers itself, how it reports failure, and file input/output.
//
// A subcommand family lives in its own tools/<name>_command.cpp and exposes
// one register_<name>_command(CLI::App&) function, listed in earshot.cpp.
// Failures are thrown as ToolError; main() prints "earshot: <message>" on one
// line and exits with the error's status.
#ifndef EARSHOT_TOOLS_TOOL_COMMON_H
#define EARSHOT_TOOLS_TOOL_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

// Subcommand families (one line each in earshot.cpp's table).
void register_model_command(CLI::App& app);
void register_scan_command(CLI::App& app);  // scan and enroll
void register_features_command(CLI::App& app);

// A failure to report to the user: one line naming what failed.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, int exit_code = 1)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// File contents in a 16-byte aligned buffer: model blobs are read in place by
// the loader, which expects the same alignment a downloaded blob would have.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  explicit AlignedBytes(size_t size);
  uint8_t* data() { return reinterpret_cast<uint8_t*>(blocks_.data()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(blocks_.data()); }
  size_t size() const { return size_; }

 private:
  struct alignas(16) Block {
    uint8_t bytes[16];
  };
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

// Whole file into an aligned buffer. Throws ToolError naming the path.
AlignedBytes read_file_aligned(const std::string& path);

// Whole file as text. Throws ToolError naming the path.
std::string read_text_file(const std::string& path);

// printf-style formatting into a std::string (messages up to 1 KiB).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes (replaces) a file. Throws ToolError naming the path.
void write_file(const std::string& path, const void* data, size_t size);

#endif
