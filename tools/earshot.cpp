// The `earshot` command line: one program, one subcommand family per file.
//
// To add a family, write tools/<name>_command.cpp with
// register_<name>_command(CLI::App&), declare it in tools/tool_common.h and
// add it to kCommandFamilies below.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "tools/tool_common.h"

namespace {

using RegisterCommand = void (*)(CLI::App&);

const RegisterCommand kCommandFamilies[] = {
    register_model_command,
    register_scan_command,
    register_host_command,
    register_features_command,
    register_wyoming_command,
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Earshot wake-word engine tools", "earshot"};
  app.require_subcommand(1);
  for (RegisterCommand add : kCommandFamilies) add(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "earshot: %s\n", e.what());
    return e.exit_code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "earshot: %s\n", e.what());
    return 1;
  }
  return 0;
}
