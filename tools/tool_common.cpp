#include "tools/tool_common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads the whole stream into `out`, which grows as needed.
bool read_all(std::FILE* f, std::vector<char>* out) {
  char chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  return !std::ferror(f);
}

std::vector<char> read_whole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw ToolError(system_error("cannot open", path));
  std::vector<char> bytes;
  bool ok = read_all(f, &bytes);
  int saved = errno;
  std::fclose(f);
  if (!ok) {
    errno = saved;
    throw ToolError(system_error("cannot read", path));
  }
  return bytes;
}

}  // namespace

AlignedBytes::AlignedBytes(size_t size) : blocks_((size + 15) / 16), size_(size) {}

AlignedBytes read_file_aligned(const std::string& path) {
  std::vector<char> bytes = read_whole(path);
  AlignedBytes out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string read_text_file(const std::string& path) {
  std::vector<char> bytes = read_whole(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_file(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw ToolError(system_error("cannot create", path));
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  int saved = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    errno = saved;
    throw ToolError(system_error("cannot write", path));
  }
}

std::string format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}
