// Where the program listens and keeps its files. `korvex` runs with the
// defaults; a whole-program test chooses its own.
#pragma once

#include <cstdint>
#include <filesystem>

namespace korvex {

struct ProgramOptions {
  bool simulated_trading = false;
  // The webhook's port (0: any free port).
  std::uint16_t listen_port = 80;
  // The folder of pexor.DB; empty: the executable's folder.
  std::filesystem::path database_folder;
  // The folder of the secret key file; empty: the user's default
  // ($XDG_CONFIG_HOME/korvex).
  std::filesystem::path key_folder;

  std::filesystem::path database_path() const;
  std::filesystem::path key_path() const;
};

}  // namespace korvex
